#include "wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

volatile std::sig_atomic_t ended;

// A byte written here by waits_end makes poll(2) find a wait's end ready,
// also where the wait began after the last look at `ended`, when a signal
// no longer interrupts it. -1: no command ends waits from a handler.
int end_pipe[2] = {-1, -1};

}  // namespace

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

bool waits_end_prepare() {
  int ends[2];
  // The handler's write never waits.
  if (!private_pipe(ends) || fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) return false;
  end_pipe[0] = ends[0];
  end_pipe[1] = ends[1];
  return true;
}

void waits_end() {
  ended = 1;
  const int saved = errno;
  const char byte = 0;
  if (end_pipe[1] >= 0) (void)!write(end_pipe[1], &byte, 1);
  errno = saved;
}

bool io_again(int fd, short events) {
  if (ended) {
    errno = EINTR;
    return false;
  }
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  // The flags are read at the failure, not before: the descriptor is shared
  // with other processes, which may change them, and they stay as they are.
  const int not_ready = errno;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) {
    errno = not_ready;
    return false;
  }
  return wait_ready(fd, events);
}

bool io_again_unblocked(int fd, short events) {
  return errno == EAGAIN ? wait_ready(fd, events) : io_again(fd, events);
}

bool wait_ready(int fd, short events) {
  if (ended) {
    errno = EINTR;
    return false;
  }
  // The descriptor first: a wait that its readiness ends is not ended.
  pollfd p[2] = {{fd, events, 0}, {end_pipe[0], POLLIN, 0}};
  while (poll(p, 2, -1) < 0)
    if (errno != EINTR || ended) return false;
  if (p[0].revents == 0 && ended) {
    errno = EINTR;
    return false;
  }
  return true;
}

bool call_refused(int error) {
  return error == EINVAL || error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}
