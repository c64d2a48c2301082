#include "input.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The window that serves the walk's asks holds a whole body, its
// back-pointer and the header of the tag after it, so that a file is looked
// at in pieces at least that large.
constexpr std::size_t kWindowSize = kBodyLimit + kBackPointerSize + kTagHeaderSize;

// How the bytes ahead of the walk are seen before they are taken, and how
// they are taken once walked. Every way but `exact` looks ahead without
// moving standard input's position, so that the walk can be served many
// asks from one look and the walked bytes are taken afterwards at once.
enum class Way {
  exact,   // anything else: each ask is one exact read
  file,    // a regular file: pread(2); taken with splice(2), uncopied
  pipe,    // a pipe or FIFO: tee(2) into a private pipe, read out of it
  socket,  // a stream socket: recv(2) with MSG_PEEK
  tcp,     // a TCP socket: the same; taken with MSG_TRUNC, uncopied
};
Way way;
off_t start;          // a file's position when the run began
int private_pipe[2];  // the pipe way's copy of what standard input holds
// The file way moves walked bytes into this pipe, which is then closed and
// made anew to throw them away; where that is refused, they are read.
int spill[2] = {-1, -1};
bool spill_refused;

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

// A regular file.
std::size_t look_file() {
  const off_t at = start + off_t(window_at);
  return read_fully(window, sizeof window, &at);
}

std::size_t take_file(std::size_t n) {
  if (!spill_refused) {
    close(spill[0]);
    close(spill[1]);
    if (pipe2(spill, O_CLOEXEC) == 0) {
      fcntl(spill[1], F_SETPIPE_SZ, int(sizeof window));
      // Never blocks on the pipe: it moves no more than the pipe holds.
      ssize_t r;
      do r = splice(STDIN_FILENO, nullptr, spill[1], nullptr, n, SPLICE_F_NONBLOCK);
      while (r < 0 && errno == EINTR);
      if (r >= 0) return std::size_t(r);
    }
    spill_refused = true;
  }
  return read_fully(window, n);
}

// A pipe or FIFO.
std::size_t look_pipe() {
  ssize_t seen;
  do seen = tee(STDIN_FILENO, private_pipe[1], sizeof window, 0);
  while (seen < 0 && io_again(STDIN_FILENO, POLLIN));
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

// A stream socket; on TCP the walked bytes are dropped uncopied.
std::size_t look_socket() {
  ssize_t seen;
  do seen = recv(STDIN_FILENO, window, sizeof window, MSG_PEEK);
  while (seen < 0 && io_again(STDIN_FILENO, POLLIN));
  // A stream socket reports a failure such as a reset once: it is kept.
  if (seen < 0) error = errno;
  return seen > 0 ? std::size_t(seen) : 0;
}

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
    case Way::tcp:
      return take_tcp(n);
    case Way::exact:
    case Way::pipe:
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
    have = read_fully(window, n);
    consumed = window_at + have;
    ended = have < n;
  }
  ended = ended || error != 0;
}

}  // namespace

bool io_again(int fd, short events) {
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  // A non-blocking descriptor, shared with other processes: its flags stay
  // as they are, and the run waits until it is ready.
  pollfd p = {fd, events, 0};
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  return true;
}

void input_open() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) return;
  int type = 0, protocol = 0;
  socklen_t size = sizeof type;
  if (S_ISREG(st.st_mode)) {
    start = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (start >= 0) way = Way::file;
  } else if (S_ISFIFO(st.st_mode)) {
    if (pipe2(private_pipe, O_CLOEXEC) != 0) return;
    // As large as standard input's pipe, up to the window, so that one look
    // can see all it holds.
    const int holds = fcntl(STDIN_FILENO, F_GETPIPE_SZ);
    if (holds > 0)
      fcntl(private_pipe[1], F_SETPIPE_SZ, holds < int(sizeof window) ? holds : int(sizeof window));
    way = Way::pipe;
  } else if (S_ISSOCK(st.st_mode) &&
             getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
             type == SOCK_STREAM) {
    size = sizeof protocol;
    const bool tcp = getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 &&
                     protocol == IPPROTO_TCP;
    way = tcp ? Way::tcp : Way::socket;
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
