// flvkeys as a user sees it: standard output, standard error, exit status
// and the bytes it took, with standard input on a regular file and a pipe.
#include <gtest/gtest.h>

#include <string>

#include "flv.hpp"
#include "run.hpp"

namespace {

const std::string kSizeMessage =
    "Fatal: Cannot handle frame size bigger than 262144 (size found is ";
const std::string kVersionMessage = "Fatal: I don't support FLV version other than 1\n";

std::string size_message(std::uint64_t size, std::uint64_t offset) {
  return kSizeMessage + std::to_string(size) + ") [offset " + std::to_string(offset) + "]\n";
}

std::string signature_message(const std::string &shown) {
  return "Fatal: FLV file not starting with FLV '" + shown + "'\n";
}

constexpr std::int64_t kAll = -1;

struct Case {
  const char *name;
  std::string input;
  std::string out;
  std::string err = "";
  int status = 0;
  std::int64_t taken = kAll;  // bytes the run must take: all, or this many
};

std::string cut(const std::string &s, std::size_t n) { return s.substr(0, n); }

const std::string kBigKeyframe = flv_tag(9, 262144, 0x17);

const Case kCases[] = {
    {"WorkedExample", worked_example(), "48\n158\n222\n"},
    {"OversizeAudioTagStopsAtItsBody", worked_example(262145), "48\n", size_message(262145, 104),
     255, 104},
    {"CutInsideKeyframeBodyStillReportsIt", cut(worked_example(), 48 + 11 + 10), "48\n"},
    {"CutInsideBackPointer", cut(worked_example(), 93 + 11 + 10 + 2), "48\n"},
    {"CutAfterWholeTag", cut(worked_example(), 118), "48\n"},
    {"CutAfterTagType", cut(worked_example(), 119), "48\n"},
    {"CutInsideFileHeader", cut(worked_example(), 9), ""},
    {"HeaderAlone", flv_header(), ""},
    {"EmptyInput", "", "", signature_message(""), 255, 0},
    {"TwoBytes", "FL", "", signature_message("FL"), 255, 2},
    {"WrongSignature", "FLX" + worked_example().substr(3), "", signature_message("FLX"), 255, 3},
    {"ZeroInSignature", std::string("F\0V", 3) + worked_example().substr(3), "",
     signature_message("F"), 255, 3},
    {"NewlineInSignatureIsEchoed", "F\nV\x01", "", signature_message("F\nV"), 255, 3},
    {"SignatureOnly", "FLV", "", kVersionMessage, 255, 3},
    {"VersionTwo", flv_header(2) + flv_tag(9, 5, 0x17), "", kVersionMessage, 255, 4},
    {"DataOffsetIgnored", flv_header(1, 100) + flv_tag(9, 5, 0x17), "13\n"},
    {"KeyframeOfLargestBody", flv_header() + kBigKeyframe + flv_tag(9, 3, 0x27) + kBigKeyframe,
     "13\n" + std::to_string(13 + 262159 + 18) + "\n"},
    {"BodyOneOverLimit", flv_header() + flv_tag(9, 262145, 0x17), "", size_message(262145, 24), 255,
     24},
    {"LargestDataSizeIsFatal",
     flv_header() + flv_tag(8, 5) + "\x08\xFF\xFF\xFF" + std::string(40, 'z'), "",
     size_message(16777215, 33 + 11), 255, 33 + 11},
    {"OversizeScriptTagIsFatal", flv_header() + flv_tag(9, 4, 0x17) + flv_tag(18, 300000), "13\n",
     size_message(300000, 32 + 11), 255, 32 + 11},
    {"OnlyVideoTagsAreKeyframes",
     flv_header() + flv_tag(8, 4, 0x17) + flv_tag(18, 4, 0x17) + flv_tag(0x19, 4, 0x17) +
         flv_tag(0x89, 4, 0x17) + flv_tag(9, 4, 0x17),
     "89\n"},
    {"FrameTypeDecides",
     flv_header() + flv_tag(9, 1, 0x10) + flv_tag(9, 1, 0x2F) + flv_tag(9, 1, 0x00) +
         flv_tag(9, 1, 0x1F) + flv_tag(9, 1, 0x37) + flv_tag(9, 1, 0xF7),
     "13\n61\n"},
    {"EmptyVideoBodyIsNoKeyframe",
     flv_header() + flv_tag(9, 0, 0, 0x17171717) + flv_tag(9, 0, 0, 0x10000000), ""},
    {"BackPointersAreNotConsulted",
     flv_header() + flv_tag(9, 5, 0x17, 0) + flv_tag(9, 5, 0x17, 0xFFFFFFFF) +
         flv_tag(9, 5, 0x17, 3),
     "13\n33\n53\n"},
    {"KeyframeWithOnlyFirstBodyByte", flv_header() + cut(flv_tag(9, 100, 0x17), 12), "13\n"},
    {"KeyframeWithNoBodyByte", flv_header() + cut(flv_tag(9, 100, 0x17), 11), ""},
    // A cut DataSize reads its missing bytes as zero: fatal only where the
    // real size must be over the limit, never filled from an earlier tag.
    {"CutDataSizeSurelyTooLarge", flv_header() + "\x09\x05", "", size_message(0x050000, 24), 255},
    {"CutDataSizeMaybeFits", flv_header() + "\x09\x04", ""},
    {"CutDataSizeIgnoresEarlierTag", flv_header() + flv_tag(8, 0xFFFF) + "\x09\x04\x00", ""},
    {"CutDataSizeAfterKeyframe", flv_header() + flv_tag(9, 2, 0x17) + "\x09\x04\x01", "13\n",
     size_message(0x040100, 30 + 11), 255},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Scan : public testing::TestWithParam<std::tuple<Case, Stdin>> {};

TEST_P(Scan, ObservablesMatch) {
  const auto &[c, how] = GetParam();
  const Outcome o = run(c.input, how);
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.taken, c.taken == kAll ? c.input.size() : std::uint64_t(c.taken));
}

std::string mode_name(Stdin how) { return how == Stdin::file ? "File" : "Pipe"; }

INSTANTIATE_TEST_SUITE_P(Cases, Scan,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Stdin::file, Stdin::pipe)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  mode_name(std::get<1>(info.param));
                         });

// Files made by real encoders, with offsets checked against flvmeta.
class Encoded : public testing::TestWithParam<std::tuple<const char *, Stdin>> {};

TEST_P(Encoded, OffsetsMatchIndependentDump) {
  const auto &[name, how] = GetParam();
  const std::string flv = read_file(data_path(std::string(name) + ".flv"));
  const Outcome o = run(flv, how);
  EXPECT_EQ(o.out, read_file(data_path(std::string(name) + ".keys")));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.taken, flv.size());
}

INSTANTIATE_TEST_SUITE_P(Samples, Encoded,
                         testing::Combine(testing::Values("h264_aac", "h263_mp3"),
                                          testing::Values(Stdin::file, Stdin::pipe)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param)) +
                                  mode_name(std::get<1>(info.param));
                         });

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

TEST(Run, WriteErrorAfterFatalStopAddsNothing) {
  const Outcome o = run(flv_header() + flv_tag(9, 1, 0x17) + flv_tag(8, 300000), Stdin::pipe,
                        {.stdout_path = "/dev/full"});
  EXPECT_EQ(o.err, size_message(300000, 13 + 16 + 11));
  EXPECT_EQ(o.status, 255);
}

}  // namespace
