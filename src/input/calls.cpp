// The calls the ways of reading share.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "../wait.hpp"
#include "way.hpp"

// Retries reads and splices through io_again until bytes move, the input ends or a failure is
// final, and opens the sink where bytes are dropped.
std::size_t at_most(std::uint64_t n, std::size_t limit) {
  return n < limit ? std::size_t(n) : limit;
}

// Bytes got before a failure are returned along with its error; after 10 of 16 bytes, the next
// pass asks for 6 at *at + 10.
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
  // Waits on in alone, never on out.
  do r = splice(in, nullptr, out, nullptr, n, 0);
  while (r < 0 && io_again(in, POLLIN));
  return r;
}

int open_null_sink() {
  const int sink = above_standard(open("/dev/null", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  // Character device 1:3 is Linux's null device; anything else would keep the bytes or act on
  // them.
  if (sink >= 0 && (fstat(sink, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != 1 ||
                    minor(st.st_rdev) != 3)) {
    close(sink);
    return -1;
  }
  return sink;
}
