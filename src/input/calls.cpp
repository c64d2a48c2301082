// The calls the ways of reading share.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "../wait.hpp"
#include "way.hpp"

namespace {

// A descriptor of the run's own is never one of the standard three: where
// standard output or error was closed, a pipe or /dev/null opened then would
// take its number and receive what is written there.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

}  // namespace

std::size_t at_most(std::uint64_t n, std::size_t limit) {
  return n < limit ? std::size_t(n) : limit;
}

way_result read_fully(unsigned char *dst, std::size_t n, const off_t *at, int fd) {
  way_result got;
  while (got.bytes < n) {
    const std::size_t done = std::size_t(got.bytes);
    const ssize_t r =
        at ? pread(fd, dst + done, n - done, *at + off_t(done)) : read(fd, dst + done, n - done);
    if (r > 0) {
      got.bytes += std::uint64_t(r);
    } else if (r == 0 || !io_again(fd, POLLIN)) {
      if (r < 0) got.error = errno;
      break;
    }
  }
  return got;
}

ssize_t splice_once(int in, int out, std::size_t n) {
  ssize_t r;
  do r = splice(in, nullptr, out, nullptr, n, 0);
  while (r < 0 && io_again(in, POLLIN));
  return r;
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

int open_null_sink() {
  const int sink = above_standard(open("/dev/null", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (sink >= 0 && (fstat(sink, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != 1 ||
                    minor(st.st_rdev) != 3)) {
    close(sink);
    return -1;
  }
  return sink;
}
