// The commands beside flvkeys as a user sees them: flvkeys-past,
// flvkeys-frames and flvkeys-times on standard input given every way and on
// FILE, checked for standard output, standard error, exit status and the
// bytes of standard input they took.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "cases.hpp"
#include "flv.hpp"
#include "run.hpp"

namespace {

const std::vector<Program> kCommands = {Program::past, Program::frames, Program::times};

// The name a command's own messages begin with.
std::string command_name(Program program) {
  const std::string path = program_path(program);
  return path.substr(path.rfind('/') + 1);
}

// A video tag with the given body and timestamp, its DataSize the body's
// size unless told, then a back-pointer of 11 + DataSize unless told.
std::string video(const std::string &body, std::uint32_t time = 0, std::int64_t size = -1,
                  std::int64_t back_pointer = -1) {
  const auto data_size = size < 0 ? std::uint32_t(body.size()) : std::uint32_t(size);
  const auto back = back_pointer < 0 ? 11 + data_size : std::uint32_t(back_pointer);
  return '\x09' + be(data_size, 3) + be(time & 0xFFFFFF, 3) + char(time >> 24) + be(0, 3) + body +
         be(back, 4);
}

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += char(b);
  return s;
}

// An FLV file built tag by tag, with what each command prints of it.
struct Built {
  std::string flv = flv_header();
  // Each keyframe tag's offset; each frame's "OFFSET TIME"; those of the
  // frames a decoder can start at, which --decodable prints.
  std::string past, times, starts;

  // A tag; key: a keyframe tag, which flvkeys-past prints; frame: one that
  // holds a frame, which flvkeys-frames and flvkeys-times print too; start:
  // one a decoder can start at (or whose bytes cannot tell).
  Built &add(const std::string &tag, bool key = false, bool frame = false, bool start = false) {
    const std::string at = std::to_string(flv.size());
    const auto time = std::uint32_t(std::uint8_t(tag[7])) << 24 |
                      std::uint32_t(std::uint8_t(tag[4])) << 16 |
                      std::uint32_t(std::uint8_t(tag[5])) << 8 | std::uint8_t(tag[6]);
    if (key) past += at + "\n";
    if (frame) times += at + " " + std::to_string(time) + "\n";
    if (start) starts += at + " " + std::to_string(time) + "\n";
    flv += tag;
    return *this;
  }
  Built &key(const std::string &tag) { return add(tag, true); }
  Built &frame(const std::string &tag) { return add(tag, true, true, true); }
  // A keyframe whose frame a decoder cannot start at.
  Built &stuck(const std::string &tag) { return add(tag, true, true); }
};

struct Row {
  const char *name;
  Built built;
  std::string err = "";
  int status = 0;
  std::int64_t taken = kAll;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// What a command prints of what a file built holds: flvkeys-frames the
// first word of each of flvkeys-times's lines.
std::string shown(Program program, const std::string &past, const std::string &times) {
  if (program == Program::past) return past;
  if (program == Program::times) return times;
  std::istringstream lines(times);
  std::string frames;
  for (std::string line; std::getline(lines, line);)
    frames += line.substr(0, line.find(' ')) + "\n";
  return frames;
}

const std::string kBig(300000, '\0');
const std::string kEnhancedFrame = bytes({0x91}) + "hvc1" + std::string(3, '\0') + "frame";

const Row kRows[] = {
    // H.264 and HEVC as CodecID 12 say in their second byte whether a
    // keyframe tag holds a frame; any other codec's keyframe is one.
    {"OriginalLayout", Built()
                           .add(flv_tag(18, 20))
                           .key(video(bytes({0x17, 0x00, 0, 0, 0}), 0))
                           .frame(video(bytes({0x17, 0x01, 0, 0, 0}) + "frame", 40))
                           .add(video(bytes({0x27, 0x01, 0, 0, 0}), 80))
                           .add(flv_tag(8, 7, 0x17))
                           .frame(video(bytes({0x12, 0x00}), 0x12345678))
                           .key(video(bytes({0x1C, 0x00, 0, 0, 0}), 120))
                           .stuck(video(bytes({0x1C, 0x01, 0, 0, 0}), 0xFFFFFFFF))
                           .frame(video(bytes({0x1F}), 160))
                           .key(video(bytes({0x17}), 200))
                           .key(video(bytes({0x17, 0x02, 0, 0, 0}), 240))},
    // The enhanced layout says so in its PacketType: CodedFrames and
    // CodedFramesX hold a frame. A Metadata packet marked KeyFrame is no
    // keyframe at all.
    {"EnhancedLayout", Built()
                           .key(video(bytes({0x90}) + "hvc1config", 0))
                           .frame(video(kEnhancedFrame, 33))
                           .stuck(video(bytes({0x93}) + "av01" + std::string(12, 'x'), 66))
                           .add(video(bytes({0xA1}) + "av01" + std::string(12, 'x'), 99))
                           .add(video(bytes({0x94}) + "hvc1" + std::string(12, 'x'), 99))
                           .key(video(bytes({0x92}) + "vp09", 132))
                           .key(video(bytes({0x95}) + "hvc1" + std::string(12, 'x'), 165))},
    // A Multitrack keyframe: the PacketType of its tracks is in the byte
    // after its own.
    {"MultitrackKeyframe", Built()
                               .frame(video(bytes({0x96, 0x01}) + "hvc1" + std::string(20, 'x')))
                               .key(video(bytes({0x96, 0x00}) + "hvc1" + std::string(20, 'x')))
                               .frame(video(bytes({0x96, 0x13}) + "av01" + std::string(20, 'x')))
                               .key(video(bytes({0x96})))},
    // ModEx headers longer than the 16 bytes a body is otherwise examined
    // for, their size in one byte or in the two after 255, one after
    // another and into a Multitrack one; the body's own size cuts one short.
    {"ModExHeaderLongerThanSixteen",
     Built()
         .frame(video(bytes({0x97, 19}) + std::string(20, 'm') + bytes({0x01}) + "hvc1"))
         .key(video(bytes({0x97, 19}) + std::string(20, 'm') + bytes({0x00}) + "hvc1"))
         .frame(video(bytes({0x97, 0xFF, 0x01, 0x2B}) + std::string(300, 'm') + bytes({0x03})))
         .frame(video(bytes({0x97, 0x00, 'm', 0x27, 0x01, 'm', 'm', 0x06, 0x01}) + "av01"))
         .key(video(bytes({0x97, 19}) + std::string(20, 'm')))},
    // A ModEx keyframe whose body ends with its ModEx data, after one whose
    // PacketType, CodedFrames, stood at the byte where its own would: it
    // has none, and holds no frame.
    {"ModExEndingAtItsData", Built()
                                 .frame(video(bytes({0x97, 0x02, 'm', 'm', 'm', 0x01}) + "hvc1"))
                                 .key(video(bytes({0x97, 0x02, 'm', 'm', 'm'})))},
    // The largest ModEx header: 65,536 bytes, then the PacketType.
    {"LargestModExHeader",
     Built().frame(video(bytes({0x97, 0xFF, 0xFF, 0xFF}) + std::string(65536, 'm') + "\x01", 7))},
    // Tags over flvkeys's limit, of each kind, walked over; a keyframe among
    // them holds a frame.
    {"TagsOverTheLimit", Built()
                             .add(flv_tag(8, 300000, 0x17))
                             .frame(video(bytes({0x17, 0x01}) + kBig, 1000))
                             .add(flv_tag(18, 1000000))
                             .key(video(bytes({0x17, 0x00}) + kBig, 2000))
                             .frame(video(kEnhancedFrame + kBig, 3000))
                             .stuck(video(bytes({0x17, 0x01, 0, 0, 0}), 4000))},
    // An empty video tag past the limit: its back-pointer, which would read
    // as a keyframe's first bytes, is not its body.
    {"EmptyVideoTagPastTheLimit", Built()
                                      .add(flv_tag(8, 300000))
                                      .add(video("", 0, -1, 0x17010000))
                                      .frame(video(bytes({0x17, 0x01, 0}), 5))},
    // A DataSize of 16,777,215, a keyframe's, whose body ends early.
    {"LargestDataSize",
     Built().frame(video(bytes({0x17, 0x01, 0, 0, 0}), 100, 16777215).substr(0, 11 + 5))},
    // A tag header cut short past the limit ends the walk there.
    {"HeaderCutShortPastTheLimit", Built()
                                       .add(flv_tag(9, 300000, 0x27))
                                       .frame(video(bytes({0x17, 0x01}), 9))
                                       .add(video(bytes({0x17, 0x01}), 9).substr(0, 5))},
    // With --decodable, the keyframes a decoder can start at, from the NAL
    // units or OBUs in a keyframe's first 1,024 bytes: an H.264 IDR slice
    // or a recovery point before its first slice, each unit's length in the
    // bytes the configuration says; no other slice; units past those bytes
    // (the flag stands); an AV1 key frame, no other. (A frame above of no
    // units at all, or of AV1 padding alone, holds no picture to start at.)
    {"StartRule",
     Built()
         .key(video(bytes({0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x0D, 0xFD, 0xE0, 0})))
         .frame(video(bytes({0x17, 1, 0, 0, 0, 0, 2, 0x09, 0xF0, 0, 4, 0x65, 0x88, 0x84, 0}), 40))
         .stuck(video(bytes({0x17, 1, 0, 0, 0, 0, 4, 0x41, 0x9A, 0x24, 0}), 80))
         .frame(video(
             bytes({0x17, 1, 0, 0, 0, 0, 5, 6, 6, 1, 0xC4, 0x80, 0, 4, 0x41, 0x9A, 0x24, 0}), 120))
         .frame(video(bytes({0x17, 1, 0, 0, 0, 0x07, 0xD0, 6, 5}) + std::string(1998, 'u') +
                          bytes({0, 4, 0x41, 0x9A, 0x24, 0}),
                      160))
         .stuck(video(bytes({0x91}) + "av01" + bytes({0x32, 2, 0x30, 0}), 200))
         .frame(video(bytes({0x91}) + "av01" + bytes({0x12, 0, 0x32, 2, 0x10, 0}), 240))},
    // flvkeys's messages and status, the input taken up to where it stops.
    {"Empty", Built{""}, signature_message(""), 255, 0},
    {"NotFlv", Built{"FLX\x01" + worked_example().substr(4)}, signature_message("FLX"), 255, 3},
    {"VersionTwo", Built{flv_header(2) + video(bytes({0x17, 0x01}))}, kVersionMessage, 255, 4},
    {"HeaderAlone", Built()},
};

// A way of giving the input: standard input as run gives it, or FILE.
struct Way {
  Stdin how;
  bool argument;
};
const Way kWays[] = {{Stdin::file, false},
                     {Stdin::pipe, false},
                     {Stdin::socket, false},
                     {Stdin::tcp, false},
                     {Stdin::file, true}};
std::string way_name(const Way &way) { return way.argument ? "Argument" : mode_name(way.how); }
void PrintTo(const Way &way, std::ostream *os) { *os << way_name(way); }

// A file of its own holding input, removed when it goes.
struct Scratch {
  std::string path;
  explicit Scratch(const std::string &input) {
    char name[] = "/tmp/flvkeys-command-XXXXXX";
    const int fd = mkostemp(name, O_CLOEXEC);
    path = name;
    write_all(fd, input);
    close(fd);
  }
  ~Scratch() { unlink(path.c_str()); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
};

// Runs program on input given the way said. Given as FILE, the input is
// read from there and standard input, which holds other bytes, is left
// alone.
Outcome run_on(Program program, const std::string &input, const Way &way, Launch launch = {}) {
  launch.program = program;
  if (!way.argument) return run(input, way.how, launch);
  const Scratch file(input);
  launch.args.push_back(file.path);
  return run("standard input", Stdin::file, launch);
}

class Commands : public testing::TestWithParam<std::tuple<Row, Program, Way>> {};

TEST_P(Commands, ObservablesMatch) {
  const auto &[row, program, way] = GetParam();
  const std::string &input = row.built.flv;
  const Outcome o = run_on(program, input, way);
  EXPECT_EQ(o.out, shown(program, row.built.past, row.built.times));
  EXPECT_EQ(o.err, row.err);
  EXPECT_EQ(o.status, row.status);
  if (way.argument)
    EXPECT_EQ(o.taken, 0u);
  else
    EXPECT_EQ(o.taken, row.taken == kAll ? input.size() : std::uint64_t(row.taken));
}

INSTANTIATE_TEST_SUITE_P(Rows, Commands,
                         testing::Combine(testing::ValuesIn(kRows), testing::ValuesIn(kCommands),
                                          testing::ValuesIn(kWays)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  program_name(std::get<1>(info.param)) +
                                  way_name(std::get<2>(info.param));
                         });

// With --decodable, flvkeys-frames and flvkeys-times print the keyframes a
// decoder can start at, on every way of giving the input.
class Decodable : public testing::TestWithParam<std::tuple<Row, Program, Way>> {};

TEST_P(Decodable, ObservablesMatch) {
  const auto &[row, program, way] = GetParam();
  const std::string &input = row.built.flv;
  const Outcome o = run_on(program, input, way, {.args = {"--decodable"}});
  EXPECT_EQ(o.out, shown(program, "", row.built.starts));
  EXPECT_EQ(o.err, row.err);
  EXPECT_EQ(o.status, row.status);
  if (way.argument)
    EXPECT_EQ(o.taken, 0u);
  else
    EXPECT_EQ(o.taken, row.taken == kAll ? input.size() : std::uint64_t(row.taken));
}

INSTANTIATE_TEST_SUITE_P(Rows, Decodable,
                         testing::Combine(testing::ValuesIn(kRows),
                                          testing::Values(Program::frames, Program::times),
                                          testing::ValuesIn(kWays)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  program_name(std::get<1>(info.param)) +
                                  way_name(std::get<2>(info.param));
                         });

// Files made by real encoders, with what independent tools found in them
// (tests/data/make-fixtures.sh): every keyframe tag (NAME.keys), and the
// keyframes that hold a frame with their decoding times (examples/NAME.times).
class Samples : public testing::TestWithParam<std::tuple<std::string, Program, Way>> {};

TEST_P(Samples, MatchIndependentTools) {
  const auto &[name, program, way] = GetParam();
  const std::string flv = read_file(data_path(name + ".flv"));
  const Outcome o = run_on(program, flv, way);
  EXPECT_EQ(o.out, shown(program, read_file(data_path(name + ".keys")),
                         read_file(data_path("examples/" + name + ".times"))));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.taken, way.argument ? 0 : flv.size());
}

INSTANTIATE_TEST_SUITE_P(Encoded, Samples,
                         testing::Combine(testing::Values("h264_aac", "h263_mp3", "h264_late",
                                                          "hevc_aac", "av1", "vp9_mp3",
                                                          "codecid12"),
                                          testing::ValuesIn(kCommands), testing::ValuesIn(kWays)),
                         [](const auto &info) {
                           return std::get<0>(info.param) + program_name(std::get<1>(info.param)) +
                                  way_name(std::get<2>(info.param));
                         });

// Tags over the limit in real files: oversize.flv, whose one keyframe tag
// is an H.264 configuration, and what tests/data/oversized.sh writes,
// h264_aac.flv with an audio tag of 270,000 bytes spliced in at 13 and an
// H.264 keyframe of 300,000 bytes, with the next one's time, at 20538. Its
// keyframe tags are flvmeta's (examples/oversized.keys); its frames the
// sample's, moved by the bytes spliced in before them, and the one spliced.
std::string oversized_flv() {
  std::string flv;
  FILE *made = popen(("sh " + data_path("oversized.sh")).c_str(), "r");
  if (made == nullptr) throw std::runtime_error("cannot run oversized.sh");
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, made)) > 0;) flv.append(buf, n);
  if (pclose(made) != 0) throw std::runtime_error("oversized.sh failed");
  return flv;
}

std::string oversized_times() {
  std::istringstream lines(read_file(data_path("examples/h264_aac.times")));
  std::string times;
  for (std::uint64_t at, time; lines >> at >> time;) {
    if (at == 20538) times += std::to_string(at + 270015) + " " + std::to_string(time) + "\n";
    const std::uint64_t moved = at + 270015 + (at >= 20538 ? 300015 : 0);
    times += std::to_string(moved) + " " + std::to_string(time) + "\n";
  }
  return times;
}

class OverTheLimit : public testing::TestWithParam<std::tuple<Program, Way>> {};

TEST_P(OverTheLimit, SamplesWithTagsOverTheLimit) {
  const auto &[program, way] = GetParam();
  for (const bool spliced : {false, true}) {
    SCOPED_TRACE(spliced ? "oversized.sh" : "oversize.flv");
    const std::string flv = spliced ? oversized_flv() : read_file(data_path("oversize.flv"));
    const Outcome o = run_on(program, flv, way);
    EXPECT_EQ(
        o.out,
        shown(program,
              read_file(data_path(spliced ? "examples/oversized.keys" : "examples/oversize.keys")),
              spliced ? oversized_times() : ""));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, way.argument ? 0 : flv.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Spliced, OverTheLimit,
                         testing::Combine(testing::ValuesIn(kCommands), testing::ValuesIn(kWays)),
                         [](const auto &info) {
                           return program_name(std::get<0>(info.param)) +
                                  way_name(std::get<1>(info.param));
                         });

// The lines of s whose first word, an offset, is at most `upto` less
// `needs`.
std::string lines_within(const std::string &s, std::size_t upto, std::size_t needs) {
  std::istringstream lines(s);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (std::stoull(line) + needs <= upto) kept += line + "\n";
  return kept;
}

class CutShort : public testing::TestWithParam<Program> {};

// A sample cut short at every byte of its first 40 and around each keyframe
// tag: fewer than 3 bytes are not FLV, 3 have no version; a keyframe tag
// counts once its body's first byte came, a frame once its second did.
TEST_P(CutShort, AtEveryByteAroundEachTag) {
  const Program program = GetParam();
  const std::string flv = read_file(data_path("h264_aac.flv"));
  const std::string keys = read_file(data_path("h264_aac.keys"));
  const std::string times = read_file(data_path("examples/h264_aac.times"));
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  std::istringstream at(keys);
  for (std::size_t key; at >> key;)
    for (std::size_t n = key - 1; n <= key + 13; ++n) lengths.push_back(n);
  for (std::size_t n : lengths) {
    for (Stdin how : {Stdin::file, Stdin::pipe}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, " + mode_name(how));
      const Outcome o = run_on(program, flv.substr(0, n), {how, false});
      std::string err;
      if (n < 3) err = signature_message(flv.substr(0, n));
      if (n == 3) err = kVersionMessage;
      EXPECT_EQ(o.out, shown(program, lines_within(keys, n, 12), lines_within(times, n, 13)));
      EXPECT_EQ(o.err, err);
      EXPECT_EQ(o.status, err.empty() ? 0 : 255);
      EXPECT_EQ(o.taken, n);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Each, CutShort, testing::ValuesIn(kCommands),
                         [](const auto &info) { return program_name(info.param); });

class Command : public testing::TestWithParam<Program> {};

INSTANTIATE_TEST_SUITE_P(Each, Command, testing::ValuesIn(kCommands),
                         [](const auto &info) { return program_name(info.param); });

// The worked example's tags pushed past the start by another reader: the
// offsets count from where the run began, and the input is left at its end
// after the walk went past the limit.
TEST_P(Command, RegularFileStartingPastItsFirstByte) {
  const Program program = GetParam();
  const Row &row = kRows[6];  // TagsOverTheLimit
  ASSERT_STREQ(row.name, "TagsOverTheLimit");
  const Outcome o = run(row.built.flv, Stdin::file, {.program = program, .skipped = 12345});
  EXPECT_EQ(o.out, shown(program, row.built.past, row.built.times));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.taken, row.built.flv.size());
}

// The usage on --help, with status 0; any other call is a wrong one, which
// takes nothing of standard input.
TEST_P(Command, Calls) {
  const Program program = GetParam();
  const Outcome help = run("", Stdin::file, {.program = program, .args = {"--help"}});
  const std::string option = program == Program::past ? "" : " [--decodable]";
  EXPECT_EQ(help.out.rfind("usage: " + command_name(program) + option + " [FILE]\n", 0), 0u);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);
  const Outcome h = run("", Stdin::file, {.program = program, .args = {"-h"}});
  EXPECT_EQ(h.out, help.out);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.status, 0);
  std::vector<std::vector<std::string>> wrong = {
      {"a", "b"}, {"-x"}, {"--"}, {"a", "b", "c"}, {"--help", "a"}, {"a", "--decodable"}};
  if (program == Program::past) wrong.push_back({"--decodable"});
  if (program != Program::past) wrong.push_back({"--decodable", "--decodable"});
  for (const auto &args : wrong) {
    SCOPED_TRACE(args[0]);
    const Outcome o = run(worked_example(), Stdin::pipe, {.program = program, .args = args});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, help.out);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.taken, 0u);
  }
}

// A FILE that cannot be read: the command's own message, status 1.
TEST_P(Command, FileThatCannotBeRead) {
  const Program program = GetParam();
  const std::string name = command_name(program);
  for (auto [path, why] :
       {std::tuple{"/nonexistent/a.flv", "No such file or directory"}, {"/", "Is a directory"}}) {
    const Outcome o = run(worked_example(), Stdin::file, {.program = program, .args = {path}});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, name + ": " + path + ": " + why + "\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.taken, 0u);
  }
}

// A file of count frames of one body byte each, 16 bytes apart, every one a
// keyframe tag that holds a frame.
std::string many_frames(int count) {
  std::string s = flv_header();
  for (int i = 0; i < count; ++i) s += flv_tag(9, 1, 0x12);
  return s;
}

// A full disk: the command's write message and status 1, whether the lines
// fail at the end or in the walk.
TEST_P(Command, FullDisk) {
  const Program program = GetParam();
  for (int count : {3, 5000}) {
    for (const Way &way : kWays) {
      SCOPED_TRACE(way_name(way) + " " + std::to_string(count));
      const Outcome o = run_on(program, many_frames(count), way, {.stdout_path = "/dev/full"});
      EXPECT_EQ(o.err, command_name(program) + ": write error: No space left on device\n");
      EXPECT_EQ(o.status, 1);
    }
  }
}

// A reader gone: SIGPIPE ends the run, or where it is ignored the write
// message does, at once, the input taken up to the tag whose line could not
// be written (the input all there before the run, so that no line goes out
// before a wait).
TEST_P(Command, ReaderGone) {
  const Program program = GetParam();
  const std::string input = many_frames(5000);
  for (Stdin how : {Stdin::file, Stdin::pipe, Stdin::socket}) {
    SCOPED_TRACE(mode_name(how));
    const Outcome killed =
        run(input, how, {.program = program, .stdout_reader_gone = true, .prefill = true});
    EXPECT_EQ(killed.signal, SIGPIPE);
    EXPECT_EQ(killed.err, "");
    const Outcome o = run(
        input, how,
        {.program = program, .ignore_sigpipe = true, .stdout_reader_gone = true, .prefill = true});
    EXPECT_EQ(o.err, command_name(program) + ": write error: Broken pipe\n");
    EXPECT_EQ(o.status, 1);
    // The first full block of 4,096 bytes: the walk stands right after the
    // first body byte of the tag whose line did not fit.
    EXPECT_LT(o.taken, input.size());
    EXPECT_EQ((o.taken - 13 - 12) % 16, 0u) << o.taken;
  }
}

// Each line goes out before the walk waits for more input: the writer holds
// back the rest until the line it waits for has come. The keyframe tag
// after a tag over the limit needs its first body byte, a frame its first
// 16 (or its whole body where that is shorter).
TEST_P(Command, EachLineBeforeEachWait) {
  const Program program = GetParam();
  const Built built = Built()
                          .add(flv_tag(8, 300000))
                          .frame(video(bytes({0x17, 0x01}) + std::string(40, '\0'), 77))
                          .add(flv_tag(9, 30, 0x27));
  const std::size_t key = 13 + 300015;
  const std::size_t split = key + 11 + (program == Program::past ? 1 : 16);
  const std::string input = built.flv;
  const std::string want = shown(program, built.past, built.times);
  for (Stdin how : {Stdin::pipe, Stdin::socket, Stdin::tcp}) {
    SCOPED_TRACE(mode_name(how));
    int lines[2];
    ASSERT_EQ(pipe2(lines, O_CLOEXEC), 0);
    bool waited = false;
    std::string first;
    const Outcome o =
        run(input, how, {.program = program, .stdout_fd = lines[1], .feed = [&](int fd, pid_t pid) {
                           write_all(fd, input.substr(0, split));
                           waited = wait_until_waiting(pid, false);
                           first = read_until(lines[0], "\n");
                           write_all(fd, input.substr(split));
                           return std::uint64_t(input.size());
                         }});
    close(lines[1]);
    close(lines[0]);
    EXPECT_TRUE(waited);
    EXPECT_EQ(first, want);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, input.size());
  }
}

// A terminal, read an ask at a time: a stop leaves the rest on it.
TEST_P(Command, TerminalLeavesTheRest) {
  const Program program = GetParam();
  int ends[2];
  terminal_pair(ends);
  const int master = ends[0], terminal = ends[1];
  termios raw{};
  ASSERT_EQ(tcgetattr(terminal, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
  write_all(master, "FLV\x02, and the rest");
  const Outcome o = run("", Stdin::file, {.program = program, .stdin_fd = terminal});
  int left = 0;
  ASSERT_EQ(ioctl(terminal, FIONREAD, &left), 0);
  close(terminal);
  close(master);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, kVersionMessage);
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(left, 14);
}

// A FIFO opened without waiting, that no writer has opened yet: poll(2)
// never finds it ready, and the read finds its end at once, an empty input.
TEST_P(Command, FifoNoWriterOpenedIsEmpty) {
  char folder[] = "/tmp/flvkeys-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(in, 0);
  bool ended = false;
  const Outcome o = run("", Stdin::file,
                        {.program = GetParam(), .stdin_fd = in, .meanwhile = [&](pid_t pid, int) {
                           ended = wait_until_ended(pid);
                           if (!ended) kill(pid, SIGKILL);
                         }});
  close(in);
  unlink(fifo.c_str());
  rmdir(folder);
  EXPECT_TRUE(ended);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, signature_message(""));
  EXPECT_EQ(o.status, 255);
}

// A full non-blocking standard output is waited out: every line comes.
TEST_P(Command, FullNonBlockingOutputIsWaitedFor) {
  const Program program = GetParam();
  constexpr int kCount = 20000;
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  std::string seen;
  const Outcome o =
      run(many_frames(kCount), Stdin::pipe,
          {.program = program, .stdout_fd = ends[1], .meanwhile = [&](pid_t pid, int) {
             close(ends[1]);
             char buf[65536];
             for (;;) {
               wait_until_waiting(pid, true);
               const ssize_t n = read(ends[0], buf, sizeof buf);
               if (n <= 0) break;
               seen.append(buf, std::size_t(n));
             }
           }});
  close(ends[0]);
  std::string past, times;
  for (int i = 0; i < kCount; ++i) {
    past += std::to_string(13 + 16 * i) + "\n";
    times += std::to_string(13 + 16 * i) + " 67174915\n";
  }
  EXPECT_EQ(seen, shown(program, past, times));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
}

}  // namespace
