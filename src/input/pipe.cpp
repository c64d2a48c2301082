// A pipe or FIFO: tee(2) into a private pipe to look, read out of it; the
// walked bytes spliced (splice(2)) into the null sink, uncopied; an ask the
// look did not find spliced through the private pipe, so that a packet-mode
// pipe (written with O_DIRECT, which its reader cannot see) loses no part
// of a packet: a read shorter than a packet drops the rest of it, a splice
// moves just the bytes asked for. Where the walk went kLargeJump bytes or
// more past the last look, over a large body, the bytes up to the ask are
// taken before the look, uncopied, and the look reads a page of what it
// saw and drops the rest into the null sink: the next body is not copied
// either. A pipe that a look found empty, its writer still there, is
// waited for in poll(2) and looked into again, so that a live writer's next
// write is seen in one look; an ask is waited for in poll(2) too.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "../wait.hpp"
#include "way.hpp"

namespace {

constexpr std::uint64_t kLargeJump = 16384;

struct {
  int copy[2];          // a private pipe: the look's copy of what standard
                        // input holds, emptied after each call
  int sink = -1;        // the null sink, or -1: walked bytes go through copy
  bool splice_refused;  // asks and walked bytes are read
  bool small_look;      // the next look is small: the walk jumped
} pipe_way;

// Moves up to n bytes of standard input through the private pipe into dst,
// waiting for them: fewer only where the input ended or a call failed;
// refused, with nothing moved, where the splice is refused. The splice
// never waits: poll(2) does, which a stop ends (waits_end) however close
// before the wait it came.
way_result splice_through(unsigned char *dst, std::size_t n) {
  way_result got;
  while (got.bytes < n && got.error == 0) {
    const ssize_t r = splice(STDIN_FILENO, nullptr, pipe_way.copy[1], nullptr,
                             n - std::size_t(got.bytes), SPLICE_F_NONBLOCK);
    if (r > 0) {
      const way_result out = read_fully(dst + got.bytes, std::size_t(r), nullptr, pipe_way.copy[0]);
      got.bytes += out.bytes;
      got.error = out.error;
    } else if (r == 0) {
      break;
    } else if (call_refused(errno) && got.bytes == 0) {
      got.refused = true;
      break;
    } else if (!io_again_unblocked(STDIN_FILENO, POLLIN)) {
      got.error = errno;
    }
  }
  return got;
}

// Empties the private copy into the null sink: false where that fails.
// The copy may hold fewer bytes than the look saw: on a packet-mode pipe a
// read shorter than a packet dropped the rest of it from the copy, so the
// copy is drained until it is empty, not by a count.
bool drained() {
  for (;;) {
    const ssize_t d =
        splice(pipe_way.copy[0], nullptr, pipe_way.sink, nullptr, kWindowSize, SPLICE_F_NONBLOCK);
    if (d < 0 && errno == EINTR) continue;
    if (d <= 0) return d == 0 || errno == EAGAIN;
  }
}

}  // namespace

bool pipe_open() {
  if (!private_pipe(pipe_way.copy)) return false;
  // As large as standard input's pipe, up to the window, so that one look
  // can see all it holds.
  const int holds = fcntl(STDIN_FILENO, F_GETPIPE_SZ);
  if (holds > 0)
    fcntl(pipe_way.copy[1], F_SETPIPE_SZ, holds < int(kWindowSize) ? holds : int(kWindowSize));
  pipe_way.sink = open_null_sink();
  return true;
}

bool pipe_takes_jump(std::uint64_t ask_at, std::uint64_t window_end) {
  pipe_way.small_look = pipe_way.sink >= 0 && ask_at >= window_end + kLargeJump;
  return pipe_way.small_look;
}

bool pipe_holds(std::uint64_t n) {
  int held = 0;
  return ioctl(STDIN_FILENO, FIONREAD, &held) == 0 && std::uint64_t(held) >= n;
}

bool pipe_wait() { return wait_ready(STDIN_FILENO, POLLIN); }

way_result pipe_look(unsigned char *dst, std::size_t n) {
  way_result seen;
  ssize_t r;
  do r = tee(STDIN_FILENO, pipe_way.copy[1], kWindowSize, SPLICE_F_NONBLOCK);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    // Nothing there yet, but a writer is (none at all and nothing held is
    // the input's end, which the tee finds as 0): the pipe is waited for.
    // Where the pipe cannot be looked into, every ask is read from now on;
    // any other failure is the input's.
    if (call_refused(errno))
      seen.refused = true;
    else if (errno == EAGAIN)
      seen.not_yet = true;
    else
      seen.error = errno;
    return seen;
  }
  // A small look reads a page, and drops the rest of the copy into the
  // null sink.
  const std::size_t size = std::size_t(r);
  const bool small = pipe_way.small_look && pipe_way.sink >= 0 && n <= kSmallLook;
  const std::size_t wanted = small && size > kSmallLook ? kSmallLook : size;
  seen.bytes = read_fully(dst, wanted, nullptr, pipe_way.copy[0]).bytes;
  // Out of step with standard input: looked into no more. The bytes are
  // still there, to be read.
  seen.refused = seen.bytes < wanted || (wanted < size && !drained());
  return seen;
}

// An ask the look did not find: spliced, or read where that is refused.
way_result pipe_ask(unsigned char *dst, std::size_t n) {
  if (!pipe_way.splice_refused) {
    const way_result got = splice_through(dst, n);
    if (!got.refused) return got;
    pipe_way.splice_refused = true;
  }
  return read_fully(dst, n);
}

// The walked bytes go into the null sink, or else through the private
// pipe; a splice waits for those not yet there, as a read would.
way_result pipe_take(unsigned char *scratch, std::uint64_t n) {
  const std::size_t asked = at_most(n, kWindowSize);
  if (pipe_way.sink >= 0) {
    const ssize_t r = splice_once(STDIN_FILENO, pipe_way.sink, asked);
    // Refused: the bytes go another way. Any other failure is the input's.
    if (r >= 0 || !call_refused(errno)) {
      way_result took;
      if (r >= 0) took.bytes = std::uint64_t(r);
      if (r < 0) took.error = errno;
      return took;
    }
    close(pipe_way.sink);
    pipe_way.sink = -1;
  }
  way_result got = pipe_ask(scratch, asked);
  got.gone = got.bytes < asked;
  return got;
}
