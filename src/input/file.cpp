// A regular file whose size says it holds bytes. Only the bytes the walk
// examines are read: a whole window where the tags are small, a small look
// where the walk has just walked over a body larger than the last look
// held. The position is moved over the walked bytes only every
// kFileMoveEvery bytes and at the end, so that large tags cost a call or
// two each.
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "../wait.hpp"
#include "way.hpp"

namespace {

// Past a body this large a whole window would hold little but the next
// such body: a small look whose pages are not cached is read as it is.
constexpr std::uint64_t kLargeBody = kBodyLimit / 2;

// Two bodies this large in a row say that the tags are large: a window read
// at the next header would hold a tag or two and stop short of the one
// after, so that the pages read are never streamed over.
constexpr std::uint64_t kLargeBodies = 65536;

// Where a small look found its pages not cached, the looks over the next
// this many bytes are whole windows; then small looks ask for cached pages
// again, so that a file whose pages were missing only for a moment costs
// no more than this span read as windows.
constexpr std::uint64_t kColdSpan = std::uint64_t{64} << 20;

struct {
  off_t start;               // the position when the run began
  bool move_refused;         // the position cannot be moved: walked bytes are read
  bool nowait_refused;       // a look cannot ask for cached pages alone
  std::uint64_t last_body;   // the bytes walked over before the last look
  std::uint64_t cold_until;  // looks before here read whole windows
} file;

// Whether the tags are large: past `body` a small look is read as it is.
bool large_tags(std::uint64_t body) {
  return body >= kLargeBody || (body >= kLargeBodies && file.last_body >= kLargeBodies);
}

// Whether the file has a byte at `at`, as far as a read can tell; a read
// that fails says nothing, and the answer is yes.
bool has_byte(off_t at) {
  unsigned char byte;
  ssize_t r;
  do r = pread(STDIN_FILENO, &byte, 1, at);
  while (r < 0 && errno == EINTR);
  return r != 0;
}

// A small look asks first for pages already in the page cache, so that a
// look whose ask lies in a cached page does not wait for the next page to
// come from the disk: fewer bytes where a later page is not cached, -1
// where the first is not.
ssize_t look_cached(unsigned char *dst, off_t at, std::size_t n) {
  iovec into = {dst, n};
  ssize_t r;
  do r = preadv2(STDIN_FILENO, &into, 1, at, RWF_NOWAIT);
  while (r < 0 && errno == EINTR);
  // Not known or not allowed here (an old kernel, an emulator, a sandbox):
  // small looks are plain. Any other failure is met by the plain read.
  if (r < 0 && call_refused(errno)) file.nowait_refused = true;
  return r;
}

}  // namespace

bool file_open(const struct stat &st) {
  // A file that says it holds nothing (a pseudo-file, a file served by FUSE
  // with direct I/O, a recording just begun) may make a read wait, or take
  // what it reads: it is read exactly, as a pipe would be.
  file.start = lseek(STDIN_FILENO, 0, SEEK_CUR);
  return st.st_size > 0 && file.start >= 0;
}

// One call, so that a file whose reads can wait is not asked again past
// what it gave before the walk needs it. Where the small look's pages are
// not cached, a whole window is read instead, so that the kernel's
// read-ahead streams over bodies of a few pages; past a body of kLargeBody
// bytes or more, or the second of two of kLargeBodies or more, the small
// look itself is read, a page or two. After a small look whose pages were
// not cached, every look past small tags for kColdSpan bytes is a whole
// window, read at once: small looks leave most pages between bodies
// untouched, and the kernel's read-ahead, which follows the pages that
// reads touch, falls behind them, so that look after look waits for the
// disk.
way_result file_look(unsigned char *dst, std::uint64_t at, std::size_t n, bool jumped,
                     std::uint64_t body) {
  const off_t from = file.start + off_t(at);
  std::size_t size = jumped && n <= kSmallLook ? kSmallLook : kWindowSize;
  const bool past_large_tags = large_tags(body);
  file.last_body = body;
  way_result seen;
  if (at < file.cold_until && !past_large_tags) {
    size = kWindowSize;
  } else if (jumped && !file.nowait_refused) {
    const ssize_t cached = look_cached(dst, from, size);
    if (cached >= ssize_t(n)) {
      seen.bytes = std::uint64_t(cached);
      return seen;
    }
    if (!file.nowait_refused && !past_large_tags) {
      size = kWindowSize;
      file.cold_until = at + kColdSpan;
    }
  }
  ssize_t r;
  do r = pread(STDIN_FILENO, dst, size, from);
  while (r < 0 && io_again(STDIN_FILENO, POLLIN));
  if (r < 0) seen.error = errno;
  seen.bytes = r > 0 ? std::uint64_t(r) : 0;
  return seen;
}

// A gap under kLargeBodies, so that it and the ask fit in the window.
bool file_reads_gap(std::uint64_t window_end, std::uint64_t gap, std::uint64_t body) {
  return window_end < file.cold_until && gap > 0 && gap < kLargeBodies && !large_tags(body);
}

// An ask's bytes that the look did not find: read at their place, which
// finds the end of the file, or bytes written since.
way_result file_ask(unsigned char *dst, std::uint64_t at, std::size_t n) {
  const off_t from = file.start + off_t(at);
  return read_fully(dst, n, &from);
}

way_result file_take(unsigned char *scratch, std::uint64_t at, std::uint64_t n,
                     std::uint64_t examined) {
  if (!file.move_refused) {
    const off_t from = file.start + off_t(at);
    const off_t to = from + off_t(n);
    if (lseek(STDIN_FILENO, off_t(n), SEEK_CUR) >= 0) {
      way_result took;
      took.bytes = n;
      // A file cut shorter since the walk went there: a read would have
      // stopped at its new end, but never behind the bytes the walk read,
      // nor behind where the position stood. A size short of the bytes
      // moved over is believed only once the last of them is gone too: a
      // pseudo-file can hold more than its size says.
      struct stat st;
      if (fstat(STDIN_FILENO, &st) == 0 && st.st_size < to && !has_byte(to - 1)) {
        off_t end = st.st_size > from ? st.st_size : from;
        const off_t read_to = file.start + off_t(examined);
        if (read_to > end) end = read_to < to ? read_to : to;
        lseek(STDIN_FILENO, end, SEEK_SET);
        took.bytes = std::uint64_t(end - from);
        took.gone = true;
      }
      return took;
    }
    file.move_refused = true;
  }
  return exact_take(scratch, n);
}

void file_rewind() {
  lseek(STDIN_FILENO, file.start, SEEK_SET);
  file.last_body = 0;
  file.cold_until = 0;
}
