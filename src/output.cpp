#include "output.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input.hpp"

namespace {

// Offsets not yet written are buffer[0, used). They go out before the next
// one would pass `block` bytes, after every line on a terminal, before any
// message and at the end: the sizes the C library would choose for
// standard output, in a buffer of the program's own, so that a write that
// must wait for a non-blocking descriptor neither loses nor repeats bytes.
char buffer[BUFSIZ];
std::size_t used;
std::size_t block = sizeof buffer;
bool by_line;

// The longest line: 20 digits of a 64-bit offset and the newline.
constexpr std::size_t kLineMax = 21;

// Writes buffer[0, used). On a failure errno says why, and the bytes not
// written are dropped: nothing is ever written twice.
bool flush() {
  std::size_t done = 0;
  while (done < used) {
    const ssize_t r = write(STDOUT_FILENO, buffer + done, used - done);
    if (r > 0)
      done += std::size_t(r);
    else if (r == 0 || !io_again(STDOUT_FILENO, POLLOUT))
      break;
  }
  const bool whole = done == used;
  used = 0;
  return whole;
}

[[noreturn]] void output_failed() {
  die("Fatal: Cannot write standard output: %s\n", std::strerror(errno));
}

}  // namespace

void output_open() {
  by_line = isatty(STDOUT_FILENO) == 1;
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) == 0 && st.st_blksize > 0 &&
      std::size_t(st.st_blksize) < sizeof buffer)
    block = std::size_t(st.st_blksize);
}

void output_offset(std::uint64_t offset) {
  if (used + kLineMax > block && !flush()) output_failed();
  char digits[kLineMax];
  std::size_t n = 0;
  do digits[n++] = char('0' + offset % 10);
  while ((offset /= 10) != 0);
  while (n > 0) buffer[used++] = digits[--n];
  buffer[used++] = '\n';
  if (by_line && !flush()) output_failed();
}

void output_close() {
  if (!flush()) output_failed();
  // A descriptor closed from the start had nothing written to it.
  if (close(STDOUT_FILENO) != 0 && errno != EBADF) output_failed();
}

void die(const char *format, ...) {
  input_settle();
  // The offsets found so far go out ahead of the message; if that fails
  // too, the message below is still the one the run ends with.
  flush();
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  std::_Exit(255);
}
