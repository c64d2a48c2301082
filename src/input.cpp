#include "input.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wait.hpp"

namespace {

// ---------------------------------------------------------------------------
// The window, and where the walk stands in the input.

// The window serves the walk's asks. A look fills it with up to a body at
// flvkeys's limit, its back-pointer and the header of the tag after it, so
// that flvkeys's walk finds each tag in one look. Where the walk goes
// further, over a larger body, the walked bytes that the window does not
// hold are taken before the next look. Past its end the window has room for
// the zeros of an ask that the input cut short.
constexpr std::size_t kWindowSize = kBodyLimit + kBackPointerSize + kTagHeaderSize;
static_assert(kAskMax <= kWindowSize, "an ask fits in one look");
unsigned char window[kWindowSize + kAskMax];

// Bytes of the input, counted from where the run began.
// - The walk has been given [0, taken), and owes `skip` bytes after them
//   that it walks over without examining: they go with its next take.
// - The window holds [window_at, window_at + have), and
//   window_at <= taken <= window_at + have.
// - Standard input's position is at consumed. Bytes in [consumed, taken)
//   were walked but are not yet taken off the input. Where the window was
//   read rather than looked at, consumed is its end, which is past taken
//   only inside the ask that was read.
std::uint64_t taken, skip, window_at, have, consumed;

// The input is over at window_at + have: a read returned 0 there, or failed
// there with `error`, or walked bytes could not be taken. Nothing past that
// point is asked for again, so that a terminal or a file still being
// written is not asked twice and a failed read is not repeated. The walk
// met the error once it asked for a byte at or past that point.
bool ended;
int error;
bool error_met;
// A take found the input shorter than the bytes walked (a file cut shorter
// under the walk, or the input's end where bytes were read): the input
// ends there, and nothing more is taken.
bool gone;

// Called before a call that may wait for input; null where no call waits.
void (*before_waiting)();

// Reads up to n bytes of fd (standard input unless given) into dst from its
// position, or with pread(2) from the file position at, which moves
// nothing; fewer only where the input ends or a read fails, which sets
// error.
std::size_t read_fully(unsigned char *dst, std::size_t n, const off_t *at = nullptr,
                       int fd = STDIN_FILENO) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        at ? pread(fd, dst + got, n - got, *at + off_t(got)) : read(fd, dst + got, n - got);
    if (r > 0) {
      got += std::size_t(r);
    } else if (r == 0 || !io_again(fd, POLLIN)) {
      if (r < 0) error = errno;
      break;
    }
  }
  return got;
}

std::size_t at_most(std::uint64_t n, std::size_t limit) {
  return n < limit ? std::size_t(n) : limit;
}

// One splice(2) of up to n bytes from in to out, made again when
// interrupted, and waited for where in is non-blocking and not ready, as a
// read is; -1 where it failed, errno saying why (EINVAL: refused).
ssize_t splice_once(int in, int out, std::size_t n) {
  ssize_t r;
  do r = splice(in, nullptr, out, nullptr, n, 0);
  while (r < 0 && io_again(in, POLLIN));
  return r;
}

// A descriptor of the run's own is never one of the standard three: where
// standard output or error was closed, a pipe or /dev/null opened then would
// take its number and receive what is written there.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

bool private_pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  ends[0] = above_standard(ends[0]);
  ends[1] = above_standard(ends[1]);
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  close(ends[0]);
  close(ends[1]);
  return false;
}

// Where walked bytes are dropped uncopied: /dev/null, opened without
// waiting (a FIFO there never holds the run) and used only if it is the
// null device, so that the input never lands in a file that stands in its
// place. -1 where it is not, or where a splice into it was refused: the
// bytes are read instead.
int null_sink = -1;

void open_null_sink() {
  null_sink = above_standard(open("/dev/null", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (null_sink >= 0 && (fstat(null_sink, &st) != 0 || !S_ISCHR(st.st_mode) ||
                         major(st.st_rdev) != 1 || minor(st.st_rdev) != 3)) {
    close(null_sink);
    null_sink = -1;
  }
}

// ---------------------------------------------------------------------------
// The ways of reading. Each has a look and a take. A look fills the window
// from the walk's position, as far as the input has bytes ready, without
// taking them and without waiting, and returns how many it saw. A take
// moves up to n walked bytes off standard input and returns how many it
// took. Both are fewer only where the input ended or a call failed; a
// failure that may be waited out is retried, one that is final sets error.
// Where a way has no look, every ask is read; where it has no take of its
// own, the bytes are read.
enum class Way {
  exact,   // a terminal, a device, a datagram socket, a regular file that
           // says it holds nothing: each ask is one exact read
  file,    // a regular file: pread(2) what the walk examines; taken by
           // moving the file position over it
  pipe,    // a pipe or FIFO: tee(2) into a private pipe, read out of it;
           // taken with splice(2) into the null sink, an ask read by
           // splicing it into the private pipe
  socket,  // a Unix stream socket: recv(2) with MSG_PEEK; taken with
           // splice(2) through a private pipe into the null sink
  tcp,     // a TCP socket: the same look; taken with MSG_TRUNC
};
Way way;

// Reads the bytes walked over with read(2), for a way that cannot take
// them otherwise. They land in the window, which holds nothing the walk
// still needs while bytes are taken.
std::uint64_t take_by_reading(std::uint64_t n) {
  const std::size_t asked = at_most(n, kWindowSize);
  const std::size_t got = read_fully(window, asked);
  gone = got < asked;
  return got;
}

// --- A regular file. Only the bytes the walk examines are read: a whole
// window where the tags are small, a small look where the walk has just
// walked over a body larger than the last look held, so that a large tag
// costs a page of the file, in the page cache or not. The position is moved
// over the walked bytes only every kMoveEvery bytes and at the end, so that
// large tags cost a call or two each.
constexpr std::size_t kSmallLook = 4096;
constexpr std::uint64_t kJumpForSmallLook = 16384;
constexpr std::uint64_t kMoveEvery = std::uint64_t{64} << 20;
struct {
  off_t start;             // the position when the run began
  std::uint64_t examined;  // where the last bytes the walk examined and got
                           // end: the position is never left behind them
  bool move_refused;       // the position cannot be moved: walked bytes are read
  bool nowait_refused;     // a look cannot ask for cached pages alone
} file;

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
ssize_t look_cached(off_t at, std::size_t n) {
  iovec into = {window, n};
  ssize_t r;
  do r = preadv2(STDIN_FILENO, &into, 1, at, RWF_NOWAIT);
  while (r < 0 && errno == EINTR);
  // Not known here (an old kernel, an emulator): small looks are plain.
  if (r < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL))
    file.nowait_refused = true;
  return r;
}

// One call, so that a file whose reads can wait is not asked again past
// what it gave before the walk needs it; jumped says the walk has walked
// over a body that the last look did not hold. Where the small look's
// pages are not cached, the same small look is read from the disk: a
// whole window there would read most of the large body after it too.
std::size_t look_file(std::size_t n, bool jumped) {
  const off_t at = file.start + off_t(taken);
  const std::size_t size = jumped && n <= kSmallLook ? kSmallLook : kWindowSize;
  if (jumped && !file.nowait_refused) {
    const ssize_t cached = look_cached(at, size);
    if (cached >= ssize_t(n)) return std::size_t(cached);
  }
  ssize_t r;
  do r = pread(STDIN_FILENO, window, size, at);
  while (r < 0 && io_again(STDIN_FILENO, POLLIN));
  if (r < 0) error = errno;
  return r > 0 ? std::size_t(r) : 0;
}

// The rest of an ask that the look did not find: read at its place, which
// finds the end of the file, or bytes written since.
std::size_t read_file_ask(std::size_t n) {
  const off_t at = file.start + off_t(window_at + have);
  return std::size_t(have) + read_fully(window + have, n - std::size_t(have), &at);
}

std::uint64_t take_file(std::uint64_t n) {
  if (!file.move_refused) {
    const off_t at = file.start + off_t(consumed);
    const off_t to = at + off_t(n);
    if (lseek(STDIN_FILENO, off_t(n), SEEK_CUR) >= 0) {
      // A file cut shorter since the walk went there: a read would have
      // stopped at its new end, but never behind the bytes the walk read,
      // nor behind where the position stood. A size short of the bytes
      // moved over is believed only once the last of them is gone too: a
      // pseudo-file can hold more than its size says.
      struct stat st;
      if (fstat(STDIN_FILENO, &st) == 0 && st.st_size < to && !has_byte(to - 1)) {
        off_t end = st.st_size > at ? st.st_size : at;
        const off_t read_to = file.start + off_t(file.examined);
        if (read_to > end) end = read_to < to ? read_to : to;
        lseek(STDIN_FILENO, end, SEEK_SET);
        gone = true;
        return std::uint64_t(end - at);
      }
      return n;
    }
    file.move_refused = true;
  }
  return take_by_reading(n);
}

// --- A pipe or FIFO.
struct {
  int copy[2];          // a private pipe: the look's copy of what standard input holds
  bool splice_refused;  // asks and walked bytes are read
} pipe_way;

std::size_t look_pipe() {
  ssize_t seen;
  do seen = tee(STDIN_FILENO, pipe_way.copy[1], kWindowSize, SPLICE_F_NONBLOCK);
  while (seen < 0 && errno == EINTR);
  // Nothing there yet: the ask is read, which waits for it alone.
  if (seen < 0 && errno == EAGAIN) return 0;
  if (seen < 0) {
    // The pipe cannot be looked into: from now on every ask is read.
    way = Way::exact;
    return 0;
  }
  // The private pipe holds exactly the bytes seen; it is emptied each time.
  const std::size_t got = read_fully(window, std::size_t(seen), nullptr, pipe_way.copy[0]);
  if (got < std::size_t(seen)) {
    // Out of step with standard input: looked into no more. The bytes are
    // still there, to be read.
    way = Way::exact;
    error = 0;
  }
  return got;
}

// Moves up to n bytes of standard input through the private pipe into dst,
// waiting for the first of them: fewer only where the input ended or a call
// failed; -1 where the splice is refused. A read of a packet-mode pipe
// (written with O_DIRECT, which its reader cannot see) that is shorter than
// a packet drops the rest of it; a splice moves just the bytes asked for.
ssize_t splice_through(unsigned char *dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = splice(STDIN_FILENO, nullptr, pipe_way.copy[1], nullptr, n - got, 0);
    if (r > 0) {
      // The private pipe holds exactly these bytes; it is emptied each time.
      got += read_fully(dst + got, std::size_t(r), nullptr, pipe_way.copy[0]);
    } else if (r == 0) {
      break;
    } else if (errno == EINVAL && got == 0) {
      return -1;
    } else if (!io_again(STDIN_FILENO, POLLIN)) {
      error = errno;
      break;
    }
  }
  return ssize_t(got);
}

// An ask the look did not find: spliced, or read where that is refused.
std::size_t read_pipe_ask(std::size_t n) {
  if (!pipe_way.splice_refused) {
    const ssize_t got = splice_through(window, n);
    if (got >= 0) return std::size_t(got);
    pipe_way.splice_refused = true;
  }
  return read_fully(window, n);
}

// The walked bytes are there: the splice moves them without waiting, into
// the null sink, or else through the private pipe.
std::uint64_t take_pipe(std::uint64_t n) {
  if (null_sink >= 0) {
    const ssize_t r = splice_once(STDIN_FILENO, null_sink, at_most(n, kWindowSize));
    if (r >= 0) return std::uint64_t(r);
    // Refused: the bytes go another way. Any other failure is the input's.
    if (errno != EINVAL) {
      error = errno;
      return 0;
    }
    close(null_sink);
    null_sink = -1;
  }
  const std::size_t asked = at_most(n, kWindowSize);
  const std::size_t got = read_pipe_ask(asked);
  gone = got < asked;
  return got;
}

// --- A stream socket. The look never waits, so that it waits no longer
// than an exact read of the ask would, whatever the socket's low-water
// mark. Where the walk went kJumpForShortPeek bytes or more past the last
// look, the body it walked over is taken before the look, as a read of
// the ask would take it, and the look peeks only the ask: a whole window
// from there would copy the next large body into it, as a read does.
constexpr std::uint64_t kJumpForShortPeek = 65536;
struct {
  int through[2];   // a Unix socket's private pipe, on the way to the null sink
  bool short_peek;  // the next look peeks only its ask: the walk jumped, or
                    // asks for the bytes right after such a look (the
                    // first byte of a body after its header)
} socket_way = {{-1, -1}, false};

// Whether the walk, asking at ask_at, takes the bytes up to there before
// the look, which may wait for them; never past the input's end. Sets the
// next look's size.
bool takes_jump(std::uint64_t ask_at, std::uint64_t window_end) {
  if ((way != Way::socket && way != Way::tcp) || ended) return false;
  const bool jumped = ask_at >= window_end + kJumpForShortPeek;
  socket_way.short_peek = jumped || (socket_way.short_peek && ask_at == window_end);
  return jumped;
}

std::size_t look_socket(std::size_t n) {
  const std::size_t size = socket_way.short_peek ? n : kWindowSize;
  ssize_t seen;
  do seen = recv(STDIN_FILENO, window, size, MSG_PEEK | MSG_DONTWAIT);
  while (seen < 0 && errno == EINTR);
  if (seen >= 0) return std::size_t(seen);
  // Nothing there yet: the ask is read, which waits for it alone.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  // A socket that cannot be looked into is read from here on; nothing was
  // taken by the look.
  if (errno == EOPNOTSUPP) {
    way = Way::exact;
    return 0;
  }
  // A stream socket reports a failure such as a reset once: it is kept.
  error = errno;
  return 0;
}

// A Unix socket's walked bytes are spliced into the private pipe and from
// there into the null sink, waiting for those a jump took unseen; bytes
// already off the socket when that fails are read out of the private pipe.
std::uint64_t take_socket(std::uint64_t n) {
  if (socket_way.through[0] >= 0 && null_sink >= 0) {
    const ssize_t r = splice_once(STDIN_FILENO, socket_way.through[1], at_most(n, kWindowSize));
    if (r >= 0) {
      std::size_t left = std::size_t(r);
      while (left > 0) {
        const ssize_t d = splice_once(socket_way.through[0], null_sink, left);
        if (d <= 0) {
          read_fully(window, left, nullptr, socket_way.through[0]);
          break;
        }
        left -= std::size_t(d);
      }
      return std::uint64_t(r);
    }
    if (errno != EINVAL) {
      error = errno;
      return 0;
    }
    close(socket_way.through[0]);
    close(socket_way.through[1]);
    socket_way.through[0] = socket_way.through[1] = -1;
  }
  return take_by_reading(n);
}

// TCP drops the walked bytes uncopied.
std::uint64_t take_tcp(std::uint64_t n) {
  ssize_t r;
  do r = recv(STDIN_FILENO, window, at_most(n, kWindowSize), MSG_TRUNC);
  while (r < 0 && io_again(STDIN_FILENO, POLLIN));
  if (r < 0) error = errno;
  return r > 0 ? std::uint64_t(r) : 0;
}

// ---------------------------------------------------------------------------
// Serving the walk from the ways.

std::size_t look(std::size_t n, bool jumped) {
  switch (way) {
    case Way::file:
      return look_file(n, jumped);
    case Way::pipe:
      return look_pipe();
    case Way::socket:
    case Way::tcp:
      return look_socket(n);
    case Way::exact:
      break;
  }
  return 0;
}

std::uint64_t take(std::uint64_t n) {
  switch (way) {
    case Way::file:
      return take_file(n);
    case Way::pipe:
      return take_pipe(n);
    case Way::socket:
      return take_socket(n);
    case Way::tcp:
      return take_tcp(n);
    case Way::exact:
      break;
  }
  return take_by_reading(n);
}

// Takes the walked bytes off standard input, so that its position is where
// the walk stands; false where some could not be taken: a take failed, and
// the input ends there, or a file was cut shorter.
bool consume() {
  if (gone) return consumed >= taken;
  while (consumed < taken) {
    // An error held from a look further on is not this take's.
    const int held = error;
    error = 0;
    const std::uint64_t got = take(taken - consumed);
    consumed += got;
    if (error != 0 || got == 0 || gone) {
      if (error == 0) error = held;
      ended = true;
      return false;
    }
    error = held;
  }
  return true;
}

// Reads until the window holds n bytes, or the input ended or failed: the
// one call that may wait, so the offsets found go out first.
void read_ask(std::size_t n) {
  if (before_waiting) before_waiting();
  if (way == Way::file) {
    have = read_file_ask(n);
  } else {
    // The position is at the window's start: the bytes looked at are read
    // again with the rest of the ask.
    have = way == Way::pipe ? read_pipe_ask(n) : read_fully(window, n);
    consumed = window_at + have;
  }
  ended = have < n;
}

// Makes the window hold the ask: the walk's skip and the next n bytes after
// it, or all the input has of them. Where the look saw fewer (a slow
// writer, a tag larger than the pipe holds, the end of the input), the
// walked bytes are taken and then just this ask is read, which waits for no
// byte beyond it. A regular file moves over skipped bytes without reading
// them, and its position follows the walk only now and then.
void refill(std::size_t n) {
  const std::uint64_t ask_at = taken + skip;
  const std::uint64_t window_end = window_at + have;
  // The walk went far past the window: it walked over a body so large that
  // reading it would cost more than a call.
  const bool jumped = ask_at >= window_end + kJumpForSmallLook;
  if (way == Way::file) {
    taken = ask_at;
    skip = 0;
  } else {
    // Skipped bytes that the window does not hold are read with the ask,
    // where both fit in the window. Where they do not, and on a socket past
    // a jump, they are taken before the look, which may wait for them; the
    // hook comes first, while a stop would still settle only what the
    // window holds.
    taken = ask_at > window_end ? window_end : ask_at;
    skip = ask_at - taken;
    const bool jump = takes_jump(ask_at, window_end);
    if (jump || (!ended && error == 0 && skip + n > kWindowSize)) {
      if (before_waiting) before_waiting();
      taken = ask_at;
      skip = 0;
    }
  }
  if ((way != Way::file || taken - consumed >= kMoveEvery) && !consume()) {
    // The walked bytes could not all be taken: the input ends where the walk
    // stands, and what the window held past it is no longer the input's.
    // Walked bytes past the window that never came are not walked, and not
    // asked for again.
    if (way != Way::file && taken > window_end) taken = consumed;
    window_at = taken;
    have = 0;
    return;
  }
  if (ended || error != 0) {
    // Nothing more comes: what the window holds past the walk moves to its
    // start, where the missing bytes can follow it as zeros. Bytes a regular
    // file's walk went over past the window's end were not there.
    if (taken > window_end) taken = window_end;
    const std::size_t left = std::size_t(window_end - taken);
    std::memmove(window, window + (taken - window_at), left);
    window_at = taken;
    have = left;
    ended = true;
    return;
  }
  have = look(std::size_t(skip) + n, jumped);
  window_at = taken;
  if (have < skip + n && error == 0) read_ask(std::size_t(skip) + n);
  ended = ended || error != 0;
}

// Walks the skip as far as the window holds it: past that, the input ended.
void walk_skip() {
  const std::uint64_t window_end = window_at + have;
  taken = taken + skip < window_end ? taken + skip : window_end;
  skip = 0;
}

// ---------------------------------------------------------------------------
// Each way's set-up: whether standard input can be read that way.

bool open_file(const struct stat &st) {
  // A file that says it holds nothing (a pseudo-file, a file served by FUSE
  // with direct I/O, a recording just begun) may make a read wait, or take
  // what it reads: it is read exactly, as a pipe would be.
  file.start = lseek(STDIN_FILENO, 0, SEEK_CUR);
  return st.st_size > 0 && file.start >= 0;
}

bool open_pipe() {
  if (!private_pipe(pipe_way.copy)) return false;
  // As large as standard input's pipe, up to the window, so that one look
  // can see all it holds.
  const int holds = fcntl(STDIN_FILENO, F_GETPIPE_SZ);
  if (holds > 0)
    fcntl(pipe_way.copy[1], F_SETPIPE_SZ, holds < int(kWindowSize) ? holds : int(kWindowSize));
  open_null_sink();
  return true;
}

// A stream socket is looked into only where a peek starts where the input
// stands: where no peek offset is set, or where the socket has none at all
// (EOPNOTSUPP). One whose peek offset is set, or where the option is not
// known (ENOPROTOOPT, as under an emulator), is read exactly.
bool open_socket() {
  int type = 0, peek_offset = -1;
  socklen_t size = sizeof type;
  if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
    return false;
  size = sizeof peek_offset;
  if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PEEK_OFF, &peek_offset, &size) != 0)
    return errno == EOPNOTSUPP;
  return peek_offset < 0;
}

bool is_tcp() {
  int protocol = 0;
  socklen_t size = sizeof protocol;
  return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 &&
         protocol == IPPROTO_TCP;
}

// A Unix socket's private pipe holds a window's worth, so that one splice
// takes as much as the walk has walked.
void open_unix_socket() {
  if (!private_pipe(socket_way.through)) {
    socket_way.through[0] = socket_way.through[1] = -1;
    return;
  }
  fcntl(socket_way.through[1], F_SETPIPE_SZ, int(kWindowSize));
  open_null_sink();
}

}  // namespace

void input_open(void (*waiting)()) {
  // A regular file that is looked into never makes the walk wait: any
  // other input may, and gets the hook before each read that may wait.
  before_waiting = waiting;
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) return;
  if (S_ISREG(st.st_mode) && open_file(st)) {
    way = Way::file;
    before_waiting = nullptr;
  } else if (S_ISFIFO(st.st_mode) && open_pipe()) {
    way = Way::pipe;
  } else if (S_ISSOCK(st.st_mode) && open_socket()) {
    way = is_tcp() ? Way::tcp : Way::socket;
    if (way == Way::socket) open_unix_socket();
  }
}

const unsigned char *input_take(std::size_t n) {
  if (taken + skip + n > window_at + have) refill(n);
  // The input may have ended inside the skip.
  walk_skip();
  const std::size_t got = at_most(window_at + have - taken, n);
  unsigned char *bytes = window + (taken - window_at);
  if (got < n) {
    std::memset(bytes + got, 0, n - got);
    if (error != 0) error_met = true;
  }
  taken += got;
  if (got > 0 && way == Way::file) file.examined = taken;
  return bytes;
}

void input_skip(std::uint64_t n) { skip += n; }

std::uint64_t input_taken() { return taken; }

int input_error() { return error_met ? error : 0; }

void input_settle() {
  // Settling never waits, as it may come from a stop met while the walk was
  // about to wait: bytes still owed by a skip are walked as far as the
  // window holds them, which the input had.
  walk_skip();
  // A take that fails here is met: the input is not where the walk stands.
  if (!consume()) error_met = true;
}

void input_rewind() {
  taken = skip = window_at = have = consumed = 0;
  ended = error_met = gone = false;
  error = 0;
  file.examined = 0;
  lseek(STDIN_FILENO, file.start, SEEK_SET);
}
