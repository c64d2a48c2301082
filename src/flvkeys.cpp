// flvkeys: prints the byte offset of every video keyframe tag of the FLV
// file on standard input, one decimal number per line.
#include <cinttypes>
#include <cstdint>
#include <cstring>

#include "flv_layout.hpp"
#include "input.hpp"
#include "output.hpp"

namespace {

// A read failed where the walk needed its bytes: the walk has run on what
// arrived, and the run ends here instead of at a normal end.
void stop_on_read_error() {
  if (input_error() != 0)
    die("Fatal: Cannot read standard input: %s\n", std::strerror(input_error()));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    complain("Usage : %s \n  Spits out (stdout) the stdin-passed flv file keyframe offsets.\n",
             argv[0]);
    return 255;
  }

  // Where the input can keep the run waiting, the offsets found so far go
  // out first: a recording indexed as it is made shows each keyframe as
  // soon as its body came.
  input_open(output_flush);
  output_open();

  // The signature and the version are taken alone, so that a file that
  // fails either test leaves exactly 3 or 4 bytes taken.
  char signature[kSignatureSize + 1] = {};
  std::memcpy(signature, input_take(kSignatureSize), kSignatureSize);
  stop_on_read_error();
  if (std::strcmp(signature, kSignature) != 0)
    die("Fatal: FLV file not starting with FLV '%s'\n", signature);
  const unsigned char version = input_take(kVersionSize)[0];
  stop_on_read_error();
  if (version != kVersion) die("Fatal: I don't support FLV version other than 1\n");

  // Flags, DataOffset and PreviousTagSize0 are not interpreted: the first
  // tag starts right after them.
  input_skip(kHeaderSize - kSignatureSize - kVersionSize);
  std::uint64_t tag_offset = kHeaderSize;
  const unsigned char *tag = input_take(kTagHeaderSize);

  // One pass per tag whose TagType byte arrived. Header bytes that did not
  // arrive read as zero, so a cut DataSize is a lower bound of the real one.
  while (input_taken() > tag_offset) {
    const unsigned char tag_type = tag[kTagTypeAt];
    const std::uint64_t body_size = ui24_ulong(tag + kDataSizeAt);
    const std::uint64_t body_offset = tag_offset + kTagHeaderSize;
    if (body_size > kBodyLimit)
      die("Fatal: Cannot handle frame size bigger than %d (size found is %" PRIu64
          ") [offset %" PRIu64 "]\n",
          static_cast<int>(kBodyLimit), body_size, body_offset);

    // The body's first byte is examined alone, so that a keyframe is
    // reported as soon as that byte came, while the rest of its body may
    // still be on its way; the rest of the body and its back-pointer are
    // walked over unexamined, and then comes the next tag's header.
    std::uint64_t rest = body_size + kBackPointerSize;
    if (body_size > 0) {
      const unsigned char first = input_take(1)[0];
      if (tag_type == kVideoTag && input_taken() > body_offset && is_keyframe(first))
        output_offset(tag_offset);
      --rest;
    }
    input_skip(rest);
    tag_offset = body_offset + body_size + kBackPointerSize;
    tag = input_take(kTagHeaderSize);
  }

  // Taking the walked bytes can fail too, and then the input is not where
  // the walk stands.
  input_settle();
  stop_on_read_error();
  output_close();
  return 0;
}
