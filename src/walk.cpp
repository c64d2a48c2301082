#include "walk.hpp"

#include <cinttypes>
#include <cstring>

#include "flv_layout.hpp"
#include "input.hpp"
#include "output.hpp"

namespace {

// A read failed where the walk needed its bytes: the walk has run on what
// arrived, and the run ends here instead of at a normal end.
void stop_on_read_error(const walk_plan &plan) {
  const int error = input_error();
  if (error == 0) return;
  if (plan.read_failed) plan.read_failed(error);
  die("Fatal: Cannot read standard input: %s\n", std::strerror(error));
}

// The tag being walked: its header and the first bytes of its body that the
// plan examines, kept together, since each take may move the window.
unsigned char first_bytes[kTagHeaderSize + kExaminedMax];

}  // namespace

std::uint64_t walk(const walk_plan &plan) {
  // The signature and the version are taken alone, so that a file that
  // fails either test leaves exactly 3 or 4 bytes taken.
  char signature[kSignatureSize + 1] = {};
  std::memcpy(signature, input_take(kSignatureSize), kSignatureSize);
  stop_on_read_error(plan);
  if (std::strcmp(signature, kSignature) != 0)
    die("Fatal: FLV file not starting with FLV '%s'\n", signature);
  const unsigned char version = input_take(kVersionSize)[0];
  stop_on_read_error(plan);
  if (version != kVersion) die("Fatal: I don't support FLV version other than 1\n");

  // Flags, DataOffset and PreviousTagSize0: the first tag starts right
  // after them, unless the plan reads DataOffset.
  constexpr std::size_t kRestOfHeader = kHeaderSize - kSignatureSize - kVersionSize;
  std::uint64_t tag_offset = kHeaderSize;
  if (plan.first_tag) {
    const unsigned char *rest = input_take(kRestOfHeader);
    stop_on_read_error(plan);
    tag_offset = plan.first_tag(rest);
    input_skip(tag_offset - kHeaderSize);
  } else {
    input_skip(kRestOfHeader);
  }
  const unsigned char *header = input_take(kTagHeaderSize);

  // One pass per tag whose TagType byte arrived. Header bytes that did not
  // arrive read as zero, so a cut DataSize is a lower bound of the real one.
  while (input_taken() > tag_offset) {
    const std::uint64_t body_size = ui24_ulong(header + kDataSizeAt);
    const std::uint64_t body_offset = tag_offset + kTagHeaderSize;
    if (body_size > plan.body_limit)
      die("Fatal: Cannot handle frame size bigger than %d (size found is %" PRIu64
          ") [offset %" PRIu64 "]\n",
          static_cast<int>(kBodyLimit), body_size, body_offset);

    // The body's first byte is examined alone, so that a keyframe is
    // reported as soon as that byte came, while the rest of its body may
    // still be on its way; a plan that examines more asks for the rest of
    // its bytes after it. What follows, with the back-pointer, is walked
    // over unexamined, and then comes the next tag's header.
    tag_seen tag = {tag_offset, header, body_size, nullptr, 0};
    std::memcpy(first_bytes, header, kTagHeaderSize);
    tag.header = first_bytes;
    std::uint64_t rest = body_size + kBackPointerSize;
    if (body_size > 0) {
      const unsigned char first = input_take(1)[0];
      std::size_t examined = plan.examined ? plan.examined(first_bytes, first) : 1;
      if (examined > body_size) examined = std::size_t(body_size);
      first_bytes[kTagHeaderSize] = first;
      if (examined > 1)
        std::memcpy(first_bytes + kTagHeaderSize + 1, input_take(examined - 1), examined - 1);
      tag.body = first_bytes + kTagHeaderSize;
      // A header cut short leaves the walk before the body.
      const std::uint64_t got = input_taken() > body_offset ? input_taken() - body_offset : 0;
      tag.body_got = got < examined ? std::size_t(got) : examined;
      rest -= examined;
    }
    if (!plan.seen(tag)) break;
    input_skip(rest);
    tag_offset = body_offset + body_size + kBackPointerSize;
    header = input_take(kTagHeaderSize);
  }

  // Taking the walked bytes can fail too, and then the input is not where
  // the walk stands.
  input_settle();
  stop_on_read_error(plan);
  return tag_offset;
}

bool keyframe_tag(const tag_seen &tag) {
  return tag.header[kTagTypeAt] == kVideoTag && tag.body_got > 0 && is_keyframe(tag.body[0]);
}

bool print_keyframe(const tag_seen &tag) {
  if (keyframe_tag(tag)) output_offset(tag.offset);
  return true;
}
