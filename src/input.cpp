#include "input.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wait.hpp"

namespace {

// The window that serves the walk's asks holds a whole body, its
// back-pointer and the header of the tag after it, so that a file is looked
// at in pieces at least that large.
constexpr std::size_t kWindowSize = kBodyLimit + kBackPointerSize + kTagHeaderSize;

// How the bytes ahead of the walk are seen before they are taken, and how
// they are taken once walked. Every way but `exact` looks ahead without
// moving standard input's position and without waiting, so that the walk
// can be served many asks from one look and the walked bytes are taken
// afterwards at once.
enum class Way {
  exact,   // anything else: each ask is one exact read
  file,    // a regular file: pread(2); taken by moving the file position
  pipe,    // a pipe or FIFO: tee(2) into a private pipe, read out of it;
           // taken with splice(2) into /dev/null, uncopied
  socket,  // a stream socket: recv(2) with MSG_PEEK
  tcp,     // a TCP socket: the same; taken with MSG_TRUNC, uncopied
};
Way way;
off_t start;          // a file's position when the run began
int private_pipe[2];  // the pipe way's copy of what standard input holds
// Where a pipe's walked bytes are spliced to be dropped; -1 where /dev/null
// could not be opened or the splice was refused: they are read instead.
int null_sink = -1;
// The file way's walked bytes are read where moving the position is refused.
bool move_refused;
// Called before a call that may wait for input; null on a regular file,
// which never keeps the run waiting.
void (*before_waiting)();

// Bytes of the input, counted from where the run began. The walk has been
// given [0, taken). Standard input's position is at consumed, and the
// window holds [window_at, window_at + have), with
// window_at <= consumed <= taken <= window_at + have between takes. Where
// the window was looked at, consumed is window_at; where it was read,
// consumed is window_at + have, ahead of taken only inside the take that
// read it. Between the two, bytes were walked but not yet taken.
unsigned char window[kWindowSize];
std::uint64_t taken, consumed, window_at, have;

// The input is over at window_at + have: a read returned 0 there, or failed
// there with `error`. Nothing past that point is asked for again, so that a
// terminal or a file still being written is not asked twice and a failed
// read is not repeated. The walk met the error once it asked for a byte at
// or past that point.
bool ended;
int error;
bool error_met;

// Reads up to n bytes of standard input (or of fd) into dst, from its
// position with read(2), or with pread(2) from the file position at, which
// moves nothing; fewer only where the input ends or a read fails, which
// sets error.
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

// Each way of reading has a look and a take. A look fills the window from
// the input's position, as far as the input has bytes ready, without
// taking them, and returns how many it saw. A take moves up to n walked
// bytes off standard input and returns how many it took. Both are fewer
// only where the input ended or a call failed; a failure that may be
// waited out is retried, one that is final sets error. Where a way has no
// take of its own, the bytes are read.

// Whether the file has a byte at `at`, as far as a read can tell; a read
// that fails says nothing, and the answer is yes.
bool has_byte(off_t at) {
  unsigned char byte;
  ssize_t r;
  do r = pread(STDIN_FILENO, &byte, 1, at);
  while (r < 0 && errno == EINTR);
  return r != 0;
}

// A regular file: the position moves over the walked bytes as reading them
// would have moved it.
std::size_t look_file() {
  const off_t at = start + off_t(window_at);
  return read_fully(window, sizeof window, &at);
}

std::size_t take_file(std::size_t n) {
  if (!move_refused) {
    const off_t at = start + off_t(consumed);
    if (lseek(STDIN_FILENO, off_t(n), SEEK_CUR) >= 0) {
      // A file cut shorter since the look: a read would have stopped at its
      // new end, or not moved at all where that end is behind it. A size
      // short of the bytes moved over is believed only once the last of them
      // is gone too: a pseudo-file (under /proc, or FUSE's direct I/O) can
      // hold more than its size says.
      struct stat st;
      if (fstat(STDIN_FILENO, &st) == 0 && st.st_size < at + off_t(n) &&
          !has_byte(at + off_t(n) - 1)) {
        const off_t end = st.st_size > at ? st.st_size : at;
        lseek(STDIN_FILENO, end, SEEK_SET);
        return std::size_t(end - at);
      }
      return n;
    }
    move_refused = true;
  }
  return read_fully(window, n);
}

// A pipe or FIFO.
std::size_t look_pipe() {
  ssize_t seen;
  do seen = tee(STDIN_FILENO, private_pipe[1], sizeof window, SPLICE_F_NONBLOCK);
  while (seen < 0 && errno == EINTR);
  // Nothing there yet: the ask is read, which waits for it alone.
  if (seen < 0 && errno == EAGAIN) return 0;
  if (seen < 0) {
    // The pipe cannot be looked into: from now on every ask is read.
    way = Way::exact;
    return 0;
  }
  // The private pipe holds exactly the bytes seen; it is emptied each time.
  const std::size_t got = read_fully(window, std::size_t(seen), nullptr, private_pipe[0]);
  if (got < std::size_t(seen)) {
    // Out of step with standard input: looked into no more. The bytes are
    // still there, to be read.
    way = Way::exact;
    error = 0;
  }
  return got;
}

// The walked bytes are there: the splice moves them without waiting.
std::size_t take_pipe(std::size_t n) {
  if (null_sink >= 0) {
    ssize_t r;
    do r = splice(STDIN_FILENO, nullptr, null_sink, nullptr, n, 0);
    while (r < 0 && errno == EINTR);
    if (r >= 0) return std::size_t(r);
    close(null_sink);
    null_sink = -1;
  }
  return read_fully(window, n);
}

// A stream socket. The look never waits, so that it waits no longer than
// an exact read of the ask would, whatever the socket's low-water mark.
std::size_t look_socket() {
  ssize_t seen;
  do seen = recv(STDIN_FILENO, window, sizeof window, MSG_PEEK | MSG_DONTWAIT);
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

// TCP drops the walked bytes uncopied.
std::size_t take_tcp(std::size_t n) {
  ssize_t r;
  do r = recv(STDIN_FILENO, window, n, MSG_TRUNC);
  while (r < 0 && io_again(STDIN_FILENO, POLLIN));
  if (r < 0) error = errno;
  return r > 0 ? std::size_t(r) : 0;
}

std::size_t look() {
  switch (way) {
    case Way::file:
      return look_file();
    case Way::pipe:
      return look_pipe();
    case Way::socket:
    case Way::tcp:
      return look_socket();
    case Way::exact:
      break;
  }
  return 0;
}

std::size_t take(std::size_t n) {
  switch (way) {
    case Way::file:
      return take_file(n);
    case Way::pipe:
      return take_pipe(n);
    case Way::tcp:
      return take_tcp(n);
    case Way::exact:
    case Way::socket:
      break;
  }
  return read_fully(window, n);
}

// Takes the walked bytes off standard input, so that its position is where
// the walk stands. A file cut shorter meanwhile ends it at its new end.
void consume() {
  while (consumed < taken) {
    const std::uint64_t left = taken - consumed;
    // An error held from a look further on is not this take's.
    const int held = error;
    error = 0;
    const std::size_t got = take(left < sizeof window ? std::size_t(left) : sizeof window);
    consumed += got;
    // The walk had these bytes, but they can no longer be taken: the input
    // ends here, and the walk meets the error at its next ask.
    if (error != 0) break;
    error = held;
    if (got == 0) break;
  }
  consumed = taken;
}

// Makes the window hold the next n bytes from the walk's position, or all
// the input has of them. Where the look ahead saw fewer (a slow writer, a
// tag larger than the pipe holds, the end of the input), the walked bytes
// are taken and then just this ask is read, which waits for no byte
// beyond it.
void refill(std::size_t n) {
  consume();
  if (ended || error != 0) {
    // Nothing more comes: what the window holds past the walk moves to its
    // start, where the missing bytes can follow it as zeros.
    const std::size_t left = std::size_t(window_at + have - taken);
    std::memmove(window, window + (taken - window_at), left);
    window_at = taken;
    have = left;
    ended = true;
    return;
  }
  window_at = taken;
  have = look();
  if (have < n && error == 0) {
    // This read may wait for the input; what the walk found must not.
    if (before_waiting) before_waiting();
    have = read_fully(window, n);
    consumed = window_at + have;
    ended = have < n;
  }
  ended = ended || error != 0;
}

// Each way's set-up: whether standard input can be read that way.
bool open_file() {
  start = lseek(STDIN_FILENO, 0, SEEK_CUR);
  return start >= 0;
}

bool open_pipe() {
  if (pipe2(private_pipe, O_CLOEXEC) != 0) return false;
  // As large as standard input's pipe, up to the window, so that one look
  // can see all it holds.
  const int holds = fcntl(STDIN_FILENO, F_GETPIPE_SZ);
  if (holds > 0)
    fcntl(private_pipe[1], F_SETPIPE_SZ, holds < int(sizeof window) ? holds : int(sizeof window));
  null_sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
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

}  // namespace

void input_open(void (*waiting)()) {
  // A regular file that is looked into never makes the walk wait: any
  // other input may, and gets the hook before each read that may wait.
  before_waiting = waiting;
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) return;
  if (S_ISREG(st.st_mode) && open_file()) {
    way = Way::file;
    before_waiting = nullptr;
  } else if (S_ISFIFO(st.st_mode) && open_pipe()) {
    way = Way::pipe;
  } else if (S_ISSOCK(st.st_mode) && open_socket()) {
    way = is_tcp() ? Way::tcp : Way::socket;
  }
}

const unsigned char *input_take(std::size_t n) {
  if (taken + n > window_at + have) refill(n);
  const std::uint64_t ready = window_at + have - taken;
  const std::size_t got = ready < n ? std::size_t(ready) : n;
  unsigned char *bytes = window + (taken - window_at);
  if (got < n) {
    std::memset(bytes + got, 0, n - got);
    if (error != 0) error_met = true;
  }
  taken += got;
  return bytes;
}

std::uint64_t input_taken() { return taken; }

int input_error() { return error_met ? error : 0; }

void input_settle() { consume(); }
