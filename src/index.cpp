// flvkeys-index FILE > OUT, flvkeys-index -i FILE...: a copy of the FLV
// file FILE whose onMetaData holds the seek index that players and ffmpeg
// seek with, and the figures that describe the copy: duration, filesize,
// lasttimestamp, lastkeyframetimestamp and lastkeyframelocation. Every
// other property of onMetaData and every other byte of FILE is kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command.hpp"
#include "flv_layout.hpp"
#include "input.hpp"
#include "mend.hpp"
#include "metadata.hpp"
#include "output.hpp"
#include "walk.hpp"

namespace {

constexpr char kUsage[] =
    "usage: flvkeys-index FILE > OUT.flv\n"
    "       flvkeys-index -i FILE...\n"
    "  writes a copy of the FLV file FILE whose onMetaData holds the seek index\n"
    "  (hasKeyframes and keyframes: the filepositions in OUT and the times in\n"
    "  seconds of every keyframe tag that holds a frame), duration, filesize,\n"
    "  lasttimestamp, lastkeyframetimestamp and lastkeyframelocation;\n"
    "  with -i, mends each FILE in place\n";

// The file indexed, and its size when the run began: the bytes indexed and
// copied, whatever is written to it meanwhile.
const char *path;
std::uint64_t length;

// The keyframe tags that hold a frame, front to back, at their offsets in
// OUT without the new onMetaData tag: 16 bytes each, in a table whose pages
// cost memory only once written. 16,777,216 entries (256 MiB of address
// space) on a 64-bit system, a keyframe a second for 194 days; 1,048,576 on
// a 32-bit one.
constexpr std::size_t kKeyframesMax =
    sizeof(void *) >= 8 ? std::size_t{1} << 24 : std::size_t{1} << 20;
keyframe keys[kKeyframesMax];
std::size_t key_count;

// FILE's first onMetaData tag, found where the walk found it; its size
// counts its back-pointer, as much of it as FILE holds. Where FILE has
// none, the new one goes right after the header, at first_tag.
struct {
  bool found;
  std::uint64_t at, size;
  unsigned char header[kTagHeaderSize];
} meta;
std::uint64_t first_tag;

recording_times times;

// Where the walk stopped before FILE's end: a tag cut short in its header
// or in its body, or a whole tag without its back-pointer (which was
// indexed); end: none.
enum class stop { end, header, body, back_pointer };
stop stopped;
std::uint64_t stop_at, stop_size;

// How many bytes of the tag being walked the walk examines past its header.
std::size_t examined_now;

// A keyframe's first bytes tell whether it holds a frame; any other video
// tag's first byte is all the index needs of it.
std::size_t examined(const unsigned char *header, unsigned char first) {
  std::size_t n = 1;
  if (header[kTagTypeAt] == kVideoTag && is_keyframe(first)) n = frame_examined(first);
  if (header[kTagTypeAt] == kScriptTag) n = kMetadataNameSize;
  examined_now = n;
  return n;
}

std::uint32_t be32(const unsigned char *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The header was checked before the walk: DataOffset is at least 9, and
// FILE holds the header and PreviousTagSize0.
std::uint64_t after_header(const unsigned char *rest) {
  return be32(rest + kFlagsSize) + std::uint64_t{kBackPointerSize};
}

bool seen(const tag_seen &tag) {
  const std::uint64_t body_at = tag.offset + kTagHeaderSize;
  if (body_at > length) {
    stopped = stop::header;
    stop_at = tag.offset;
    return false;
  }
  if (body_at + tag.body_size > length) {
    stopped = stop::body;
    stop_at = tag.offset;
    stop_size = tag.body_size;
    return false;
  }
  // Every byte examined lies within FILE's size: each must have come.
  const std::uint64_t want = tag.body_size < examined_now ? tag.body_size : examined_now;
  if (input_taken() < body_at + want) file_holds_fewer();

  const unsigned char type = tag.header[kTagTypeAt];
  std::uint64_t offset = tag.offset;
  if (meta.found) offset -= meta.size;
  if (type == kScriptTag && !meta.found && is_metadata(tag.body, tag.body_got)) {
    const std::uint64_t end = body_at + tag.body_size + kBackPointerSize;
    meta = {true, tag.offset, (end < length ? end : length) - tag.offset, {}};
    std::memcpy(meta.header, tag.header, kTagHeaderSize);
  }
  times_count(times, type, tag_time(tag.header));
  if (keyframe_tag(tag) && holds_frame(tag.body, tag.body_got)) {
    if (key_count == kKeyframesMax)
      command_failed("%s: more than %zu keyframes, the most this index holds", path, kKeyframesMax);
    keys[key_count++] = {offset, tag_time(tag.header)};
  }
  if (body_at + tag.body_size + kBackPointerSize > length) {
    stopped = stop::back_pointer;
    stop_at = tag.offset;
    return false;
  }
  return true;
}

// The new onMetaData: where it goes (at, in place of old_size bytes of
// FILE's, 0 where FILE has none), what it describes, and its plan as
// index FILE > OUT writes it.
std::uint64_t at, old_size;
metadata_old old;
metadata_new about;
metadata_plan plan;

// Walks FILE and plans the new onMetaData.
void index_walk() {
  length = command_file_input(path);

  // The header, checked before the walk so that each fault has its own
  // message: Signature, Version, Flags, DataOffset, PreviousTagSize0.
  unsigned char head[kHeaderSize] = {};
  const std::size_t head_got = length < kHeaderSize ? std::size_t(length) : kHeaderSize;
  file_read(head, head_got, 0);
  constexpr std::size_t kDataOffsetAt = kSignatureSize + kVersionSize + kFlagsSize;
  constexpr std::size_t kHeaderLeast = kDataOffsetAt + kDataOffsetSize;
  if (std::memcmp(head, kSignature, kSignatureSize) != 0)
    command_failed("%s: not an FLV file", path);
  if (head_got < kHeaderLeast) command_failed("%s: cut short in its header", path);
  if (head[kSignatureSize] != kVersion)
    command_failed("%s: FLV version %u, not 1", path, unsigned{head[kSignatureSize]});
  const std::uint32_t data_offset = be32(head + kDataOffsetAt);
  if (data_offset < kHeaderLeast)
    command_failed("%s: its header says DataOffset %" PRIu32 ", under %zu", path, data_offset,
                   kHeaderLeast);
  first_tag = data_offset + std::uint64_t{kBackPointerSize};
  if (first_tag > length) command_failed("%s: cut short in its header", path);

  input_open(nullptr);
  command_output();
  const std::uint64_t walked = walk({kDataSizeMax, examined, after_header, seen, file_read_failed});
  // The walk ends at FILE's end, or where seen stopped it; before either,
  // the header of a tag within FILE's size did not come.
  if (stopped == stop::end && walked < length) file_holds_fewer();

  if (meta.found) {
    static unsigned char body[kDataSizeMax];
    const std::size_t size = ui24_ulong(meta.header + kDataSizeAt);
    file_read(body, size, meta.at + kTagHeaderSize);
    metadata_read(old, body, size, path, meta.at);
  }
  at = meta.found ? meta.at : first_tag;
  old_size = meta.found ? meta.size : 0;
  about = {meta.found ? &old : nullptr,
           meta.found ? meta.header : nullptr,
           keys,
           key_count,
           at,
           length - old_size,
           false,
           0,
           0,
           0};
  times_describe(times, about);

  plan = metadata_size(about);
  if (plan.body_size > kDataSizeMax)
    command_failed("%s: the index makes onMetaData too large for a tag", path);
}

// What standard error says of the index that p plans and of FILE's end.
void index_complain(const metadata_plan &p) {
  if (p.body_size > kBodyLimit)
    complain("flvkeys-index: %s: its onMetaData holds %" PRIu64 " bytes, over the %" PRIu64
             " that flvkeys reads\n",
             path, p.body_size, kBodyLimit);
  else if (p.kept < key_count)
    complain(
        "flvkeys-index: %s: %zu of its %zu keyframes in the index, so that onMetaData "
        "stays within %" PRIu64 " bytes\n",
        path, p.kept, key_count, kBodyLimit);
  if (stopped == stop::header)
    complain("flvkeys-index: %s: cut short in the tag header at %" PRIu64
             "; copied as it stands from there\n",
             path, stop_at);
  if (stopped == stop::body)
    complain("flvkeys-index: %s: the tag at %" PRIu64 " (DataSize %" PRIu64
             ") runs past the end of the file, at %" PRIu64 "; copied as it stands from there\n",
             path, stop_at, stop_size, length);
  if (stopped == stop::back_pointer)
    complain("flvkeys-index: %s: the tag at %" PRIu64
             " lacks its back-pointer; indexed, and copied as it stands\n",
             path, stop_at);
}

// Writes OUT to standard output: the bytes before onMetaData, the new
// onMetaData, and the rest.
void index_copy() {
  index_complain(plan);
  file_copy(0, at);
  metadata_write(about, plan);
  file_copy(at + old_size, length - (at + old_size));
  output_flush();
}

// -i's ways other than the copy. Each gives FILE the bytes that OUT holds
// but for its onMetaData, padded to a size that keeps what follows it at
// its place within a block: where FILE's own onMetaData has room for the
// new one, of the same size; otherwise larger by as many blocks as the
// index needs.

// The padded plan for a tag of old_size + grow bytes; fits: whether it is
// that size with as many entries as plan keeps.
metadata_new padded;
bool padded_fits(std::uint64_t grow, metadata_plan *p) {
  padded = about;
  padded.padded_to = old_size + grow;
  *p = metadata_size(padded);
  return p->tag_size == padded.padded_to && p->kept == plan.kept;
}

// The least growth, a multiple of block, with which the padded index keeps
// all that plan keeps, within kBodyLimit where that leaves room; fewer
// entries where it does not.
std::uint64_t padded_growth(std::uint64_t block, metadata_plan *p) {
  constexpr std::uint64_t kTagOverhead = kTagHeaderSize + kBackPointerSize;
  std::uint64_t most = block;
  while (old_size + most + block <= kBodyLimit + kTagOverhead) most += block;
  std::uint64_t grow =
      plan.tag_size > old_size ? (plan.tag_size - old_size + block - 1) / block * block : block;
  if (grow > most) grow = most;
  while (!padded_fits(grow, p) && grow < most) grow += block;
  return grow;
}

std::uint64_t round_up(std::uint64_t n, std::uint64_t block) {
  return (n + block - 1) / block * block;
}

std::uint64_t least(std::uint64_t a, std::uint64_t b) { return a < b ? a : b; }

// FILE's new bytes [from, to): FILE's own before onMetaData, the tag that
// p plans, and FILE's own after its old onMetaData. Returns how many, or 0
// where they would pass kMendHeadMax.
unsigned char new_head[kMendHeadMax];
std::size_t compose_head(const metadata_plan &p, std::uint64_t from, std::uint64_t to) {
  if (to - from > kMendHeadMax || p.tag_size != padded.padded_to) return 0;
  file_read(new_head, std::size_t(at - from), from);
  metadata_compose(padded, p, new_head + (at - from));
  const std::uint64_t tag_end = at + p.tag_size;
  file_read(new_head + (tag_end - from), std::size_t(to - tag_end), at + old_size);
  return std::size_t(to - from);
}

// Where the file system clones: the new FILE on standard output, beside
// FILE, made of the new head and FILE's bytes after it, cloned, none
// copied. FILE is not written: a run that stops leaves it as it was.
bool cloned() {
  const std::uint64_t block = mend_clone_block(STDOUT_FILENO);
  if (block == 0) return false;
  metadata_plan p;
  const std::uint64_t grow = meta.found && padded_fits(0, &p) ? 0 : padded_growth(block, &p);
  const std::uint64_t end = least(round_up(at + p.tag_size, block), length + grow);
  const std::size_t n = compose_head(p, 0, end);
  if (n == 0) return false;
  if (end - grow < length && !mend_clone(STDOUT_FILENO, STDIN_FILENO, end - grow, end))
    return false;
  index_complain(p);
  if (!mend_write(STDOUT_FILENO, new_head, n, 0))
    command_failed("write error: %s", std::strerror(errno));
  return true;
}

// FILE mended in place, where it can be written and unchanged since st:
// the head alone where its onMetaData has room; else, where its file
// system takes it, room inserted at the block where onMetaData stands.
bool mended_in_place(const struct stat &st) {
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat now;
  if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    command_failed("%s: replaced while it was indexed", path);
  if (std::uint64_t(now.st_size) != length || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
    command_failed("%s: changed while it was indexed", path);
  metadata_plan p;
  bool done = false;
  if (meta.found && padded_fits(0, &p)) {
    const std::size_t n = compose_head(p, at, at + old_size);
    done = n > 0 && mend_in_place(path, fd, {length, at, 0, new_head, n});
  }
  const std::uint64_t block = done ? 0 : mend_block(fd);
  if (block > 0) {
    const std::uint64_t grow = padded_growth(block, &p);
    const std::uint64_t from = at / block * block;
    const std::uint64_t end = least(round_up(at + p.tag_size, block), length + grow);
    const std::size_t n = compose_head(p, from, end);
    done = n > 0 && mend_in_place(path, fd, {length, from, grow, new_head, n});
  }
  close(fd);
  if (done) index_complain(p);
  return done;
}

// Whether -i may replace the file at p: a regular file, not a symbolic
// link, with no other hard link that would go on naming the old bytes.
bool mendable(const char *p, struct stat *st) {
  if (lstat(p, st) != 0) {
    complain("flvkeys-index: %s: %s\n", p, std::strerror(errno));
    return false;
  }
  const char *refused = nullptr;
  if (S_ISLNK(st->st_mode))
    refused = "a symbolic link: give the file it names";
  else if (!S_ISREG(st->st_mode))
    refused = "not a regular file";
  else if (st->st_nlink > 1)
    refused = "has other hard links, which would go on naming the old file";
  if (refused) complain("flvkeys-index: %s: %s\n", p, refused);
  return refused == nullptr;
}

// How a run that mended FILE in place ends: the new file beside it, unused,
// goes.
constexpr int kMendedInPlace = 3;

// Mends the file at p: in place where it can be (mended_in_place), or
// indexed into a new file beside it, with its mode, which is synced and
// then renamed over it. Where anything fails, the new file goes and FILE
// stays as it was.
bool mend(const char *p) {
  struct stat st;
  if (!mendable(p, &st)) return false;
  char temp[PATH_MAX + 32];
  const char *slash = std::strrchr(p, '/');
  const int dir_length = slash ? int(slash - p) + 1 : 0;
  if (std::snprintf(temp, sizeof temp, "%.*s.flvkeys-index.XXXXXX", dir_length, p) >=
      int(sizeof temp)) {
    complain("flvkeys-index: %s: %s\n", p, std::strerror(ENAMETOOLONG));
    return false;
  }
  const int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) {
    complain("flvkeys-index: %s: cannot make a file beside it: %s\n", p, std::strerror(errno));
    return false;
  }
  // The owner first, where the caller may give it, since a change of owner
  // clears the set-user-ID and set-group-ID bits; then the mode.
  bool whole = true;
  if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) != 0 &&
      errno != EPERM) {
    complain("flvkeys-index: %s: %s\n", temp, std::strerror(errno));
    whole = false;
  }
  if (whole && fchmod(fd, st.st_mode & 07777) != 0) {
    complain("flvkeys-index: %s: %s\n", temp, std::strerror(errno));
    whole = false;
  }

  // Each file is indexed by a run of its own, whose failure ends only it.
  const pid_t child = whole ? fork() : -1;
  if (child == 0) {
    if (dup2(fd, STDOUT_FILENO) < 0) command_failed("%s: %s", temp, std::strerror(errno));
    path = p;
    // FILE put back from a mend that stopped is FILE as the run found it.
    if (mend_recover(p) && lstat(p, &st) != 0) command_failed("%s: %s", p, std::strerror(errno));
    index_walk();
    if (!cloned()) {
      if (mended_in_place(st)) std::_Exit(kMendedInPlace);
      index_copy();
    }
    struct stat now;
    if (fstat(STDIN_FILENO, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
      command_failed("%s: replaced while it was indexed", p);
    // Bytes a recorder added meanwhile would be lost with the rename.
    if (now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
      command_failed("%s: changed while it was indexed", p);
    if (fsync(STDOUT_FILENO) != 0) command_failed("write error: %s", std::strerror(errno));
    output_close();
    std::_Exit(0);
  }
  close(fd);
  int status = 0;
  if (child < 0 && whole) complain("flvkeys-index: %s\n", std::strerror(errno));
  whole = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
          (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kMendedInPlace);
  if (whole && WEXITSTATUS(status) == kMendedInPlace) {
    unlink(temp);
    return true;
  }
  if (whole && std::rename(temp, p) != 0) {
    complain("flvkeys-index: %s: %s\n", p, std::strerror(errno));
    whole = false;
  }
  if (!whole) {
    unlink(temp);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != kMendNotPutBack)
      complain("flvkeys-index: %s: left as it was\n", p);
    return false;
  }
  // The new name is made to last too.
  char dir[PATH_MAX + 2];
  std::snprintf(dir, sizeof dir, "%.*s", dir_length > 0 ? dir_length : 1, dir_length > 0 ? p : ".");
  const int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  command_start("flvkeys-index", kUsage);
  if (command_help(argc, argv)) return 0;
  if (argc >= 3 && std::strcmp(argv[1], "-i") == 0) {
    bool all = true;
    for (int i = 2; i < argc; ++i) all = mend(argv[i]) && all;
    return all ? 0 : 1;
  }
  if (argc != 2 || (argv[1][0] == '-' && argv[1][1] != '\0')) command_misused();
  path = argv[1];
  if (isatty(STDOUT_FILENO) == 1)
    fail(2, "flvkeys-index: standard output is a terminal: send it to a file\n");
  index_walk();
  index_copy();
  output_close();
  return 0;
}
