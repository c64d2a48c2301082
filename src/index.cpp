// flvkeys-index FILE > OUT, flvkeys-index -i FILE...: a copy of the FLV
// file FILE whose onMetaData holds the seek index that players and ffmpeg
// seek with, and the figures that describe the copy: duration, filesize,
// lasttimestamp, lastkeyframetimestamp and lastkeyframelocation. Every
// other property of onMetaData and every other byte of FILE is kept, but the
// onMetaData tags before the first audio or video tag, merged into the first.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdarg>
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
    "usage: flvkeys-index [--] FILE > OUT.flv\n"
    "       flvkeys-index -i [--] FILE...\n"
    "  writes a copy of the FLV file FILE whose onMetaData holds the seek index\n"
    "  (hasKeyframes and keyframes: the filepositions in OUT and the times in\n"
    "  seconds of a tag a player may pass over, then of every keyframe tag that\n"
    "  holds a frame), duration, filesize, lasttimestamp, lastkeyframetimestamp\n"
    "  and lastkeyframelocation;\n"
    "  with -i, mends each FILE in place, without a copy where its file system\n"
    "  allows, keeping its owner, mode and attributes, and leaves one being\n"
    "  written, or that it cannot keep so, as it is\n";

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

// The onMetaData tags after it and before the first audio or video tag
// (media: one was met), merged into the new one and left out; removed: the
// bytes of FILE left out before the tag being walked, the first onMetaData's
// among them.
metadata_merging merging;
bool media;
std::uint64_t removed;

// The index's first entry, which flv.js passes over: the last tag before
// the first keyframe that stands after the new onMetaData, a video
// configuration tag where there is one (each found: there is one).
index_lead leads;

recording_times times;

// Where the walk stopped before FILE's end: a tag cut short in its header
// or in its body, or a whole tag without its back-pointer (which was
// indexed); end: none.
enum class stop { end, header, body, back_pointer };
stop stopped;
std::uint64_t stop_at, stop_size;

// How many bytes of the tag being walked the walk examines past its header.
std::size_t examined_now;

// A keyframe's first bytes tell whether it holds a frame that a decoder
// can start at; an audio tag's, or any other video tag's, whether it holds
// frames, which the figures count, or configures the video.
std::size_t examined(const unsigned char *header, unsigned char first) {
  const unsigned char type = header[kTagTypeAt];
  const std::size_t n = type == kScriptTag
                            ? kMetadataNameSize
                            : std::max(start_bytes(header, first), media_examined(type, first));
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
  const std::uint64_t offset = tag.offset - removed;
  const std::uint64_t end = body_at + tag.body_size + kBackPointerSize;
  const std::uint64_t size = (end < length ? end : length) - tag.offset;
  if (type == kAudioTag || type == kVideoTag) media = true;
  // start_tag sees every keyframe tag, in order: a configuration tells it
  // how the frames after it are read.
  const bool frame = start_tag(tag);
  if (type == kScriptTag && is_metadata(tag.body, tag.body_got) &&
      (!meta.found || (!media && metadata_merge(merging, tag.offset, tag.body_size)))) {
    if (!meta.found) {
      meta = {true, tag.offset, size, {}};
      std::memcpy(meta.header, tag.header, kTagHeaderSize);
      // What came before stands before the new onMetaData.
      leads = {};
    }
    removed += size;
  } else if (key_count == 0 && !frame) {
    lead_count(leads, {offset, tag_time(tag.header)},
               type == kVideoTag && configures_video(tag.body, tag.body_got));
  }
  times_count(times, tag, tag_time(tag.header));
  if (frame) {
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

// The new onMetaData: where it goes (tag_at, in place of old_size bytes of
// FILE's, 0 where FILE has none), what it describes, and its plan as
// index FILE > OUT writes it.
std::uint64_t tag_at, old_size;
metadata_old old;
metadata_new about;
metadata_plan plan;

// Walks FILE, standard input, whose size is file_size, and plans the new
// onMetaData.
void index_walk(std::uint64_t file_size) {
  length = file_size;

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
  start_walk();
  const std::uint64_t walked = walk({kDataSizeMax, examined, after_header, seen, file_read_failed});
  // The walk ends at FILE's end, or where seen stopped it; before either,
  // the header of a tag within FILE's size did not come.
  if (stopped == stop::end && walked < length) file_holds_fewer();

  if (meta.found) {
    static unsigned char body[kDataSizeMax];
    const std::size_t size = ui24_ulong(meta.header + kDataSizeAt);
    file_read(body, size, meta.at + kTagHeaderSize);
    metadata_read(old, body, size, path, meta.at);
    metadata_read_merged(merging, path);
  }
  tag_at = meta.found ? meta.at : first_tag;
  old_size = meta.found ? meta.size : 0;
  about = {};
  about.old = meta.found ? &old : nullptr;
  about.merging = &merging;
  about.header = meta.found ? meta.header : nullptr;
  about.keyframes = keys;
  about.count = key_count;
  lead_describe(leads, about);
  about.at = tag_at;
  about.out_size = length - removed;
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
// onMetaData in the first's place, and the rest but the onMetaData tags
// merged into it.
void index_copy() {
  index_complain(plan);
  file_copy(0, tag_at);
  metadata_write(about, plan);
  std::uint64_t from = tag_at + old_size;
  for (std::size_t i = 0; i < merging.count; ++i) {
    file_copy(from, merging.offset[i] - from);
    const std::uint64_t end =
        merging.offset[i] + kTagHeaderSize + merging.size[i] + kBackPointerSize;
    from = end < length ? end : length;
  }
  file_copy(from, length - from);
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
  file_read(new_head, std::size_t(tag_at - from), from);
  metadata_compose(padded, p, new_head + (tag_at - from));
  const std::uint64_t tag_end = tag_at + p.tag_size;
  file_read(new_head + (tag_end - from), std::size_t(to - tag_end), tag_at + old_size);
  return std::size_t(to - from);
}

// Where the file system clones: the new FILE on standard output, beside
// FILE, made of the new head and FILE's bytes after it, cloned, none
// copied. FILE is not written: a run that stops leaves it as it was.
bool cloned() {
  if (merging.count > 0) return false;
  const std::uint64_t block = mend_clone_block(STDOUT_FILENO);
  if (block == 0) return false;
  metadata_plan p;
  const std::uint64_t grow = meta.found && padded_fits(0, &p) ? 0 : padded_growth(block, &p);
  const std::uint64_t end = least(round_up(tag_at + p.tag_size, block), length + grow);
  const std::size_t n = compose_head(p, 0, end);
  if (n == 0) return false;
  if (end - grow < length && !mend_clone(STDOUT_FILENO, STDIN_FILENO, end - grow, end))
    return false;
  index_complain(p);
  if (!mend_write(STDOUT_FILENO, new_head, n, 0))
    command_failed("write error: %s", std::strerror(errno));
  return true;
}

// The child's way of leaving FILE as it is, in the words of step 3's
// checks: the parent adds nothing.
[[noreturn]] void mend_left(const char *why) {
  fail(kMendSaid, "flvkeys-index: %s: %s: left as it is\n", path, why);
}

bool same_times(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// FILE mended in place, where it is as it was opened (st): the head alone
// where its onMetaData has room; else, where its file system takes it,
// room inserted at the block where onMetaData stands. FILE is written
// through a descriptor of its own, which the lease held on standard input
// would refuse: the lease is let go of once the head is composed and found
// unbroken, and taken again where the file system refuses the room.
bool mended_in_place(const struct stat &st, bool leased) {
  if (merging.count > 0) return false;
  metadata_plan p;
  const bool room = meta.found && padded_fits(0, &p);
  const std::uint64_t block = room ? 0 : mend_block(STDIN_FILENO);
  if (!room && block == 0) return false;
  const std::uint64_t grow = room ? 0 : padded_growth(block, &p);
  const std::uint64_t from = room ? tag_at : tag_at / block * block;
  const std::uint64_t end =
      room ? tag_at + old_size : least(round_up(tag_at + p.tag_size, block), length + grow);
  const std::size_t n = compose_head(p, from, end);
  if (n == 0) return false;
  if (leased &&
      (fcntl(STDIN_FILENO, F_GETLEASE) != F_RDLCK || fcntl(STDIN_FILENO, F_SETLEASE, F_UNLCK) != 0))
    mend_left("open for writing by another process (still being recorded?)");
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  struct stat now;
  if (fd < 0 || fstat(fd, &now) != 0) command_failed("%s: %s", path, std::strerror(errno));
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    mend_left("replaced while it was indexed");
  if (now.st_size != st.st_size || !same_times(now.st_mtim, st.st_mtim) ||
      !same_times(now.st_ctim, st.st_ctim))
    mend_left("changed while it was indexed");
  const bool done = mend_in_place(path, fd, {length, from, grow, new_head, n});
  close(fd);
  if (done) {
    index_complain(p);
  } else if (leased && (fcntl(STDIN_FILENO, F_SETLEASE, F_RDLCK) != 0 ||
                        fcntl(STDIN_FILENO, F_SETOWN, getppid()) != 0)) {
    // Taken again, the lease tells the parent, as before, of a writer.
    mend_left("open for writing by another process (still being recorded?)");
  }
  return done;
}

// -i mends each FILE in three steps: FILE checked, opened and leased
// (`mend_check`); its new bytes written into a file of its own beside it by
// a child (`mend_produce`); and that file given FILE's attributes, synced
// and put in FILE's place (`mend_replace`). Whatever refuses or fails
// leaves FILE as it is and no file of the run's: the new one has no name
// until it is whole, or, where the file system cannot make such a file,
// one that a signal ending the run removes.
struct mend {
  const char *path;
  struct stat st;  // FILE as it was opened
  int file;        // FILE, open for reading only; the lease is held on it
  bool leased;
  int dir;           // FILE's folder
  const char *base;  // FILE's name in it
  int copy;          // the new file
  bool in_place;     // FILE mended in place: the new file is not needed
};

// What a signal may need: the lease to let go of, and the name the new
// file has, if any, to remove. Set with the signals that read them blocked.
int lease_fd = -1;
volatile sig_atomic_t lease_broken;
int named_dir = -1;
char named[64];
volatile sig_atomic_t is_named;

// A writer opened FILE: the lease is let go of at once, so that its open
// does not wait, and the new file will not replace FILE.
void lease_lost(int) {
  const int saved = errno;
  lease_broken = 1;
  if (lease_fd >= 0) fcntl(lease_fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

// SIGINT, SIGTERM, SIGHUP: the new file's name, if it has one, goes, and
// the run ends as the signal would have ended it.
void stopped_by(int sig) {
  if (is_named) unlinkat(named_dir, named, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP};

void block_stops(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStops) sigaddset(&set, sig);
  sigprocmask(how, &set, nullptr);
}

// Refuses or gives up on FILE: one line, which says FILE is left as it is.
__attribute__((format(printf, 2, 3))) bool left(const char *p, const char *format, ...) {
  char why[PATH_MAX + 256];
  va_list args;
  va_start(args, format);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
  std::vsnprintf(why, sizeof why, format, args);
  va_end(args);
  complain("flvkeys-index: %s: %s: left as it is\n", p, why);
  return false;
}

// A name for the new file in FILE's folder, not yet taken there: the
// (n+1)th tried by this run.
void name_new(unsigned n) {
  std::snprintf(named, sizeof named, ".flvkeys-index.%ld.%u", long(getpid()), n);
}

// Makes the new file in m.dir: unnamed where the file system can, else
// named, its name removed by a signal that ends the run.
bool make_new(mend &m) {
  m.copy = openat(m.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (m.copy >= 0) return true;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return left(m.path, "cannot make a file beside it (%s)", std::strerror(errno));
  block_stops(SIG_BLOCK);
  named_dir = m.dir;
  for (unsigned n = 0; m.copy < 0 && n < 100; ++n) {
    name_new(n);
    m.copy = openat(m.dir, named, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (m.copy < 0 && errno != EEXIST) break;
  }
  is_named = m.copy >= 0;
  const int error = errno;
  block_stops(SIG_UNBLOCK);
  if (m.copy < 0) return left(m.path, "cannot make a file beside it (%s)", std::strerror(error));
  return true;
}

// FILE's extended attributes: their names, and one's value. Linux holds
// 64 KiB of each at most.
constexpr std::size_t kAttributesMax = 65536;
char attribute_names[kAttributesMax];
char attribute_value[kAttributesMax];
char attribute_there[kAttributesMax];

constexpr char kAcl[] = "system.posix_acl_access";

// Gives the new file FILE's mode and every extended attribute it has (its
// ACL among them); false, with the reason, where one cannot be kept. Done
// before the new file is written, so that FILE is refused before a byte is,
// and again once it is: a write by a caller other than root clears the
// set-user-ID and set-group-ID bits, and any write file capabilities.
bool keep_attributes(const mend &m) {
  if (fchmod(m.copy, m.st.st_mode & 07777) != 0)
    return left(m.path, "would lose its mode (%s)", std::strerror(errno));
  const ssize_t listed = flistxattr(m.file, attribute_names, sizeof attribute_names);
  if (listed < 0 && errno != ENOTSUP)
    return left(m.path, "cannot list its extended attributes (%s)", std::strerror(errno));
  for (ssize_t at = 0; at < listed; at += ssize_t(std::strlen(attribute_names + at)) + 1) {
    const char *name = attribute_names + at;
    const ssize_t n = fgetxattr(m.file, name, attribute_value, sizeof attribute_value);
    // Where the new file has it already (a security label the system gave
    // it), nothing is asked of the caller's rights.
    const ssize_t there = n < 0 ? -1 : fgetxattr(m.copy, name, attribute_there, std::size_t(n));
    if (n >= 0 && there == n && std::memcmp(attribute_value, attribute_there, std::size_t(n)) == 0)
      continue;
    if (n >= 0 && fsetxattr(m.copy, name, attribute_value, std::size_t(n), 0) == 0) continue;
    if (std::strcmp(name, kAcl) == 0)
      return left(m.path, "would lose its ACL (%s)", std::strerror(errno));
    return left(m.path, "would lose its extended attribute %s (%s)", name, std::strerror(errno));
  }
  return true;
}

// Step 1: whether -i may replace FILE, and FILE opened and leased. FILE
// must be a regular file, not a symbolic link, with no other hard link
// that would go on naming the old bytes, that the caller may write in a
// folder it may write; not open for writing by anyone; and the new file
// must get its owner, group, mode and attributes.
bool mend_check(mend &m) {
  const char *p = m.path;
  if (lstat(p, &m.st) != 0) {
    complain("flvkeys-index: %s: %s\n", p, std::strerror(errno));
    return false;
  }
  const char *refused = nullptr;
  if (S_ISLNK(m.st.st_mode))
    refused = "a symbolic link: give the file it names";
  else if (!S_ISREG(m.st.st_mode))
    refused = "not a regular file";
  else if (m.st.st_nlink > 1)
    refused = "has other hard links, which would go on naming the old file";
  if (refused) {
    complain("flvkeys-index: %s: %s\n", p, refused);
    return false;
  }
  if (faccessat(AT_FDCWD, p, W_OK, AT_EACCESS) != 0)
    return left(p, "cannot be written (%s)", std::strerror(errno));
  char dir[PATH_MAX + 2];
  const char *slash = std::strrchr(p, '/');
  m.base = slash ? slash + 1 : p;
  if (!slash)
    std::snprintf(dir, sizeof dir, ".");
  else if (std::snprintf(dir, sizeof dir, "%.*s", slash == p ? 1 : int(slash - p), p) >=
           int(sizeof dir))
    return left(p, "%s", std::strerror(ENAMETOOLONG));
  if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0)
    return left(p, "its folder %s cannot be written (%s)", dir, std::strerror(errno));
  // FILE put back first from a mend in place that stopped, as it was then.
  bool put_back = false;
  if (!mend_recover(p, &put_back)) return false;
  if (put_back && lstat(p, &m.st) != 0) return left(p, "%s", std::strerror(errno));

  // Opened without waiting, should a FIFO stand at its name by now; the
  // flag is cleared for the reading layer.
  m.file = open(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat opened;
  if (m.file < 0 || fstat(m.file, &opened) != 0 || fcntl(m.file, F_SETFL, O_RDONLY) != 0)
    return left(p, "%s", std::strerror(errno));
  if (opened.st_dev != m.st.st_dev || opened.st_ino != m.st.st_ino)
    return left(p, "replaced while it was opened");
  m.st = opened;
  // The lease: refused while any process holds FILE open for writing,
  // broken by one that opens it so. Where the file system or the caller's
  // rights allow none, FILE's size and times are checked before the rename.
  lease_fd = m.file;
  lease_broken = 0;
  m.leased = fcntl(m.file, F_SETLEASE, F_RDLCK) == 0;
  if (!m.leased && (errno == EAGAIN || errno == EWOULDBLOCK))
    return left(p, "open for writing by another process (still being recorded?)");

  m.dir = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m.dir < 0) return left(p, "its folder %s: %s", dir, std::strerror(errno));
  if (!make_new(m)) return false;
  struct stat made;
  if (fstat(m.copy, &made) != 0) return left(p, "%s", std::strerror(errno));
  if ((made.st_uid != m.st.st_uid || made.st_gid != m.st.st_gid) &&
      fchown(m.copy, m.st.st_uid, m.st.st_gid) != 0)
    return left(p, "would change its %s (%s)", made.st_uid != m.st.st_uid ? "owner" : "group",
                std::strerror(errno));
  return keep_attributes(m);
}

// How the child of step 2 ends where it mended FILE in place.
constexpr int kMendedInPlace = 3;

// Step 2: FILE's new bytes, by a child whose failure ends only it and which
// ends with this process: index FILE > OUT's into the new file; or, where
// the file system clones, the new head there and FILE's other bytes cloned;
// or FILE mended in place, its onMetaData padded (mended_in_place).
bool mend_produce(mend &m) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) std::_Exit(1);
    for (int sig : kStops) signal(sig, SIG_DFL);
    signal(SIGIO, SIG_DFL);
    if (dup2(m.file, STDIN_FILENO) < 0 || dup2(m.copy, STDOUT_FILENO) < 0)
      command_failed("%s: %s", m.path, std::strerror(errno));
    path = m.path;
    index_walk(command_file_opened(m.path));
    if (!cloned()) {
      if (mended_in_place(m.st, m.leased)) std::_Exit(kMendedInPlace);
      index_copy();
    }
    output_close();
    std::_Exit(0);
  }
  if (child < 0) {
    complain("flvkeys-index: %s\n", std::strerror(errno));
    return false;
  }
  int status = 0;
  pid_t r;
  while ((r = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  m.in_place = r == child && WIFEXITED(status) && WEXITSTATUS(status) == kMendedInPlace;
  if (r == child && WIFEXITED(status) && (WEXITSTATUS(status) == 0 || m.in_place)) return true;
  // A mend that could not put FILE back has said so.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != kMendSaid)
    complain("flvkeys-index: %s: left as it was\n", m.path);
  return false;
}

// Whether FILE is still what was indexed, just before the rename: the same
// file at its name, its size and times as they were, and the lease held.
bool unchanged(const mend &m) {
  struct stat now;
  if (lstat(m.path, &now) != 0 || now.st_dev != m.st.st_dev || now.st_ino != m.st.st_ino)
    return left(m.path, "replaced while it was indexed");
  if (m.leased && (lease_broken || fcntl(m.file, F_GETLEASE) != F_RDLCK))
    return left(m.path, "open for writing by another process (still being recorded?)");
  if (fstat(m.file, &now) != 0 || now.st_size != m.st.st_size ||
      !same_times(now.st_mtim, m.st.st_mtim) || !same_times(now.st_ctim, m.st.st_ctim))
    return left(m.path, "changed while it was indexed");
  return true;
}

// Gives the unnamed new file a name beside FILE.
bool link_new(mend &m) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", m.copy);
  named_dir = m.dir;
  for (unsigned n = 0; n < 100; ++n) {
    name_new(n);
    // Through /proc, which needs no privilege; where /proc is missing, by
    // the descriptor itself, which needs CAP_DAC_READ_SEARCH.
    int r = linkat(AT_FDCWD, proc, m.dir, named, AT_SYMLINK_FOLLOW);
    if (r != 0 && errno == ENOENT) r = linkat(m.copy, "", m.dir, named, AT_EMPTY_PATH);
    if (r == 0) {
      is_named = 1;
      return true;
    }
    if (errno != EEXIST) break;
  }
  return left(m.path, "cannot name the new file beside it (%s)", std::strerror(errno));
}

// Step 3: the new file, whole, given FILE's attributes again and synced,
// then, where FILE is still what was indexed, named and renamed over it.
// The stopping signals wait from the checks until the new file's name is
// gone, so that none leaves it.
bool mend_replace(mend &m) {
  if (!keep_attributes(m)) return false;
  if (fsync(m.copy) != 0)
    return left(m.path, "the new file cannot be synced (%s)", std::strerror(errno));
  block_stops(SIG_BLOCK);
  bool whole = unchanged(m) && (is_named || link_new(m));
  if (whole && renameat(m.dir, named, m.dir, m.base) != 0)
    whole = left(m.path, "the new file cannot be renamed over it (%s)", std::strerror(errno));
  else if (whole)
    is_named = 0;
  if (is_named) unlinkat(m.dir, named, 0);
  is_named = 0;
  block_stops(SIG_UNBLOCK);
  // The new name is made to last too.
  if (whole) fsync(m.dir);
  return whole;
}

// Mends the file at p in place, or leaves it as it is and says why.
bool mend_file(const char *p) {
  mend m = {p, {}, -1, false, -1, p, -1, false};
  const bool whole = mend_check(m) && mend_produce(m) && (m.in_place || mend_replace(m));
  if (is_named) unlinkat(m.dir, named, 0);
  is_named = 0;
  lease_fd = -1;
  const int opened[] = {m.copy, m.dir, m.file};
  for (int fd : opened)
    if (fd >= 0) close(fd);
  return whole;
}

// The signals -i answers: a broken lease, and those that stop it.
void mend_signals() {
  struct sigaction on = {};
  on.sa_handler = lease_lost;
  on.sa_flags = SA_RESTART;
  sigaction(SIGIO, &on, nullptr);
  on.sa_handler = stopped_by;
  for (int sig : kStops) {
    struct sigaction was;
    // A signal ignored by the caller (nohup) stays ignored.
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
      sigaction(sig, &on, nullptr);
  }
  // Standard input and output are not the run's: they must not be taken
  // for the files it opens, where the caller closed them.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
}

}  // namespace

int main(int argc, char **argv) {
  command_start("flvkeys-index", kUsage);
  if (command_help(argc, argv)) return 0;
  // -i, then the files; "--" ends the options, so that a file's name may
  // begin with "-".
  int first = 1;
  bool in_place = false;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0'; ++first) {
    if (std::strcmp(argv[first], "--") == 0) {
      ++first;
      break;
    }
    if (std::strcmp(argv[first], "-i") != 0 || in_place) command_misused();
    in_place = true;
  }
  if (in_place) {
    if (first == argc) command_misused();
    mend_signals();
    bool all = true;
    for (int i = first; i < argc; ++i) all = mend_file(argv[i]) && all;
    return all ? 0 : 1;
  }
  if (argc - first != 1) command_misused();
  path = argv[first];
  if (isatty(STDOUT_FILENO) == 1)
    fail(2, "flvkeys-index: standard output is a terminal: send it to a file\n");
  index_walk(command_file_input(path));
  index_copy();
  output_close();
  return 0;
}
