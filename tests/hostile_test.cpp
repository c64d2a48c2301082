// Enormous and awkward input: streams past 4 GiB, the largest bodies in a
// row, writers that dawdle or are stopped, readers and peers that go away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cases.hpp"
#include "flv.hpp"
#include "run.hpp"

namespace {

using std::chrono::milliseconds;

TEST(Enormous, OffsetsPastFourGibibytesThroughAPipe) {
  // 70,000 tags of 65,536 bytes, made as they are written: every 1,024th is
  // a keyframe, and the last five of those lie past 4 GiB.
  constexpr std::uint64_t kTags = 70000, kTagSize = 65536 + 15;
  const std::string audio = flv_tag(8, 65536, 0x17), keyframe = flv_tag(9, 65536, 0x17);
  std::string want;
  int past_4g = 0;
  for (std::uint64_t i = 0; i < kTags; i += 1024) {
    const std::uint64_t offset = 13 + i * kTagSize;
    want += std::to_string(offset) + "\n";
    past_4g += offset > (std::uint64_t{1} << 32);
  }
  ASSERT_EQ(past_4g, 5);

  const Outcome o = run("", Stdin::pipe, {.feed = [&](int fd, pid_t) {
                          write_all(fd, flv_header());
                          for (std::uint64_t i = 0; i < kTags; ++i)
                            write_all(fd, i % 1024 == 0 ? keyframe : audio);
                          return 13 + kTags * kTagSize;
                        }});
  EXPECT_EQ(o.out, want);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.taken, 13 + kTags * kTagSize);
}

TEST(Enormous, RegularFileLargerThanTwoGibibytes) {
  // Positions in a file past 2 GiB need 64 bits, on 32-bit systems too.
  // The file is sparse: headers of the largest bodies, whose bodies are
  // holes, then two keyframes.
  char name[] = "/tmp/flvkeys-large-XXXXXX";
  const int fd = mkostemp(name, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  unlink(name);
  constexpr std::uint64_t kTags = 8200, kTagSize = 262144 + 15;
  const std::string header = flv_tag(18, 262144).substr(0, 11);
  ASSERT_EQ(pwrite(fd, flv_header().data(), 13, 0), 13);
  for (std::uint64_t i = 0; i < kTags; ++i)
    ASSERT_EQ(pwrite(fd, header.data(), 11, off_t(13 + i * kTagSize)), 11);
  const std::uint64_t at = 13 + kTags * kTagSize;
  ASSERT_GT(at, std::uint64_t{1} << 31);
  const std::string tail = flv_tag(9, 5, 0x17) + flv_tag(9, 5, 0x93);
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(at)), ssize_t(tail.size()));
  const Outcome o = run("", Stdin::file, {.stdin_fd = fd});
  EXPECT_EQ(o.out, std::to_string(at) + "\n" + std::to_string(at + 20) + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(std::uint64_t(lseek(fd, 0, SEEK_CUR)), at + tail.size());
  close(fd);
}

TEST(Enormous, KilledPastSixtyFourMebibytesLeavesTheFileWithinThem) {
  // A run killed by SIGPIPE settles nothing: the file's position is where
  // the walk last took its walked bytes, at most 64 MiB and a window
  // behind it. The file is sparse: headers of the largest bodies, whose
  // bodies are holes, past 64 MiB, then keyframes enough to fill a block of
  // offsets, whose write meets the signal.
  char name[] = "/tmp/flvkeys-killed-XXXXXX";
  const int fd = mkostemp(name, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  unlink(name);
  constexpr std::uint64_t kTags = 260, kTagSize = 262144 + 15;
  constexpr std::uint64_t kBehind = (std::uint64_t{64} << 20) + kTagSize;
  const std::string header = flv_tag(8, 262144).substr(0, 11);
  ASSERT_EQ(pwrite(fd, flv_header().data(), 13, 0), 13);
  for (std::uint64_t i = 0; i < kTags; ++i)
    ASSERT_EQ(pwrite(fd, header.data(), 11, off_t(13 + i * kTagSize)), 11);
  const std::uint64_t at = 13 + kTags * kTagSize;
  const std::string tail = many_keyframes(1000).substr(13);
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(at)), ssize_t(tail.size()));
  ASSERT_GT(at, kBehind);
  const Outcome o = run("", Stdin::file, {.stdout_reader_gone = true, .stdin_fd = fd});
  EXPECT_EQ(o.signal, SIGPIPE);
  const auto position = std::uint64_t(lseek(fd, 0, SEEK_CUR));
  EXPECT_GE(position, at - kBehind);
  EXPECT_LE(position, at + tail.size());
  close(fd);
}

TEST(Enormous, LargestBodiesInARow) {
  std::string input = flv_header(), want;
  for (int i = 0; i < 40; ++i) {
    want += std::to_string(input.size()) + "\n";
    input += flv_tag(9, 262144, 0x17);
  }
  input += flv_tag(9, 262145, 0x17) + "rest";
  // More than a pipe or a socket holds at once: each body is read whole.
  for (Stdin how : {Stdin::file, Stdin::pipe, Stdin::socket}) {
    const Outcome o = run(input, how);
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.taken, 13 + 40 * 262159u + 11);
  }
}

// Writes the input up to `ends[i]` in pieces, each only once flvkeys waits
// for it, then, once flvkeys has ended (it must: it has every byte of its
// last ask), the rest. False if it did not wait, or did not end.
bool feed_in_pieces(int fd, pid_t pid, const std::vector<std::size_t> &ends) {
  bool waited = true;
  std::size_t at = 0;
  for (std::size_t end : ends) {
    waited = waited && wait_until_waiting(pid, false);
    write_all(fd, kExample.substr(at, end - at));
    at = end;
  }
  const bool ended = wait_until_ended(pid);
  write_all(fd, kExample.substr(at));
  return waited && ended;
}

TEST(Awkward, WritersThatWaitForTheReader) {
  // One byte at a time, and pieces that end inside tags: a look ahead sees
  // part of an ask and must wait for the rest, and never for more than the
  // ask, which ends at the oversize tag's header.
  std::vector<std::size_t> bytes;
  for (std::size_t end = 1; end <= kExampleTaken; ++end) bytes.push_back(end);
  std::vector<std::size_t> pieces = {2, 30, 60, 100, 125, 170, 230, 250, kExampleTaken};
  for (Stdin how : {Stdin::pipe, Stdin::socket, Stdin::tcp})
    for (const std::vector<std::size_t> *ends : {&bytes, &pieces}) {
      SCOPED_TRACE(mode_name(how) + (ends == &bytes ? ", bytes" : ", pieces"));
      bool fed = false;
      const Outcome o = run(kExample, how, {.feed = [&](int fd, pid_t pid) {
                              fed = feed_in_pieces(fd, pid, *ends);
                              return std::uint64_t(kExample.size());
                            }});
      EXPECT_TRUE(fed);
      EXPECT_EQ(o.out, "48\n158\n222\n");
      EXPECT_EQ(o.status, 255);
      EXPECT_EQ(o.taken, kExampleTaken);
    }
}

// Standard input or output left non-blocking by a parent: the run waits
// for them, never spins and never fails. Each piece is written only once
// flvkeys waits in poll(2) for it, so every piece meets an empty input.
TEST(NonBlocking, InputIsWaitedFor) {
  for (Stdin how : {Stdin::pipe, Stdin::socket}) {
    SCOPED_TRACE(mode_name(how));
    bool polled = true;
    const Outcome o =
        run(kExample, how, {.nonblocking_stdin = true, .feed = [&](int fd, pid_t pid) {
                              // Past kExampleTaken flvkeys has stopped.
                              for (std::size_t at = 0; at < kExampleTaken; at += 37) {
                                polled = polled && wait_until_waiting(pid, true);
                                write_all(fd, kExample.substr(at, 37));
                              }
                              write_all(fd, kExample.substr((kExampleTaken + 36) / 37 * 37));
                              return std::uint64_t(kExample.size());
                            }});
    EXPECT_TRUE(polled);
    EXPECT_EQ(o.out, "48\n158\n222\n");
    EXPECT_EQ(o.err, size_message(300000, 244 + 11));
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.taken, kExampleTaken);
  }
}

// flvkeys-past on a non-blocking input that comes a piece at a time: the
// walked bytes of a body larger than one look are taken as they come.
TEST(NonBlocking, LargeBodyIsWaitedFor) {
  const std::string input = flv_header() + flv_tag(9, 1000000, 0x17) + flv_tag(9, 5, 0x17);
  constexpr std::size_t kPiece = 65536;
  for (Stdin how : {Stdin::pipe, Stdin::socket, Stdin::tcp}) {
    SCOPED_TRACE(mode_name(how));
    bool polled = true;
    const Outcome o =
        run(input, how,
            {.program = Program::past, .nonblocking_stdin = true, .feed = [&](int fd, pid_t pid) {
               for (std::size_t at = 0; at < input.size(); at += kPiece) {
                 polled = polled && wait_until_waiting(pid, true);
                 write_all(fd, input.substr(at, kPiece));
               }
               return std::uint64_t(input.size());
             }});
    EXPECT_TRUE(polled);
    EXPECT_EQ(o.out, "13\n1000028\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, input.size());
  }
}

TEST(NonBlocking, OutputIsWaitedFor) {
  // More offsets than the pipe holds; its reader reads only while flvkeys
  // waits for room.
  constexpr int kCount = 30000;
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  std::string seen;
  int waits = 0;
  const Outcome o = run(many_keyframes(kCount), Stdin::file,
                        {.stdout_fd = ends[1], .meanwhile = [&](pid_t pid, int) {
                           close(ends[1]);
                           char buf[65536];
                           for (;;) {
                             waits += wait_until_waiting(pid, true);
                             const ssize_t n = read(ends[0], buf, sizeof buf);
                             if (n <= 0) break;
                             seen.append(buf, std::size_t(n));
                           }
                         }});
  close(ends[0]);
  std::string want;
  for (int i = 0; i < kCount; ++i) want += std::to_string(13 + 16 * i) + "\n";
  EXPECT_GT(waits, 1);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
}

// Keyframes, then a tag too large, whose message comes before the flush.
std::string keyframes_then_oversize(int count) {
  return many_keyframes(count) + flv_tag(9, 300000) + "rest";
}

TEST(ReaderGone, DefaultSigpipeEndsTheRun) {
  // Many offsets meet the signal inside the walk; a few at the flush after
  // the size message.
  for (Stdin how : {Stdin::file, Stdin::pipe}) {
    EXPECT_EQ(run(keyframes_then_oversize(5000), how, {.stdout_reader_gone = true}).signal,
              SIGPIPE);
    const Outcome o = run(keyframes_then_oversize(3), how, {.stdout_reader_gone = true});
    // The offsets are flushed before the message, and that flush meets
    // the signal.
    EXPECT_EQ(o.signal, SIGPIPE);
    EXPECT_EQ(o.err, "");
  }
}

TEST(ReaderGone, MessageMeetingSigpipeLosesNoOffsets) {
  for (Stdin how : {Stdin::file, Stdin::pipe, Stdin::socket}) {
    const Outcome o = run(keyframes_then_oversize(3), how, {.stderr_reader_gone = true});
    EXPECT_EQ(o.signal, SIGPIPE);
    EXPECT_EQ(o.out, "13\n29\n45\n");
  }
}

TEST(ReaderGone, IgnoredSigpipeStopsWithWriteMessage) {
  // Few offsets fail at the flush before the size message, which the write
  // message replaces. Many fail inside the walk, at the first full buffer
  // of 4,096 bytes: the offset that no longer fits is 12,733's, so the walk
  // has taken that tag's header and its first body byte. The input is all
  // there before the run, so that nothing is written before a wait.
  const std::string broken = "Fatal: Cannot write standard output: Broken pipe\n";
  for (auto [count, message, taken] : {std::tuple{3, broken, std::uint64_t(13 + 16 * 3 + 11)},
                                       {5000, broken, std::uint64_t(12733 + 12)}}) {
    for (Stdin how : {Stdin::file, Stdin::pipe}) {
      SCOPED_TRACE(mode_name(how) + " " + std::to_string(count));
      const Outcome o = run(keyframes_then_oversize(count), how,
                            {.ignore_sigpipe = true, .stdout_reader_gone = true, .prefill = true});
      EXPECT_EQ(o.err, message);
      EXPECT_EQ(o.status, 255);
      EXPECT_EQ(o.taken, taken);
    }
  }
}

TEST(Output, ByLineOnATerminalAsSoonAsTheBodyCame) {
  // A keyframe whose body came is on the terminal before any more input
  // comes: the walk reports it before it asks for the back-pointer, and
  // standard output goes out by line on a terminal.
  int ends[2];
  terminal_pair(ends);
  const int master = ends[0], terminal = ends[1];
  const std::string input = many_keyframes(2);
  std::string shown;
  const std::size_t first_body = 13 + 11 + 1;
  const Outcome o = run(input, Stdin::pipe, {.stdout_fd = terminal, .feed = [&](int fd, pid_t) {
                                               write_all(fd, input.substr(0, first_body));
                                               shown = read_until(master, "\n");  // its first line
                                               write_all(fd, input.substr(first_body));
                                               return std::uint64_t(input.size());
                                             }});
  close(terminal);
  close(master);
  EXPECT_EQ(shown, "13\r\n");
  EXPECT_EQ(o.status, 0);
}

TEST(Output, TerminalThatHangsUpIsAWriteError) {
  // The terminal goes away once it has shown the first offset, while
  // flvkeys waits for more input: the next offset meets the hang-up, right
  // after its tag's first body byte.
  int ends[2];
  terminal_pair(ends);
  const int master = ends[0], terminal = ends[1];
  const std::string input = many_keyframes(3);
  const std::size_t first_body = 13 + 11 + 1;
  std::string shown;
  const Outcome o = run(input, Stdin::pipe, {.stdout_fd = terminal, .feed = [&](int fd, pid_t) {
                                               write_all(fd, input.substr(0, first_body));
                                               shown = read_until(master, "\n");
                                               close(master);
                                               write_all(fd, input.substr(first_body));
                                               return std::uint64_t(input.size());
                                             }});
  close(terminal);
  EXPECT_EQ(shown, "13\r\n");
  EXPECT_EQ(o.err, "Fatal: Cannot write standard output: Input/output error\n");
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.taken, 29u + 12);
}

// A Unix packet socket, sequenced or datagram: each read takes one
// packet, dropping what it does not ask for. Read exactly, an ask a read,
// as plain reads would: the example's asks one packet each, then two
// packets of the oversize tag's body, left for the next reader; or the
// whole file in one packet, of which the signature's read keeps three
// bytes, and the next packet gives the version byte. Each input ends with
// an empty packet, the end of a datagram socket.
TEST(Packets, ReadExactly) {
  std::vector<std::string> asks;
  const std::string example = worked_example() + flv_tag(8, 300000).substr(0, 11);
  std::vector<std::size_t> ends = {3, 4, 13 + 11};
  const std::size_t tags[] = {13, 48, 93, 118, 158, 178, 201, 222, 244};
  for (std::size_t i = 0; i + 1 < std::size(tags); ++i)
    ends.insert(ends.end(), {tags[i] + 12, tags[i + 1] + 11});
  for (std::size_t at = 0, i = 0; i < ends.size(); at = ends[i++])
    asks.push_back(example.substr(at, ends[i] - at));
  const std::vector<std::string> body = {"the body's first part", "and the rest"};
  std::vector<std::string> by_ask = asks;
  by_ask.insert(by_ask.end(), body.begin(), body.end());
  for (int type : {SOCK_SEQPACKET, SOCK_DGRAM}) {
    for (auto [packets, out, err, left] :
         {std::tuple{by_ask, std::string("48\n158\n222\n"), size_message(300000, 244 + 11), body},
          {std::vector<std::string>{worked_example(), "more"}, std::string(), kVersionMessage,
           std::vector<std::string>{}}}) {
      SCOPED_TRACE((type == SOCK_DGRAM ? "datagram, " : "sequenced, ") + err);
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair), 0);
      packets.push_back("");
      left.push_back("");
      for (const std::string &p : packets)
        ASSERT_EQ(send(pair[1], p.data(), p.size(), MSG_DONTWAIT), ssize_t(p.size()));
      const Outcome o = run("", Stdin::file, {.stdin_fd = pair[0]});
      std::vector<std::string> seen;
      char buf[65536];
      for (ssize_t n; (n = recv(pair[0], buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
        seen.emplace_back(buf, std::size_t(n));
      close(pair[0]);
      close(pair[1]);
      EXPECT_EQ(o.out, out);
      EXPECT_EQ(o.err, err);
      EXPECT_EQ(o.status, 255);
      EXPECT_EQ(seen, left);
    }
  }
}

TEST(ReadError, ConnectionReset) {
  // The peer sends the first bytes of the worked example, waits until they
  // have all been taken, then resets the connection. After 100 bytes the
  // reset meets the read of an ask in the middle, after the keyframe at 48
  // came; after 233, where an ask ends, it meets the look ahead, which must
  // keep the error it reports only once.
  for (auto [sent, out] : {std::pair{100, "48\n"}, {233, "48\n158\n"}}) {
    SCOPED_TRACE(sent);
    int ends[2];
    loopback(ends);
    const int client = ends[0], peer = ends[1];
    std::thread sender([&, sent = sent] {
      write_all(peer, worked_example().substr(0, std::size_t(sent)));
      int queued = 1;
      for (int i = 0; i < 30000 && queued > 0; ++i) {
        ASSERT_EQ(ioctl(client, FIONREAD, &queued), 0);
        std::this_thread::sleep_for(milliseconds(1));
      }
      const linger abort{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close(peer);
    });
    const Outcome o = run("", Stdin::file, {.stdin_fd = client});
    sender.join();
    close(client);
    EXPECT_EQ(o.out, out);
    EXPECT_EQ(o.err, "Fatal: Cannot read standard input: Connection reset by peer\n");
    EXPECT_EQ(o.status, 255);
  }
}

}  // namespace
