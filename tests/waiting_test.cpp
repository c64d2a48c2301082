// Input that must be waited for: the offsets found go out before each wait,
// and a socket's own options (a peek offset, a low-water mark, timeouts)
// change nothing that plain reads of each ask would not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "flv.hpp"
#include "run.hpp"

namespace {

// Up to the first body byte of the keyframe at 48, which then is found.
const std::size_t kFirstKeyframeCame = 48 + 11 + 1;

const std::string kTimeout =
    "Fatal: Cannot read standard input: Resource temporarily unavailable\n";

void set_option(int fd, int name, int value) {
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, name, &value, sizeof value), 0) << name;
}

void set_timeout(int fd, int name, int milliseconds) {
  const timeval limit = {0, milliseconds * 1000};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, name, &limit, sizeof limit), 0) << name;
}

// Waits until fd holds n bytes, for 10 s at most; false if it never did.
bool wait_until_queued(int fd, std::size_t n) {
  int queued = 0;
  for (int i = 0; i < 10000 && ioctl(fd, FIONREAD, &queued) == 0; ++i) {
    if (std::size_t(queued) >= n) return std::size_t(queued) == n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A run on a socket of the given kind that holds `sent` before the run,
// whose peer then sends nothing more and does not end; `set` sets options
// on flvkeys's end. ended: whether flvkeys ended within 30 s (if not, it is
// killed); left: how many bytes it left.
struct Stalled {
  Outcome o;
  bool ended = false;
  int left = -1;
};

Stalled run_stalled(Stdin how, const std::string &sent, const std::function<void(int fd)> &set) {
  int ends[2];
  stream_pair(how, ends);
  const int in = ends[0], peer = ends[1];
  set(in);
  write_all(peer, sent);
  EXPECT_TRUE(wait_until_queued(in, sent.size()));
  Stalled r;
  r.o = run("", Stdin::file, {.stdin_fd = in, .meanwhile = [&](pid_t pid, int) {
                                r.ended = wait_until_ended(pid);
                                if (!r.ended) kill(pid, SIGKILL);
                              }});
  EXPECT_EQ(ioctl(in, FIONREAD, &r.left), 0);
  close(in);
  close(peer);
  return r;
}

// The writer stops part way and holds the rest back until the line it
// waits for has come: the offset must reach standard output, a pipe, while
// the run waits for more. flvkeys stops right after the first keyframe's
// first body byte; flvkeys-past inside a body larger than one look, whose
// walked bytes that have yet to come are waited for.
struct Held {
  std::string name;
  Program program;
  std::string input;
  std::size_t sent;
  std::string first, rest;
  std::string err;
  int status;
  std::uint64_t taken;
};

void PrintTo(const Held &h, std::ostream *os) { *os << h.name; }

const std::string kLargeBody = flv_header() + flv_tag(9, 1000000, 0x17) + flv_tag(9, 5, 0x17);

const Held kHeld[] = {
    {"AfterTheFirstBodyByte", Program::flvkeys, kExample, kFirstKeyframeCame, "48\n", "158\n222\n",
     size_message(300000, 244 + 11), 255, kExampleTaken},
    {"InsideALargeBody", Program::past, kLargeBody, 13 + 11 + 100000, "13\n", "1000028\n", "", 0,
     kLargeBody.size()},
};

class OffsetsLeave : public testing::TestWithParam<Held> {};

TEST_P(OffsetsLeave, BeforeEachWait) {
  const Held &h = GetParam();
  for (Stdin how : {Stdin::pipe, Stdin::socket, Stdin::tcp}) {
    SCOPED_TRACE(mode_name(how));
    int shown[2];
    ASSERT_EQ(pipe2(shown, O_CLOEXEC), 0);
    bool waited = false;
    std::string first;
    const Outcome o = run(
        h.input, how, {.program = h.program, .stdout_fd = shown[1], .feed = [&](int fd, pid_t pid) {
                         write_all(fd, h.input.substr(0, h.sent));
                         waited = wait_until_waiting(pid, false);
                         first = read_until(shown[0], "\n");
                         write_all(fd, h.input.substr(h.sent));
                         return std::uint64_t(h.input.size());
                       }});
    close(shown[1]);
    // Until the rest has come, or the run has ended: then what came.
    const std::string rest = read_until(shown[0], h.rest);
    close(shown[0]);
    EXPECT_TRUE(waited);
    EXPECT_EQ(first, h.first);
    EXPECT_EQ(rest, h.rest);
    EXPECT_EQ(o.err, h.err);
    EXPECT_EQ(o.status, h.status);
    EXPECT_EQ(o.taken, h.taken);
  }
}

INSTANTIATE_TEST_SUITE_P(Waiting, OffsetsLeave, testing::ValuesIn(kHeld),
                         [](const testing::TestParamInfo<Held> &info) { return info.param.name; });

TEST(SocketOptions, PeekOffsetSetIsReadAsItStands) {
  // A parent that looked into the connection with a peek offset set: each
  // peek would start at that offset, which reads move back only by what
  // they take. The input is all there, more than one look holds.
  constexpr int kCount = 25000;
  const std::string input = many_keyframes(kCount);
  std::string want;
  for (int i = 0; i < kCount; ++i) want += std::to_string(13 + 16 * i) + "\n";
  for (Stdin how : {Stdin::socket, Stdin::tcp}) {
    SCOPED_TRACE(mode_name(how));
    int ends[2];
    stream_pair(how, ends);
    const int in = ends[0], peer = ends[1];
    // TCP has peek offsets only since Linux 6.9; before, none can be set,
    // and flvkeys can meet none.
    const int zero = 0;
    if (setsockopt(in, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero) != 0) {
      EXPECT_TRUE(how == Stdin::tcp && errno == EOPNOTSUPP) << "SO_PEEK_OFF: errno " << errno;
      close(in);
      close(peer);
      continue;
    }
    // Room for all of it, so that it can be written before the run.
    set_option(peer, SO_SNDBUFFORCE, 4 << 20);
    set_option(in, SO_RCVBUFFORCE, 4 << 20);
    std::thread sender([&] {
      write_all(peer, input);
      shutdown(peer, SHUT_WR);
    });
    ASSERT_TRUE(wait_until_queued(in, input.size()));
    const Outcome o = run("", Stdin::file, {.stdin_fd = in});
    sender.join();
    close(in);
    close(peer);
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
  }
}

TEST(SocketOptions, LowWaterMarkWaitsNoLongerThanEachAsk) {
  // Every ask is there before the run, though fewer bytes than the mark:
  // the example up to 4 bytes into the oversize tag's body. (On TCP a read
  // that has to sleep is woken only at the mark, a plain read's too: so the
  // bytes are there first.)
  for (Stdin how : {Stdin::socket, Stdin::tcp}) {
    SCOPED_TRACE(mode_name(how));
    const Stalled r = run_stalled(how, kExample.substr(0, kExampleTaken + 4),
                                  [](int fd) { set_option(fd, SO_RCVLOWAT, 4096); });
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.o.out, "48\n158\n222\n");
    EXPECT_EQ(r.o.err, size_message(300000, 244 + 11));
    EXPECT_EQ(r.o.status, 255);
    EXPECT_EQ(r.left, 4);
  }
}

TEST(SocketOptions, ReceiveTimeoutIsAReadError) {
  // The peer stalls inside the tag at 48, after its first body byte.
  for (Stdin how : {Stdin::socket, Stdin::tcp}) {
    SCOPED_TRACE(mode_name(how));
    const Stalled r = run_stalled(how, kExample.substr(0, kFirstKeyframeCame),
                                  [](int fd) { set_timeout(fd, SO_RCVTIMEO, 100); });
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.o.out, "48\n");
    EXPECT_EQ(r.o.err, kTimeout);
    EXPECT_EQ(r.o.status, 255);
    EXPECT_EQ(r.left, 0);
  }
}

TEST(SocketOptions, SendTimeoutIsAWriteError) {
  // Standard output is a socket whose peer never reads: more offsets than
  // it holds.
  int ends[2];
  stream_pair(Stdin::socket, ends);
  set_timeout(ends[0], SO_SNDTIMEO, 100);
  bool ended = false;
  const Outcome o = run(many_keyframes(100000), Stdin::file,
                        {.stdout_fd = ends[0], .meanwhile = [&](pid_t pid, int) {
                           ended = wait_until_ended(pid);
                           if (!ended) kill(pid, SIGKILL);
                         }});
  close(ends[0]);
  close(ends[1]);
  EXPECT_TRUE(ended);
  EXPECT_EQ(o.err, "Fatal: Cannot write standard output: Resource temporarily unavailable\n");
  EXPECT_EQ(o.status, 255);
}

TEST(NonBlocking, FullStandardErrorIsWaitedFor) {
  // Standard error is a non-blocking pipe, full before the run, whose
  // reader reads only once flvkeys waits for room: the message arrives.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  std::size_t filled = 0;
  for (ssize_t n; (n = write(ends[1], filler.data(), filler.size())) > 0;) filled += std::size_t(n);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, 0), 0);
  bool polled = false;
  std::string seen;
  const Outcome o =
      run(kExample, Stdin::file, {.stderr_fd = ends[1], .meanwhile = [&](pid_t pid, int) {
                                    close(ends[1]);
                                    polled = wait_until_waiting(pid, true);
                                    char buf[65536];
                                    for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;)
                                      seen.append(buf, std::size_t(n));
                                  }});
  close(ends[0]);
  EXPECT_TRUE(polled);
  EXPECT_EQ(o.out, "48\n158\n222\n");
  EXPECT_EQ(seen.substr(0, filled), std::string(filled, 'x'));
  EXPECT_EQ(seen.substr(filled), size_message(300000, 244 + 11));
  EXPECT_EQ(o.status, 255);
}

// The offsets found go out before a wait; where that write fails, the run
// ends there with the write message, without waiting for the rest of the
// input: settling the input at a stop never waits.
TEST(Waiting, WriteErrorBeforeAWaitEndsTheRunAtOnce) {
  // A keyframe at 13 whose body of 100,000 bytes has sent only 6.
  const std::string input = flv_header() + flv_tag(9, 100000, 0x17);
  constexpr std::size_t kSent = 13 + 11 + 6;
  for (Stdin how : {Stdin::pipe, Stdin::socket, Stdin::tcp}) {
    SCOPED_TRACE(mode_name(how));
    bool ended = false;
    const Outcome o = run(input, how, {.stdout_path = "/dev/full", .feed = [&](int fd, pid_t pid) {
                                         write_all(fd, input.substr(0, kSent));
                                         ended = wait_until_ended(pid);
                                         return std::uint64_t(kSent);
                                       }});
    EXPECT_TRUE(ended);
    EXPECT_EQ(o.err, "Fatal: Cannot write standard output: No space left on device\n");
    EXPECT_EQ(o.status, 255);
    // The body's bytes that came were walked, and are taken.
    EXPECT_EQ(o.taken, kSent);
  }
}

// The pieces of an FLV file, as an encoder writes them: the header, then
// each tag with its back-pointer.
std::vector<std::string> tag_by_tag(const std::string &flv) {
  std::vector<std::string> pieces = {flv.substr(0, 13)};
  for (std::size_t at = 13; at < flv.size();) {
    const std::size_t size = 15 + (std::size_t((unsigned char)flv[at + 1]) << 16) +
                             (std::size_t((unsigned char)flv[at + 2]) << 8) +
                             (unsigned char)flv[at + 3];
    pieces.push_back(flv.substr(at, size));
    at += size;
  }
  return pieces;
}

// A packet-mode pipe drops what a read leaves of a packet, so flvkeys makes
// none of its reads is shorter than what the pipe holds: the answer, and the
// bytes taken, are the same whether the writer sent the file at once or a
// tag at a time, each while flvkeys waited.
TEST(PacketPipe, SameAnswerWhateverTheWrites) {
  const std::string sample = read_file(data_path("h264_aac.flv"));
  // Video tags of 30,000 and 41,000 bytes by turns, a keyframe each fourth:
  // past each body the walk jumps, and a small look reads part of a packet.
  std::string large = flv_header(), large_keys;
  for (int i = 0; i < 12; ++i) {
    if (i % 4 == 0) large_keys += std::to_string(large.size()) + "\n";
    large += flv_tag(9, i % 2 == 0 ? 30000 : 41000, i % 4 == 0 ? 0x17 : 0x27);
  }
  struct {
    std::string input, out, err;
    int status;
    std::uint64_t taken;
  } const cases[] = {
      {sample, read_file(data_path("h264_aac.keys")), "", 0, sample.size()},
      {kExample, "48\n158\n222\n", size_message(300000, kExampleTaken), 255, kExampleTaken},
      {large, large_keys, "", 0, large.size()}};
  for (const auto &c : cases)
    for (const std::string feed : {"at once", "a tag at a time", "before the run"}) {
      SCOPED_TRACE(feed);
      const bool by_tag = feed == "a tag at a time";
      bool waited = true;
      Launch launch = {.prefill = feed == "before the run", .packet_pipe = true};
      if (by_tag)
        launch.feed = [&](int fd, pid_t pid) {
          std::uint64_t sent = 0;
          for (const std::string &piece : tag_by_tag(c.input)) {
            // Once the run stopped, nothing waits for the rest.
            waited = waited && (sent > c.taken || wait_until_waiting(pid, false));
            write_all(fd, piece);
            sent += piece.size();
          }
          return sent;
        };
      const Outcome o = run(c.input, Stdin::pipe, launch);
      EXPECT_TRUE(waited);
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, c.err);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.taken, c.taken);
    }
}

}  // namespace
