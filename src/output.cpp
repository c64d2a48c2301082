#include "output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input.hpp"
#include "wait.hpp"

namespace {

// Offsets not yet written are buffer[0, used). They go out before the next
// one would pass `block` bytes, after every line on a terminal, before the
// run may wait for input, before any message and at the end: the sizes the
// C library would choose for standard output, in a buffer of the program's
// own, so that a write that must wait for a non-blocking descriptor
// neither loses nor repeats bytes.
char buffer[BUFSIZ];
std::size_t used;
std::size_t block = sizeof buffer;
bool by_line;

// How a failed write ends the run.
const char *write_failed = "Fatal: Cannot write standard output: %s\n";
int write_status = 255;

// The longest line: 20 digits of a 64-bit offset and the newline.
constexpr std::size_t kLineMax = 21;

// A message is formatted whole before it is written. The longest is the
// usage text, whose program name can be as long as one argument may be.
constexpr std::size_t kArgumentMax = 32 * 4096;
char message[kArgumentMax + 128];

// Writes bytes[0, n) to fd, waiting for a non-blocking one; false (errno
// says why) where a write failed and the rest was not written.
bool write_all(int fd, const char *bytes, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = write(fd, bytes + done, n - done);
    if (r > 0)
      done += std::size_t(r);
    else if (r == 0 || !io_again(fd, POLLOUT))
      return false;
  }
  return true;
}

// Writes buffer[0, used). On a failure errno says why, and the bytes not
// written are dropped: nothing is ever written twice.
bool flush() {
  const bool whole = write_all(STDOUT_FILENO, buffer, used);
  used = 0;
  return whole;
}

[[noreturn]] void output_failed() {
  // NOLINTNEXTLINE(clang-diagnostic-format-nonliteral): the command's own message
  fail(write_status, write_failed, std::strerror(errno));
}

// One write where it fits: a message is never interleaved with another
// writer's bytes on a pipe, nor cut in the middle by an interruption.
void say(const char *format, va_list args) {
  // Each caller has started args; the analyzer cannot follow it here.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  const int n = std::vsnprintf(message, sizeof message, format, args);
  if (n > 0)
    write_all(STDERR_FILENO, message,
              std::size_t(n) < sizeof message ? std::size_t(n) : sizeof message - 1);
}

}  // namespace

void output_open(const char *write_message, int status) {
  write_failed = write_message;
  write_status = status;
  by_line = isatty(STDOUT_FILENO) == 1;
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) == 0 && st.st_blksize > 0 &&
      std::size_t(st.st_blksize) < sizeof buffer)
    block = std::size_t(st.st_blksize);
}

namespace {

// One number in decimal and the character after it.
void put_number(std::uint64_t number, char after) {
  if (used + kLineMax > block && !flush()) output_failed();
  char digits[kLineMax];
  std::size_t n = 0;
  do digits[n++] = char('0' + number % 10);
  while ((number /= 10) != 0);
  while (n > 0) buffer[used++] = digits[--n];
  buffer[used++] = after;
}

}  // namespace

void output_offset(std::uint64_t offset) { output_line(&offset, 1); }

void output_line(const std::uint64_t *numbers, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) put_number(numbers[i], i + 1 < count ? ' ' : '\n');
  if (by_line && !flush()) output_failed();
}

void output_text(const char *text) { output_bytes(text, std::strlen(text)); }

void output_bytes(const void *bytes, std::size_t n) {
  const char *from = static_cast<const char *>(bytes);
  if (used + n > sizeof buffer) {
    if (!flush()) output_failed();
    if (n >= sizeof buffer) {
      if (!write_all(STDOUT_FILENO, from, n)) output_failed();
      return;
    }
  }
  std::memcpy(buffer + used, from, n);
  used += n;
}

namespace {

// The ways of copying that the kernel refused: not tried again.
bool copy_range_refused, sendfile_refused, splice_refused;
// Where a copy is read and written: large enough that a call moves as much
// as the kernel's own copy would.
constexpr std::size_t kCopyPiece = std::size_t{128} << 10;
char piece[kCopyPiece];

std::size_t piece_of(std::uint64_t n) { return n < kCopyPiece ? std::size_t(n) : kCopyPiece; }

// Where the file's bytes and standard output's position stand at different
// places within a page, the kernel's copy assembles each page of the output
// from two, a page at a time, which costs up to twice the copy on a disk's
// file system: they are spliced through a private pipe a MiB at a time
// instead. The pipe holds the file's pages themselves, not a copy.
constexpr int kSplicePipeSize = 1 << 20;
int splice_pipe[2] = {-1, -1};

bool unaligned(std::uint64_t at) {
  const off_t out = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  const long page = sysconf(_SC_PAGESIZE);
  return out >= 0 && page > 0 && (std::uint64_t(out) - at) % std::uint64_t(page) != 0;
}

// Up to n bytes spliced from fd at *at into the pipe, then all of them out
// of it: how many (0 at the file's end), or -1 where the splice failed (and
// is refused where the kernel refused it).
ssize_t splice_out(int fd, off_t *at, std::uint64_t n) {
  if (splice_pipe[0] < 0) {
    // Never one of the standard descriptors' numbers, which may be closed.
    if (pipe2(splice_pipe, O_CLOEXEC) != 0 || splice_pipe[0] <= STDERR_FILENO ||
        splice_pipe[1] <= STDERR_FILENO) {
      splice_refused = true;
      return -1;
    }
    fcntl(splice_pipe[1], F_SETPIPE_SZ, kSplicePipeSize);
  }
  ssize_t got;
  do got = splice(fd, at, splice_pipe[1], nullptr, n < kSplicePipeSize ? n : kSplicePipeSize, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0 && call_refused(errno)) splice_refused = true;
  // What the pipe holds goes out, by reading it where splicing out is refused.
  for (ssize_t left = got; left > 0;) {
    ssize_t r = splice_refused
                    ? -1
                    : splice(splice_pipe[0], nullptr, STDOUT_FILENO, nullptr, std::size_t(left), 0);
    if (r < 0 && !splice_refused && call_refused(errno)) splice_refused = true;
    if (r < 0 && splice_refused) {
      do r = read(splice_pipe[0], piece, piece_of(std::uint64_t(left)));
      while (r < 0 && errno == EINTR);
      if (r <= 0 || !write_all(STDOUT_FILENO, piece, std::size_t(r))) output_failed();
    }
    if (r > 0)
      left -= r;
    else if (r == 0 || !io_again(STDOUT_FILENO, POLLOUT))
      output_failed();
  }
  return got;
}

// One kernel copy of up to n bytes: how many it moved (0 at the file's end),
// or -1 where it failed in a way that reading and writing will tell apart.
ssize_t copy_in_kernel(int fd, off_t *at, std::uint64_t n, bool spliced) {
  if (spliced && !splice_refused) {
    const ssize_t r = splice_out(fd, at, n);
    if (r >= 0 || !splice_refused) return r;
  }
  while (!copy_range_refused || !sendfile_refused) {
    const std::size_t count = n < (std::uint64_t{1} << 30) ? std::size_t(n) : std::size_t{1} << 30;
    const ssize_t r = !copy_range_refused
                          ? copy_file_range(fd, at, STDOUT_FILENO, nullptr, count, 0)
                          : sendfile(STDOUT_FILENO, fd, at, count);
    if (r >= 0) return r;
    if (io_again(STDOUT_FILENO, POLLOUT)) continue;
    // copy_file_range also refuses files on two file systems (EXDEV, on
    // older kernels) and an output opened for appending (EBADF).
    if (!call_refused(errno) && (copy_range_refused || (errno != EXDEV && errno != EBADF)))
      return -1;
    (copy_range_refused ? sendfile_refused : copy_range_refused) = true;
  }
  return -1;
}

}  // namespace

std::uint64_t output_copy(int fd, std::uint64_t at, std::uint64_t n, int *read_error) {
  *read_error = 0;
  if (!flush()) output_failed();
  std::uint64_t done = 0;
  const bool spliced = unaligned(at);
  while (done < n) {
    off_t from = off_t(at + done);
    const ssize_t moved = copy_in_kernel(fd, &from, n - done, spliced);
    if (moved == 0) break;
    if (moved > 0) {
      done += std::uint64_t(moved);
      continue;
    }
    // Read and written: a failure is then the file's or standard output's.
    ssize_t r;
    do r = pread(fd, piece, piece_of(n - done), off_t(at + done));
    while (r < 0 && io_again(fd, POLLIN));
    if (r <= 0) {
      if (r < 0) *read_error = errno;
      break;
    }
    if (!write_all(STDOUT_FILENO, piece, std::size_t(r))) output_failed();
    done += std::uint64_t(r);
  }
  return done;
}

void output_flush() {
  if (!flush()) output_failed();
}

void output_close() {
  if (!flush()) output_failed();
  // A descriptor closed from the start had nothing written to it.
  if (close(STDOUT_FILENO) != 0 && errno != EBADF) output_failed();
}

void complain(const char *format, ...) {
  va_list args;
  va_start(args, format);
  say(format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
}

namespace {

[[noreturn]] void end_run(int status, const char *format, va_list args) {
  input_settle();
  // The offsets found so far go out ahead of the message. Where they cannot,
  // the write message ends the run in place of this one, which would say the
  // offsets printed are all there are; that call finds nothing left to write.
  if (!flush()) output_failed();
  say(format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  std::_Exit(status);
}

}  // namespace

void die(const char *format, ...) {
  va_list args;
  va_start(args, format);
  end_run(255, format, args);
}

void fail(int status, const char *format, ...) {
  va_list args;
  va_start(args, format);
  end_run(status, format, args);
}
