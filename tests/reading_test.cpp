// How the input is taken: flvkeys looks ahead without moving the input's
// position and takes the walked bytes afterwards, on a regular file in a
// window of the largest ask. Tags across that window's edge, and files
// that end anywhere in their last tags, must give the same answer, and
// leave the same bytes for the next reader, as a pipe does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cases.hpp"
#include "flv.hpp"
#include "run.hpp"

namespace {

// The look-ahead covers a whole body, its back-pointer and the next header
// at once: 262,159 bytes from the first byte read.
constexpr int kWindow = 262144 + 4 + 11;

// A script tag pushes the next tag so that its TagType byte stands `shift`
// bytes after the first window's end (negative: before it).
std::string filler_before(int shift) {
  const int size = kWindow + shift - 13 - 15;
  return flv_header() + flv_tag(18, std::uint32_t(size));
}

TEST(Window, TagsAcrossTheEdgeOfTheLookAhead) {
  for (int shift = -16; shift <= 4; ++shift) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    const std::string head = filler_before(shift);
    const std::string keyframe = flv_tag(9, 40, 0x17);
    const std::string input = head + keyframe + flv_tag(9, 262144, 0x12) + keyframe;
    const std::string expected = std::to_string(head.size()) + "\n" +
                                 std::to_string(head.size() + 55) + "\n" +
                                 std::to_string(head.size() + 55 + 262159) + "\n";
    for (Stdin how : {Stdin::file, Stdin::pipe}) {
      const Outcome o = run(input, how);
      EXPECT_EQ(o.out, expected);
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.taken, input.size());
    }
  }
}

TEST(Window, OversizeHeaderAcrossTheEdgeLeavesTheBody) {
  for (int shift = -12; shift <= 2; ++shift) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    const std::string head = filler_before(shift);
    const std::string input = head + flv_tag(9, 262145, 0x17) + "rest";
    for (Stdin how : {Stdin::file, Stdin::pipe}) {
      const Outcome o = run(input, how);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.status, 255);
      EXPECT_EQ(o.taken, head.size() + 11);
    }
  }
}

TEST(Window, FileEndingAtEveryPointOfTheLastTags) {
  const std::string input = filler_before(-6) + flv_tag(9, 3, 0x17) + flv_tag(9, 3, 0x27);
  const std::string want = std::to_string(input.size() - 36) + "\n";
  for (std::size_t end = input.size() - 36; end <= input.size(); ++end) {
    const Outcome file = run(input.substr(0, end), Stdin::file);
    const Outcome pipe = run(input.substr(0, end), Stdin::pipe);
    EXPECT_EQ(file.out, end > input.size() - 36 + 11 ? want : "") << end;
    EXPECT_EQ(file.out, pipe.out) << end;
    EXPECT_EQ(file.taken, end);
    EXPECT_EQ(pipe.taken, end);
  }
}

TEST(Window, StartPastTheFileStart) {
  // Another reader took bytes first: offsets count from where flvkeys began,
  // and the rest is left for the next reader.
  const std::string input = worked_example() + flv_tag(9, 300000, 0x17) + "rest";
  // Past 4 GiB, the file's positions need 64 bits, also on 32-bit systems.
  for (std::uint64_t skipped : {1ull, 7ull, 4096ull, 262159ull, 5ull << 30}) {
    const Outcome o = run(input, Stdin::file, {.skipped = skipped});
    EXPECT_EQ(o.out, "48\n158\n222\n");
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.taken, 244u + 11);
  }
}

TEST(Window, PseudoFileHoldingMoreThanItsSize) {
  // A file under /proc says it holds nothing, and holds bytes all the same:
  // here the environment of a process that waits, whose strings, each ended
  // by a zero byte, are the input. The walked bytes are taken over whatever
  // the size says, and the stop leaves the input at the oversize body.
  const std::string input =
      worked_example() + char(8) + be(300000, 3) + be(0, 4) + be(0, 3) + "rest";
  std::vector<std::string> strings(1);
  for (char c : input)
    if (c == '\0')
      strings.emplace_back();
    else
      strings.back().push_back(c);
  std::vector<char *> env;
  for (std::string &s : strings) env.push_back(s.data());
  env.push_back(nullptr);
  char sleep[] = "sleep", seconds[] = "30";
  char *argv[] = {sleep, seconds, nullptr};
  // The child's end closes at its exec, once its environment is in place.
  int started[2];
  ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(started[0]);
    execve("/bin/sleep", argv, env.data());
    _exit(127);
  }
  close(started[1]);
  char byte;
  ASSERT_EQ(read(started[0], &byte, 1), 0);
  close(started[0]);
  const int in = open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/environ"), input + '\0');
  const Outcome o = run("", Stdin::file, {.stdin_fd = in});
  EXPECT_EQ(o.out, "48\n158\n222\n");
  EXPECT_EQ(o.err, size_message(300000, 244 + 11));
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(lseek(in, 0, SEEK_CUR), 244 + 11);
  close(in);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// flvkeys-past walks over bodies of any size: the walked bytes one look
// cannot hold are taken, exactly, on every way.
class Past : public testing::TestWithParam<std::tuple<PastCase, Stdin>> {};

TEST_P(Past, TakesTheBytesWalkedOverBodiesOfAnySize) {
  const Case c = past_case(std::get<0>(GetParam()));
  expect_shown(c, run(c.input, std::get<1>(GetParam()), {.program = Program::past}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Past,
                         testing::Combine(testing::ValuesIn(kPastCases),
                                          testing::ValuesIn(kEveryWay)),
                         past_and_way);

}  // namespace
