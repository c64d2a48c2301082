// flvkeys as a user sees it: standard output, standard error, exit status
// and the bytes it took, with standard input on a regular file, a pipe, a
// Unix stream socket and a TCP connection.
#include <gtest/gtest.h>

#include <string>

#include "cases.hpp"
#include "flv.hpp"
#include "run.hpp"

namespace {

class Scan : public testing::TestWithParam<std::tuple<Case, Stdin>> {};

TEST_P(Scan, ObservablesMatch) {
  const auto &[c, how] = GetParam();
  const Outcome o = run(c.input, how);
  expect_shown(c, o);
}

INSTANTIATE_TEST_SUITE_P(Cases, Scan,
                         testing::Combine(testing::ValuesIn(kCases), testing::ValuesIn(kEveryWay)),
                         case_and_way);

// Files made by real encoders, with offsets checked against flvmeta or
// node-av (tests/data/make-fixtures.sh).
class Encoded : public testing::TestWithParam<std::tuple<std::string, Stdin>> {};

TEST_P(Encoded, OffsetsMatchIndependentDump) {
  const auto &[name, how] = GetParam();
  const std::string flv = read_file(data_path(name + ".flv"));
  const Outcome o = run(flv, how);
  EXPECT_EQ(o.out, read_file(data_path(name + ".keys")));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.taken, flv.size());
}

INSTANTIATE_TEST_SUITE_P(
    Samples, Encoded,
    testing::Combine(testing::Values("h264_aac", "h263_mp3", "h264_late", "hevc_aac", "av1",
                                     "vp9_mp3", "codecid12"),
                     testing::Values(Stdin::file, Stdin::pipe, Stdin::socket)),
    [](const auto &info) { return std::get<0>(info.param) + mode_name(std::get<1>(info.param)); });

// Any argument at all: the usage text, and standard input left alone.
class Arguments : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Arguments, PrintUsageAndTakeNothing) {
  for (Stdin how : {Stdin::file, Stdin::pipe}) {
    const Outcome o = run(worked_example(), how, {.args = GetParam()});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Usage : " + flvkeys_path() +
                         " \n  Spits out (stdout) the stdin-passed flv file keyframe offsets.\n");
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.taken, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Any, Arguments,
                         testing::Values(std::vector<std::string>{"-h"},
                                         std::vector<std::string>{""},
                                         std::vector<std::string>{"-", "file.flv"}));

TEST(Run, EmptyArgumentVectorScansNormally) {
  const Outcome o = run(worked_example(), Stdin::file, {.no_argv = true});
  EXPECT_EQ(o.out, "48\n158\n222\n");
  EXPECT_EQ(o.status, 0);
}

TEST(Run, OffsetsCountFromWhereTheRunBegan) {
  const std::string input = worked_example(262145) + "rest";
  const Outcome o = run(input, Stdin::file, {.skipped = 7});
  EXPECT_EQ(o.out, "48\n");
  EXPECT_EQ(o.err, size_message(262145, 104));
  EXPECT_EQ(o.taken, 104u);
}

TEST(Run, ReadErrorStopsWithMessage) {
  const Outcome o = run("", Stdin::file, {.stdin_path = "/"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Fatal: Cannot read standard input: Is a directory\n");
  EXPECT_EQ(o.status, 255);
}

TEST(Run, WriteErrorStopsWithMessage) {
  // A few offsets fail at the final flush, many fail in the walk.
  for (int count : {3, 5000}) {
    for (Stdin how : {Stdin::file, Stdin::pipe}) {
      const Outcome o = run(many_keyframes(count), how, {.stdout_path = "/dev/full"});
      EXPECT_EQ(o.err, "Fatal: Cannot write standard output: No space left on device\n");
      EXPECT_EQ(o.status, 255);
    }
  }
}

// Standard output not open at all (`>&-`): a run with nothing to write
// ends normally; one with offsets to write meets the write error, here at
// the size stop, with the input all there before the run.
TEST(Run, StandardOutputClosed) {
  const std::string none = flv_header() + flv_tag(9, 5, 0x27) + flv_tag(8, 5);
  const std::string bad = "Fatal: Cannot write standard output: Bad file descriptor\n";
  // More offsets than a block, 8 KiB where standard output cannot be asked
  // for its own: its write fails in the walk, at 23,661's, where the input
  // is left; nothing of the run's own stands at number 1.
  const std::string many = many_keyframes(2000) + flv_tag(8, 300000).substr(0, 20);
  for (auto [input, err, status, taken] : {std::tuple{none, std::string(), 0, none.size()},
                                           {kExample, bad, 255, std::size_t(kExampleTaken)},
                                           {many, bad, 255, std::size_t(23661 + 12)}}) {
    for (Stdin how : kEveryWay) {
      SCOPED_TRACE(mode_name(how) + " " + std::to_string(status));
      const Outcome o = run(input, how, {.stdout_closed = true, .prefill = true});
      EXPECT_EQ(o.err, err);
      EXPECT_EQ(o.status, status);
      EXPECT_EQ(o.taken, taken);
    }
  }
}

}  // namespace
