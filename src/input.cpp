#include "input.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

unsigned char window[kTakeLimit];
std::uint64_t taken;
// A read returned 0: the input is over, and is never read again, so that a
// terminal or a file still being written is not asked twice.
bool ended;

// Reads n bytes into dst, fewer only if the input ends first.
std::size_t read_full(unsigned char *dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n && !ended) {
    const ssize_t r = read(STDIN_FILENO, dst + got, n - got);
    if (r > 0)
      got += static_cast<std::size_t>(r);
    else if (r == 0)
      ended = true;
    else if (errno != EINTR)
      die("Fatal: Cannot read standard input: %s\n", std::strerror(errno));
  }
  return got;
}

}  // namespace

const unsigned char *input_take(std::size_t n) {
  const std::size_t got = read_full(window, n);
  std::memset(window + got, 0, n - got);
  taken += got;
  return window;
}

std::uint64_t input_taken() { return taken; }

void input_settle() {}

void die(const char *format, ...) {
  input_settle();
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  // The offsets found so far still go out; if that fails too, the message
  // above is the one the run ends with.
  std::fflush(stdout);
  std::_Exit(255);
}
