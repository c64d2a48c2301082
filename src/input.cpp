#include "input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes of the input, counted from where the run began. The walk has been
// given [0, taken). On a file, read(2) has moved standard input's position
// past [0, consumed) and the window holds [window_at, window_at + have); on
// anything else the position is always at taken.
unsigned char window[kTakeLimit];
std::uint64_t taken, consumed, window_at, have;

// A read returned 0: the input is over. Nothing past its end is ever read,
// so that a terminal or a file still being written is not asked twice: on a
// file the end is at window_at + have.
bool ended;

// On a regular file the window is read ahead with pread(2), which moves no
// position, and the bytes the walk took are consumed afterwards in large
// reads. Anything else is read exactly as the walk asks.
bool look_ahead;
off_t start;  // standard input's position when the run began

bool dying;  // a message is out: settling must not add another

// Reads n bytes into dst, fewer only where a read returns 0: from the
// input's position with read(2), or from the relative position at with
// pread(2).
std::size_t fill(unsigned char *dst, std::size_t n, const std::uint64_t *at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = at ? pread(STDIN_FILENO, dst + got, n - got, start + off_t(*at + got))
                         : read(STDIN_FILENO, dst + got, n - got);
    if (r > 0)
      got += std::size_t(r);
    else if (r == 0 || dying)
      break;
    else if (errno != EINTR)
      die("Fatal: Cannot read standard input: %s\n", std::strerror(errno));
  }
  return got;
}

// Takes the bytes already given to the walk off standard input, so that its
// position follows the walk. The window's contents are lost.
void consume() {
  while (consumed < taken) {
    const std::uint64_t left = taken - consumed;
    const std::size_t want = left < sizeof window ? std::size_t(left) : sizeof window;
    const std::size_t got = fill(window, want, nullptr);
    consumed += got;
    if (got < want) break;  // the file was cut shorter meanwhile
  }
  consumed = taken;
  window_at = taken;
  have = 0;
}

// Looks ahead from the walk's position, as far as the window goes. Once the
// input has ended, the bytes before its end are read again, never one more.
void refill() {
  const std::uint64_t end = window_at + have;
  consume();
  const std::size_t room = ended ? std::size_t(end - taken) : sizeof window;
  have = fill(window, room, &window_at);
  ended = ended || have < room;
}

}  // namespace

void input_open() {
  struct stat st;
  look_ahead = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
               (start = lseek(STDIN_FILENO, 0, SEEK_CUR)) >= 0;
}

const unsigned char *input_take(std::size_t n) {
  unsigned char *bytes = window;
  std::size_t got;
  if (look_ahead) {
    if (taken + n > window_at + have) refill();
    const std::uint64_t ready = window_at + have - taken;
    got = ready < n ? std::size_t(ready) : n;
    bytes = window + (taken - window_at);
  } else {
    got = ended ? 0 : fill(window, n, nullptr);
    if (got < n) ended = true;
  }
  if (got < n) std::memset(bytes + got, 0, n - got);
  taken += got;
  return bytes;
}

std::uint64_t input_taken() { return taken; }

void input_settle() {
  if (look_ahead) consume();
}

void die(const char *format, ...) {
  dying = true;
  input_settle();
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  // The offsets found so far still go out; if that fails too, the message
  // above is the one the run ends with.
  std::fflush(stdout);
  std::_Exit(255);
}
