// Faults that a plain run cannot cause, injected at chosen points by a
// preloaded shim: read errors, interrupted calls, a failing close, files
// that grow or shrink while they are read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cases.hpp"
#include "flv.hpp"
#include "run.hpp"

namespace {

const std::string kReadMessage = "Fatal: Cannot read standard input: Input/output error\n";

// Where the shim writes its counts of a run, removed with it.
struct Counts {
  Scratch folder{"count"};
  std::string path = folder.path + "/counts";
  int calls = 0;             // on standard input
  int writes = 0;            // to standard output
  std::uint64_t copied = 0;  // bytes read out of standard input
  std::uint64_t peeked = 0;  // those of them a peek copied
  int cached_asks = 0;       // reads that asked for cached pages alone
  std::string fault() const { return "FLVKEYS_FAULT_COUNT=" + path; }
  // Reads the counts of the run that just ended; -1 where it wrote none.
  void read() {
    calls = writes = -1;
    std::istringstream(read_file(path)) >> calls >> writes >> copied >> peeked >> cached_asks;
  }
};

// Every call on standard input and output, and every write of a message,
// interrupted once before it is done: the same answer, and the same bytes
// taken, also while the run settles the input at a stop.
class Interrupted : public testing::TestWithParam<std::tuple<Case, Stdin>> {};

TEST_P(Interrupted, EveryOtherCallGivesTheSameAnswer) {
  const auto &[c, how] = GetParam();
  const Outcome o =
      run(c.input, how, {.faults = {"FLVKEYS_FAULT_EINTR=1", "FLVKEYS_FAULT_ONE_END=1"}});
  expect_shown(c, o);
}

INSTANTIATE_TEST_SUITE_P(Cases, Interrupted,
                         testing::Combine(testing::ValuesIn(kCases), testing::ValuesIn(kEveryWay)),
                         case_and_way);

// Every call on standard input moves a few bytes at most: every loop over
// short reads, looks and takes must go on to the whole ask. Calls of fewer
// bytes than the rest of a header after a look make a regular file's ask
// take more than one pread, each at its own place.
class ShortCalls : public testing::TestWithParam<std::tuple<Case, Stdin, int>> {};

TEST_P(ShortCalls, GiveTheSameAnswer) {
  const auto &[c, how, most] = GetParam();
  const Outcome o =
      run(c.input, how,
          {.faults = {"FLVKEYS_FAULT_SHORT=" + std::to_string(most), "FLVKEYS_FAULT_ONE_END=1"}});
  expect_shown(c, o);
}

// WorkedExamplePipe, with 7 bytes a call; WorkedExampleFileOf1.
std::string case_way_and_most(const testing::TestParamInfo<std::tuple<Case, Stdin, int>> &info) {
  const int most = std::get<2>(info.param);
  return std::get<0>(info.param).name + mode_name(std::get<1>(info.param)) +
         (most == 7 ? "" : "Of" + std::to_string(most));
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortCalls,
                         testing::Combine(testing::ValuesIn(kCases), testing::ValuesIn(kEveryWay),
                                          testing::Values(7)),
                         case_way_and_most);
INSTANTIATE_TEST_SUITE_P(Tiny, ShortCalls,
                         testing::Combine(testing::ValuesIn(kCases), testing::Values(Stdin::file),
                                          testing::Values(1, 5)),
                         case_way_and_most);

// Where the kernel refuses a call: a pipe that cannot be looked into, or a
// socket that cannot be peeked into, is read exactly as the walk asks; the
// walked bytes of a pipe that cannot be spliced away, or of a file whose
// position cannot be moved, are read. A refusal is one whatever its error,
// as the kernel gives it or as a sandbox's filter chooses (EINVAL, EPERM,
// ENOSYS, EOPNOTSUPP): "tee:EPERM" refuses tee with EPERM.
class Refused : public testing::TestWithParam<std::tuple<Case, std::pair<std::string, Stdin>>> {};

TEST_P(Refused, GivesTheSameAnswer) {
  const auto &[c, refusal] = GetParam();
  const Outcome o =
      run(c.input, refusal.second,
          {.faults = {"FLVKEYS_FAULT_REFUSE=" + refusal.first, "FLVKEYS_FAULT_ONE_END=1"}});
  expect_shown(c, o);
}

// Every refusal under every way of giving the input. The first cases of
// the table (a whole file, a stop at a large tag, cuts inside a body, a
// back-pointer and after a tag) under each refusal are Refusals; the rest
// of the table under each are MoreRefusals, which the slower builds (the
// sanitizers, qemu) leave out: they meet the same fallbacks again.
const auto kRefusals = testing::Values(
    std::pair{std::string("tee"), Stdin::pipe}, std::pair{std::string("tee:EPERM"), Stdin::pipe},
    std::pair{std::string("tee:ENOSYS"), Stdin::pipe},
    std::pair{std::string("splice"), Stdin::pipe},
    std::pair{std::string("splice:EPERM"), Stdin::pipe},
    std::pair{std::string("splice:ENOSYS"), Stdin::pipe},
    std::pair{std::string("drain"), Stdin::pipe}, std::pair{std::string("move"), Stdin::file},
    std::pair{std::string("nowait"), Stdin::file},
    std::pair{std::string("nowait:EINVAL"), Stdin::file},
    std::pair{std::string("nowait:EPERM"), Stdin::file},
    std::pair{std::string("nowait:ENOSYS"), Stdin::file},
    std::pair{std::string("splice"), Stdin::socket},
    std::pair{std::string("splice:EPERM"), Stdin::socket},
    std::pair{std::string("splice:ENOSYS"), Stdin::socket},
    std::pair{std::string("peek"), Stdin::socket},
    std::pair{std::string("peek:EINVAL"), Stdin::socket},
    std::pair{std::string("peek:EPERM"), Stdin::socket},
    std::pair{std::string("peek:ENOSYS"), Stdin::socket},
    std::pair{std::string("peek"), Stdin::tcp}, std::pair{std::string("peek:EINVAL"), Stdin::tcp},
    std::pair{std::string("peek:EPERM"), Stdin::tcp},
    std::pair{std::string("peek:ENOSYS"), Stdin::tcp});
const auto kRefusalName = [](const auto &info) {
  std::string refused;
  for (char ch : std::get<1>(info.param).first)
    if (ch != ':') refused += ch;
  refused[0] = char(std::toupper(refused[0]));
  return std::string(std::get<0>(info.param).name) + "No" + refused +
         mode_name(std::get<1>(info.param).second);
};
constexpr std::size_t kRefusalCases = 6;

INSTANTIATE_TEST_SUITE_P(Refusals, Refused,
                         testing::Combine(testing::ValuesIn(std::begin(kCases),
                                                            std::begin(kCases) + kRefusalCases),
                                          kRefusals),
                         kRefusalName);
INSTANTIATE_TEST_SUITE_P(MoreRefusals, Refused,
                         testing::Combine(testing::ValuesIn(std::begin(kCases) + kRefusalCases,
                                                            std::end(kCases)),
                                          kRefusals),
                         kRefusalName);

// flvkeys-past's bodies of any size, where a look or a splice is refused,
// where the input is read exactly, and with every other call interrupted:
// the walked bytes are taken exactly, and the end is never asked for twice.
class PastFaults
    : public testing::TestWithParam<std::tuple<PastCase, std::pair<std::string, Stdin>>> {};

TEST_P(PastFaults, GiveTheSameAnswer) {
  const Case c = past_case(std::get<0>(GetParam()));
  const auto &fault = std::get<1>(GetParam());
  const Outcome o = run(c.input, fault.second,
                        {.program = Program::past,
                         .faults = {"FLVKEYS_FAULT_" + fault.first, "FLVKEYS_FAULT_ONE_END=1"}});
  expect_shown(c, o);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PastFaults,
    testing::Combine(testing::ValuesIn(kPastCases),
                     testing::Values(std::pair{std::string("STAT_SIZE=0"), Stdin::file},
                                     std::pair{std::string("REFUSE=move"), Stdin::file},
                                     std::pair{std::string("REFUSE=tee"), Stdin::pipe},
                                     std::pair{std::string("REFUSE=splice"), Stdin::pipe},
                                     std::pair{std::string("REFUSE=splice"), Stdin::socket},
                                     std::pair{std::string("REFUSE=peek"), Stdin::socket},
                                     std::pair{std::string("REFUSE=peek"), Stdin::tcp},
                                     std::pair{std::string("EINTR=1"), Stdin::file},
                                     std::pair{std::string("EINTR=1"), Stdin::pipe},
                                     std::pair{std::string("EINTR=1"), Stdin::socket},
                                     std::pair{std::string("EINTR=1"), Stdin::tcp})),
    [](const auto &info) {
      std::string fault;
      for (char ch : std::get<1>(info.param).first)
        if (std::isalnum(static_cast<unsigned char>(ch))) fault += ch;
      return std::string(std::get<0>(info.param).name) + fault +
             mode_name(std::get<1>(info.param).second);
    });

TEST(Interrupted, SamplesAndTheOversizeStop) {
  for (Stdin how : kEveryWay) {
    SCOPED_TRACE(mode_name(how));
    const std::string sample = read_file(data_path("h264_aac.flv"));
    Outcome o = run(sample, how, {.faults = {"FLVKEYS_FAULT_EINTR=1"}});
    EXPECT_EQ(o.out, read_file(data_path("h264_aac.keys")));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, sample.size());
    o = run(read_file(data_path("oversize.flv")), how, {.faults = {"FLVKEYS_FAULT_EINTR=1"}});
    EXPECT_EQ(o.out, "48\n");
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.taken, 104u);  // 1000 bytes of the body left for the next reader
  }
}

// A read error is an end of input where it happened, for the walk only
// once it asks for a byte there: what arrived before it is still walked.
struct ReadErrorCase {
  const char *name;
  std::string input;
  std::uint64_t error_at;
  std::string out, err;
  std::uint64_t taken;
  // A regular file is read only where the walk examines it: the error is
  // met at the first byte examined at or past it, and the input left there.
  std::uint64_t file_taken = 0;  // 0: as taken
  // Only the first call that meets the error fails: it is kept all the
  // same, whichever call met it, a look among them.
  bool once = false;
};

std::string sample(const char *name) { return read_file(data_path(name)); }

// Where a table has no use for the keyframes tags_from finds.
std::vector<std::uint64_t> no_keys;

// Video tags with bodies of 100,000 bytes unless told, every fourth a
// keyframe, from the given offset on; keys gets the keyframes' offsets.
// Every other tag's body is `other` bytes, where given.
std::string tags_from(std::uint64_t at, int count, std::vector<std::uint64_t> &keys,
                      std::uint32_t body = 100000, std::uint32_t other = 0) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t size = other != 0 && i % 2 == 1 ? other : body;
    if (i % 4 == 0) keys.push_back(at);
    s += flv_tag(9, size, i % 4 == 0 ? 0x17 : 0x27);
    at += 15 + size;
  }
  return s;
}

std::string lines(const std::vector<std::uint64_t> &keys, std::uint64_t before) {
  std::string s;
  for (std::uint64_t k : keys)
    if (k + 11 < before) s += std::to_string(k) + "\n";
  return s;
}

const ReadErrorCase kReadErrors[] = {
    // The keyframe at 48 is being read when the error comes at 100, after
    // its first body byte.
    {"InsideAKeyframeBody", worked_example(), 100, "48\n", kReadMessage, 100},
    {"AtTheFirstByte", worked_example(), 0, "", kReadMessage, 0},
    {"InsideTheSignature", worked_example(), 2, "", kReadMessage, 2},
    {"AtTheVersion", worked_example(), 3, "", kReadMessage, 3},
    {"WhereAWholeFileEnds", worked_example(), 244, "48\n158\n222\n", kReadMessage, 244},
    // The sample's last tags lie past the unreadable part.
    // The sample's last tags lie past the unreadable part, which begins
    // inside a body; the next tag's header is at 30,024.
    {"BeforeTheLastTagsOfASample", sample("h264_aac.flv"), 30000, "321\n407\n10264\n20538\n",
     kReadMessage, 30000, 30024},
    // Inside an oversize tag's body: bytes the run never needs.
    {"InsideABodyNeverNeeded", sample("oversize.flv"), 600, "48\n", size_message(262145, 104), 104},
    // In a tag header whose cut DataSize is already too large: the size
    // test stops the run in that pass, and its message is the one.
    {"InsideAHeaderTooLarge", flv_header() + flv_tag(9, 2, 0x17) + "\x09\x05\x00\x00" + "rest", 32,
     "13\n", size_message(0x050000, 30 + 11), 32},
    // At the header after the keyframe at 48, where the first look ended and
    // the next begins.
    {"OnceWhereALookBegins", worked_example(), 93, "48\n", kReadMessage, 93, 0, true},
};

void PrintTo(const ReadErrorCase &c, std::ostream *os) { *os << c.name; }

// Each case also with calls that move a few bytes at most, so that the
// walked bytes are taken in many calls while the error is held further on.
class ReadError : public testing::TestWithParam<std::tuple<ReadErrorCase, Stdin, bool>> {};

TEST_P(ReadError, WalksWhatArrivedThenStops) {
  const auto &[c, how, short_calls] = GetParam();
  std::vector<std::string> faults = {"FLVKEYS_FAULT_EIO_AT=" + std::to_string(c.error_at)};
  if (short_calls) faults.push_back("FLVKEYS_FAULT_SHORT=7");
  if (c.once) faults.push_back("FLVKEYS_FAULT_EIO_ONCE=1");
  const Outcome o = run(c.input, how, {.faults = faults});
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.taken, how == Stdin::file && c.file_taken != 0 ? c.file_taken : c.taken);
}

// Names a test of a case given one way, with or without a condition:
// InsideAKeyframeBodyPipeShortCalls.
auto case_way_and(const char *with, const char *without) {
  return [with, without](const auto &info) {
    return std::string(std::get<0>(info.param).name) + mode_name(std::get<1>(info.param)) +
           (std::get<2>(info.param) ? with : without);
  };
}

INSTANTIATE_TEST_SUITE_P(Points, ReadError,
                         testing::Combine(testing::ValuesIn(kReadErrors),
                                          testing::ValuesIn(kEveryWay), testing::Bool()),
                         case_way_and("ShortCalls", ""));

// flvkeys-past meets a read error after the largest body, in the next
// header, or a take that fails inside that body: the input is left where
// the failure came. A regular file reads only the header, and finds the
// tag after it before the take fails.
TEST(ReadError, PastTheLargestBody) {
  for (auto [fault, file_out] : {std::pair{std::string("EIO_AT=16777246"), "13\n"},
                                 {std::string("TAKE_EIO_AT=500024"), "13\n16777243\n"}}) {
    const std::uint64_t at = std::stoull(fault.substr(fault.find('=') + 1));
    const std::string input = largest_body();
    for (Stdin how : kEveryWay) {
      SCOPED_TRACE(fault + " " + mode_name(how));
      const Outcome o =
          run(input, how, {.program = Program::past, .faults = {"FLVKEYS_FAULT_" + fault}});
      EXPECT_EQ(o.out, how == Stdin::file ? file_out : "13\n");
      EXPECT_EQ(o.err, kReadMessage);
      EXPECT_EQ(o.status, 255);
      EXPECT_EQ(o.taken, at);
    }
  }
}

// A stop whose offsets cannot be written ends with the write message in
// place of its own, which would say they were all written; a stop with no
// offset before it has nothing to write, and keeps its own. Either way the
// input is left where the stop left it, and no write is made twice: the
// one that failed is the last. The input is all there before the run, so
// that every way meets the failure at the same point.
struct UnwrittenCase {
  const char *name;
  std::string input;
  std::vector<std::string> faults;
  std::string own;  // the stop's own message where it stays; empty where
                    // the write message comes in its place
  std::uint64_t taken;
};

const UnwrittenCase kUnwritten[] = {
    {"Signature", "FLX" + worked_example().substr(3), {}, signature_message("FLX"), 3},
    {"Version", flv_header(2) + flv_tag(9, 5, 0x17), {}, kVersionMessage, 4},
    // The keyframe at 13, then the header of a tag over the limit.
    {"SizeAfterAnOffset",
     flv_header() + flv_tag(9, 1, 0x17) + flv_tag(8, 300000).substr(0, 20),
     {},
     "",
     29 + 11},
    {"SizeBeforeAnyOffset",
     flv_header() + flv_tag(9, 262145, 0x17),
     {},
     size_message(262145, 24),
     24},
    // The error comes at the header of the tag after the keyframe at 48.
    {"ReadErrorAfterAnOffset", worked_example(), {"FLVKEYS_FAULT_EIO_AT=93"}, "", 93},
    {"ReadErrorInTheSignature", worked_example(), {"FLVKEYS_FAULT_EIO_AT=2"}, kReadMessage, 2},
    // More offsets than a block of standard output, 4,096 bytes: the block
    // write fails in the walk, where 12,733's offset no longer fits, and the
    // size stop after the last keyframe is never reached.
    {"BlockWriteInTheWalk",
     many_keyframes(1000) + flv_tag(8, 300000).substr(0, 20),
     {},
     "",
     12733 + 12},
    // 678 lines of 6 bytes and one of 7 fill the block but for the longest
    // line's room (21 bytes): the next line still fits, and the one after it
    // (100,032's) does not, where the block write fails.
    {"BlockFilledToTheLastLine",
     flv_header() + flv_tag(18, 9972) + many_keyframes(678).substr(13) + flv_tag(18, 79137) +
         many_keyframes(3).substr(13) + flv_tag(8, 300000).substr(0, 20),
     {},
     "",
     100032 + 12},
};

// The same on an input held whole before the run, which TCP's sender may
// still hold part of. More than one look holds: nothing waits, so the
// offsets go out at the end, where the write fails, and every byte was
// taken.
const UnwrittenCase kUnwrittenHeldWhole[] = {
    {"LargerThanALook", flv_header() + tags_from(13, 4, no_keys), {}, "", 13 + 4 * 100015},
};

// The same on a regular file alone: its reads never wait, however short
// they come back, so the offsets go out at the end, where the write fails,
// and the input is left there.
const UnwrittenCase kUnwrittenOnAFile[] = {
    {"ShortPreads", sample("h264_aac.flv"), {"FLVKEYS_FAULT_SHORT=7"}, "", 31557},
};

void PrintTo(const UnwrittenCase &c, std::ostream *os) { *os << c.name; }

class Unwritten : public testing::TestWithParam<std::tuple<UnwrittenCase, Stdin, bool>> {};

TEST_P(Unwritten, OffsetsAtAStop) {
  const auto &[c, how, full] = GetParam();
  Counts counts;
  Launch launch = {.ignore_sigpipe = true, .prefill = true, .faults = c.faults};
  launch.faults.push_back(counts.fault());
  if (full)
    launch.stdout_path = "/dev/full";
  else
    launch.stdout_reader_gone = true;
  const Outcome o = run(c.input, how, launch);
  const std::string write_message = std::string("Fatal: Cannot write standard output: ") +
                                    (full ? "No space left on device" : "Broken pipe") + "\n";
  EXPECT_EQ(o.err, c.own.empty() ? write_message : c.own);
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.taken, c.taken);
  counts.read();
  EXPECT_EQ(counts.writes, c.own.empty() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Stops, Unwritten,
                         testing::Combine(testing::ValuesIn(kUnwritten),
                                          testing::ValuesIn(kEveryWay), testing::Bool()),
                         case_way_and("Full", "ReaderGone"));
INSTANTIATE_TEST_SUITE_P(HeldWhole, Unwritten,
                         testing::Combine(testing::ValuesIn(kUnwrittenHeldWhole),
                                          testing::Values(Stdin::file, Stdin::pipe, Stdin::socket),
                                          testing::Bool()),
                         case_way_and("Full", "ReaderGone"));
INSTANTIATE_TEST_SUITE_P(FileStops, Unwritten,
                         testing::Combine(testing::ValuesIn(kUnwrittenOnAFile),
                                          testing::Values(Stdin::file), testing::Bool()),
                         case_way_and("Full", "ReaderGone"));

// A damaged stretch in bytes the walk does not examine: a regular file,
// read only where the walk examines it, gives the whole answer; a pipe, whose
// every byte is read, ends at the stretch with the read message.
struct DamageCase {
  const char *name;
  std::string input;
  std::uint64_t at, length;
  std::string out, pipe_out;  // the answer on a regular file, and on a pipe
};

const DamageCase kDamage[] = {
    // Flags, DataOffset and PreviousTagSize0.
    {"InTheFileHeader", worked_example(), 4, 9, "48\n158\n222\n", ""},
    {"InsideABodyOfTheSample", sample("h264_aac.flv"), 30000, 20, sample("h264_aac.keys"),
     "321\n407\n10264\n20538\n"},
    // Most of a body of 100,000 bytes, many small looks long.
    {"AcrossALargeBody", flv_header() + tags_from(13, 8, no_keys), 100100, 99900, "13\n400073\n",
     "13\n"},
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class Damage : public testing::TestWithParam<DamageCase> {};

TEST_P(Damage, MattersOnlyWhereTheBytesAreRead) {
  const DamageCase &c = GetParam();
  const std::vector<std::string> faults = {"FLVKEYS_FAULT_EIO_AT=" + std::to_string(c.at),
                                           "FLVKEYS_FAULT_EIO_LEN=" + std::to_string(c.length)};
  Outcome o = run(c.input, Stdin::file, {.faults = faults});
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.taken, c.input.size());
  o = run(c.input, Stdin::pipe, {.faults = faults});
  EXPECT_EQ(o.out, c.pipe_out);
  EXPECT_EQ(o.err, kReadMessage);
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.taken, c.at);
}

INSTANTIATE_TEST_SUITE_P(Stretches, Damage, testing::ValuesIn(kDamage),
                         [](const auto &info) { return std::string(info.param.name); });

// Bytes the walk looked at and walked, but that cannot be taken: the
// offsets found stand, and the run ends with the read message, the input
// left where the failure came. So too where a connection is reset after
// the look: the take fails once, and then the connection has ended; and
// where the look itself meets the reset, at the header after the keyframe
// at 48: the walk meets it there, as a read would have.
TEST(TakeError, AfterTheWalkIsAReadError) {
  const std::string reset = "Fatal: Cannot read standard input: Connection reset by peer\n";
  const std::vector<Stdin> sockets = {Stdin::socket, Stdin::tcp};
  for (const auto &[faults, message, ways, out, taken] :
       {std::tuple{std::vector<std::string>{"FLVKEYS_FAULT_TAKE_EIO_AT=50"}, kReadMessage,
                   kEveryWay, "48\n158\n222\n", 50},
        {std::vector<std::string>{"FLVKEYS_FAULT_RESET_AT=50"}, reset, sockets, "48\n158\n222\n",
         50},
        {std::vector<std::string>{"FLVKEYS_FAULT_RESET_AT=93", "FLVKEYS_FAULT_RESET_PEEK=1"}, reset,
         sockets, "48\n", 93}}) {
    for (Stdin how : ways) {
      SCOPED_TRACE(mode_name(how) + " " + faults[0]);
      const Outcome o = run(worked_example(), how, {.prefill = true, .faults = faults});
      EXPECT_EQ(o.out, out);
      EXPECT_EQ(o.err, message);
      EXPECT_EQ(o.status, 255);
      EXPECT_EQ(o.taken, std::uint64_t(taken));
    }
  }
}

// An input that is all there when the run starts is walked from a few
// looks, not read an ask at a time.
TEST(LookAhead, ServesManyAsksFromOneLook) {
  Counts counts;
  const std::string input = many_keyframes(1000);  // 2,001 asks
  for (Stdin how : kEveryWay) {
    SCOPED_TRACE(mode_name(how));
    const Outcome o = run(input, how, {.prefill = true, .faults = {counts.fault()}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, input.size());
    counts.read();
    EXPECT_LE(counts.calls, 10);
    // Nothing to wait for: the offsets go out in blocks.
    EXPECT_LE(counts.writes, int(o.out.size() / 4096 + 1));
  }
}

// A pipe that runs dry and fills again, 1,000 keyframes in four bursts of
// one write each, each written once flvkeys waits for it: the look ahead
// serves each burst, a few calls a burst, not one read an ask (2,006
// calls). Interrupted, every call is made twice; a pipe of 1 MiB holds more
// than a look sees.
TEST(LookAhead, PipeThatRunsDryKeepsItsLookAhead) {
  const std::string input = many_keyframes(1000);
  std::string want;
  for (int i = 0; i < 1000; ++i) want += std::to_string(13 + 16 * i) + "\n";
  // Each burst, at most PIPE_BUF bytes, arrives whole.
  const std::size_t burst = (input.size() + 3) / 4;
  ASSERT_LE(burst, std::size_t(PIPE_BUF));
  for (auto [faults, pipe_size, most] : {std::tuple{std::vector<std::string>{}, 0, 40},
                                         {std::vector<std::string>{"FLVKEYS_FAULT_EINTR=1"}, 0, 80},
                                         {std::vector<std::string>{}, 1 << 20, 40}}) {
    SCOPED_TRACE(std::to_string(faults.size()) + " " + std::to_string(pipe_size));
    Counts counts;
    faults.push_back(counts.fault());
    bool waited = true;
    const Outcome o = run(input, Stdin::pipe,
                          {.prepare =
                               [pipe_size = pipe_size](int fd) {
                                 if (pipe_size > 0) fcntl(fd, F_SETPIPE_SZ, pipe_size);
                               },
                           .faults = faults,
                           .feed =
                               [&](int fd, pid_t pid) {
                                 for (std::size_t at = 0; at < input.size(); at += burst) {
                                   waited = waited && wait_until_waiting(pid, false);
                                   write_all(fd, input.substr(at, burst));
                                 }
                                 return std::uint64_t(input.size());
                               }});
    EXPECT_TRUE(waited);
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, input.size());
    counts.read();
    EXPECT_LE(counts.calls, most);
  }
}

// A terminal on standard output gets each line in a write of its own, even
// where the whole input is there at once.
TEST(Output, OneWriteALineOnATerminal) {
  int ends[2];
  terminal_pair(ends);
  Counts counts;
  const Outcome o =
      run(many_keyframes(50), Stdin::file, {.stdout_fd = ends[1], .faults = {counts.fault()}});
  close(ends[1]);
  std::string want;
  for (int i = 0; i < 50; ++i) want += std::to_string(13 + 16 * i) + "\r\n";
  EXPECT_EQ(read_until(ends[0], want.substr(want.size() - 5)), want);
  close(ends[0]);
  EXPECT_EQ(o.status, 0);
  counts.read();
  EXPECT_EQ(counts.writes, 50);
}

// A socket whose peek offset cannot be told. Where the option is not
// known (ENOPROTOOPT, as under an emulator), one may be set all the same,
// and would make each look after the first skip bytes: the socket is read
// exactly. Where the socket has none (EOPNOTSUPP), it is looked into: a
// few calls, not a read an ask (40,001 asks). More than one look holds.
TEST(LookAhead, PeekOffsetThatCannotBeTold) {
  constexpr int kCount = 20000;
  const std::string input = many_keyframes(kCount);
  std::string want;
  for (int i = 0; i < kCount; ++i) want += std::to_string(13 + 16 * i) + "\n";
  for (auto [error, set, most] : {std::tuple{std::string("ENOPROTOOPT"), true, 1 << 30},
                                  {std::string("EOPNOTSUPP"), false, 30}}) {
    SCOPED_TRACE(error);
    Counts counts;
    const Outcome o =
        run(input, Stdin::socket,
            {.prefill = true,
             .prepare =
                 [set = set](int fd) {
                   const int zero = 0;
                   if (set)
                     ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero), 0);
                 },
             .faults = {"FLVKEYS_FAULT_PEEK_OFF=" + error, counts.fault()}});
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, input.size());
    counts.read();
    EXPECT_LE(counts.calls, most);
  }
}

// Bytes that trickle in one at a time, each sent once flvkeys waits for it:
// each costs a few calls, never a loop of looks that find nothing.
TEST(LookAhead, TrickleCostsAFewCallsAByte) {
  Counts counts;
  const std::string input = worked_example();
  for (Stdin how : {Stdin::pipe, Stdin::socket, Stdin::tcp}) {
    SCOPED_TRACE(mode_name(how));
    bool waited = true;
    const Outcome o = run(input, how, {.faults = {counts.fault()}, .feed = [&](int fd, pid_t pid) {
                                         for (char byte : input) {
                                           waited = waited && wait_until_waiting(pid, false);
                                           write_all(fd, std::string(1, byte));
                                         }
                                         return std::uint64_t(input.size());
                                       }});
    EXPECT_TRUE(waited);
    EXPECT_EQ(o.out, "48\n158\n222\n");
    EXPECT_EQ(o.status, 0);
    counts.read();
    EXPECT_LE(counts.calls, 3 * int(input.size()));
  }
}

// A live writer's tags, each in a write of its own, written once flvkeys
// waits for it: a pipe found empty is waited for and looked into again,
// so that each tag is seen in one look (three calls: the look that found
// nothing, the one after the wait, the take), not its header read alone
// and the rest looked at after it (four).
TEST(LookAhead, PipeWaitedForShowsEachWriteInOneLook) {
  constexpr int kCount = 200;
  const std::string input = many_keyframes(kCount);
  std::string want;
  for (int i = 0; i < kCount; ++i) want += std::to_string(13 + 16 * i) + "\n";
  Counts counts;
  bool waited = true;
  const Outcome o =
      run(input, Stdin::pipe, {.faults = {counts.fault()}, .feed = [&](int fd, pid_t pid) {
                                 waited = wait_until_waiting(pid, false);
                                 write_all(fd, input.substr(0, 13));
                                 for (std::size_t at = 13; at < input.size(); at += 16) {
                                   waited = waited && wait_until_waiting(pid, false);
                                   write_all(fd, input.substr(at, 16));
                                 }
                                 return std::uint64_t(input.size());
                               }});
  EXPECT_TRUE(waited);
  EXPECT_EQ(o.out, want);
  EXPECT_EQ(o.status, 0);
  counts.read();
  EXPECT_LE(counts.calls, 3 * kCount + kCount / 2);
}

TEST(CloseError, AtTheEndIsAWriteError) {
  for (Stdin how : kEveryWay) {
    const Outcome o = run(worked_example(), how, {.faults = {"FLVKEYS_FAULT_CLOSE=1"}});
    EXPECT_EQ(o.out, "48\n158\n222\n");
    EXPECT_EQ(o.err, "Fatal: Cannot write standard output: Input/output error\n");
    EXPECT_EQ(o.status, 255);
  }
}

TEST(ChangingFile, GrowingFileIsReadUntilAReadFindsTheEnd) {
  // A recording still being written: the tags added before a read found
  // the end are walked, as plain reads would have found them.
  std::vector<std::uint64_t> keys;
  const std::string first = flv_header() + tags_from(13, 40, keys);
  const std::string more = tags_from(first.size(), 10, keys);
  const Scratch folder("grow");
  const std::string name = folder.path + "/more";
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  write_all(fd, more);
  close(fd);
  for (int call : {2, 5}) {
    SCOPED_TRACE("grown before call " + std::to_string(call));
    const Outcome o = run(
        first, Stdin::file,
        {.faults = {"FLVKEYS_FAULT_CALL=" + std::to_string(call), "FLVKEYS_FAULT_GROW=" + name}});
    EXPECT_EQ(o.out, lines(keys, first.size() + more.size()));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, first.size() + more.size());
  }
}

// A file cut shorter under the walk, before the first call on it at or
// past a chosen byte, whatever calls came before. The tags are of 100,015
// bytes, with keyframes at 13, 400,073, 800,133 and on: a look of 262,159
// bytes at 0 holds the first three tags, then a small look at each tag from
// the one at 300,058 on serves it, as each body runs past the last look; the
// position is moved over the walked bytes once, at the end. What the walk
// found before the cut stands, and the walk ends at the file's new end. The
// position is left there, but never behind the last bytes the walk examined
// (a reader that got them has moved past them), and never behind where it
// stood.
struct CutCase {
  const char *name;
  std::uint64_t past;  // the cut comes before the first call at this byte or past it
  std::uint64_t size;  // the file is cut to this many bytes
  std::string out;
  std::uint64_t taken;
  std::vector<std::string> more_faults = {};
  std::uint64_t skipped = 0;
  std::string err = "";
  int status = 0;
};

const std::string kThreeKeys = "13\n400073\n800133\n";

const CutCase kCuts[] = {
    {"BeyondAllLookedAt", 300058, 1000000, kThreeKeys, 1000000},
    {"BeyondAllLookedAtLater", 400073, 1000000, kThreeKeys, 1000000},
    {"BeyondAllLookedAtLatest", 700118, 1000000, kThreeKeys, 1000000},
    // The first look held the tags at 13, 100,028 and 200,043.
    {"InsideTheFirstLook", 300058, 100000, "13\n", 200043 + 12},
    // The walk read the keyframe at 400,073 and its body's first byte.
    {"BehindAKeyframeRead", 400073 + 12, 300000, "13\n400073\n", 400073 + 12},
    // The same, every other call interrupted.
    {"BehindAKeyframeReadInterrupted",
     400073 + 12,
     300000,
     "13\n400073\n",
     400073 + 12,
     {"FLVKEYS_FAULT_EINTR=1"}},
    // Cut inside the header of the keyframe at 400,073, which the walk
    // never gets whole: the position is at the new end, inside it.
    {"InsideAHeader", 400073, 400073 + 5, "13\n", 400073 + 5},
    // The run began at byte 1,000 of the file, and the file is cut to 500
    // before anything is read: nothing is there, and the position stays.
    {"BehindThePosition", 0, 500, "", 0, {}, 1000, signature_message(""), 255},
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class FileCut : public testing::TestWithParam<CutCase> {};

TEST_P(FileCut, EndsTheWalkAtTheNewEnd) {
  const CutCase &c = GetParam();
  std::vector<std::uint64_t> keys;
  const std::string input = flv_header() + tags_from(13, 40, keys);
  std::vector<std::string> faults = {"FLVKEYS_FAULT_CALL_PAST=" + std::to_string(c.past),
                                     "FLVKEYS_FAULT_SIZE=" + std::to_string(c.size)};
  faults.insert(faults.end(), c.more_faults.begin(), c.more_faults.end());
  const Outcome o = run(input, Stdin::file, {.skipped = c.skipped, .faults = faults});
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.taken, c.taken);
}

INSTANTIATE_TEST_SUITE_P(Points, FileCut, testing::ValuesIn(kCuts),
                         [](const auto &info) { return std::string(info.param.name); });

// A regular file of large tags: each costs a small look, a call or two, and
// no more of its body is read than that look, a page; never a whole window
// past a body. The position is moved once. The shim says whether pages are
// cached, so that the kernel's answer for a file just written never enters
// into it. With nothing in the page cache, a look past a body of 200,000
// bytes, or past the second of two bodies of 100,000 (the first is read
// past as a window), asks for cached pages, then reads a page; where one
// body in two is small, as a keyframe among smaller frames, whole windows
// are read, so that read-ahead streams over them, a call or two for three
// or four tags. With no way to ask for cached pages alone (refused once,
// whatever the error, and not asked again), or calls interrupted or cut
// short, the answer is the same.
TEST(LargeTags, ReadOnlyWhereExamined) {
  Counts counts;
  struct Row {
    const char *fault;
    std::uint32_t body, other;
    int calls;    // at most, or 0: not counted
    int windows;  // whole windows read at most, then a page past each body;
                  // or 0: not counted
  };
  for (const Row &row : {Row{"", 100000, 0, 40 + 4, 1},
                         {"FLVKEYS_FAULT_COLD=1", 100000, 0, 2 * 40 + 4, 2},
                         {"FLVKEYS_FAULT_COLD=1", 200000, 0, 2 * 40 + 4, 1},
                         {"FLVKEYS_FAULT_COLD=1", 100000, 30000, 40 / 2 + 4, 0},
                         {"FLVKEYS_FAULT_REFUSE=nowait", 100000, 0, 40 + 5, 1},
                         {"FLVKEYS_FAULT_REFUSE=nowait:EPERM", 100000, 0, 40 + 5, 1},
                         {"FLVKEYS_FAULT_EINTR=1", 100000, 0, 0, 1},
                         {"FLVKEYS_FAULT_SHORT=7", 100000, 0, 0, 1}}) {
    SCOPED_TRACE(std::string(row.fault) + " " + std::to_string(row.body) + " " +
                 std::to_string(row.other));
    std::vector<std::uint64_t> keys;
    const std::string input = flv_header() + tags_from(13, 40, keys, row.body, row.other);
    const Outcome o =
        run(input, Stdin::file, {.faults = {counts.fault(), "FLVKEYS_FAULT_WARM=1", row.fault}});
    EXPECT_EQ(o.out, lines(keys, input.size()));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, input.size());
    counts.read();
    if (row.calls > 0) EXPECT_LE(counts.calls, row.calls);
    if (row.windows > 0) EXPECT_LE(counts.copied, row.windows * 262159u + 40 * 4096);
  }
}

// Tags of 30,000 and 41,000 bytes by turns, as a 1080p recording's, 71 MB
// of them: where the pages are cached, the walk looks at most headers with
// a small look; after a small look that finds its pages not cached, every
// look over the next 64 MiB is a whole window, read at once from where the
// last one ended, and none asks for cached pages; past them small looks
// ask again, and where the pages are cached from there on, a page is read
// past each body.
TEST(LargeTags, ColdFileReadsWindowsAfterALookNotCached) {
  Counts counts;
  std::vector<std::uint64_t> keys;
  const std::string input = flv_header() + tags_from(13, 2000, keys, 30000, 41000);
  const std::uint64_t span = std::uint64_t{64} << 20;
  for (const char *fault :
       {"FLVKEYS_FAULT_WARM=1", "FLVKEYS_FAULT_COLD=1", "FLVKEYS_FAULT_WARM=2"}) {
    SCOPED_TRACE(fault);
    const Outcome o = run(input, Stdin::file, {.faults = {counts.fault(), fault}});
    EXPECT_EQ(o.out, lines(keys, input.size()));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, input.size());
    counts.read();
    const std::string which = fault;
    if (which == "FLVKEYS_FAULT_WARM=1") {
      EXPECT_GT(counts.cached_asks, 1000);
      EXPECT_LE(counts.copied, 262159u + 2000 * 4096);
    } else if (which == "FLVKEYS_FAULT_COLD=1") {
      // A span's windows, then one look not cached, then the next span's;
      // each window read from where the one before ended, so that every
      // byte is read but the gaps before the two looks not cached.
      EXPECT_EQ(counts.cached_asks, 2);
      EXPECT_GE(counts.copied, input.size() - 2 * 65536);
    } else {
      EXPECT_GT(counts.cached_asks, 50);
      EXPECT_GT(counts.copied, span * 3 / 4);
      EXPECT_LT(counts.copied, span + 262159u + 1000 * 4096);
    }
  }
}

// The same tags through a pipe, whether it holds the whole input before
// the run or gets it as it comes: every offset is there, and every byte
// taken. Where the pipe holds them all, past each body the walked bytes are
// taken unread and a page of the next look is read, so that the bodies are
// never copied (as they come, what a look finds depends on the writer's
// pace). Where the rest of a look cannot be dropped, the input is read
// exactly from there, with the same answer.
TEST(LargeTags, PipeReadsAPagePastEachBody) {
  Counts counts;
  std::vector<std::uint64_t> keys;
  const std::string input = flv_header() + tags_from(13, 28, keys, 30000, 41000);
  for (const bool prefill : {false, true}) {
    for (const char *fault : {"", "FLVKEYS_FAULT_REFUSE=drain"}) {
      SCOPED_TRACE(std::string(fault) + (prefill ? " prefilled" : ""));
      const Outcome o =
          run(input, Stdin::pipe, {.prefill = prefill, .faults = {counts.fault(), fault}});
      EXPECT_EQ(o.out, lines(keys, input.size()));
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.taken, input.size());
      counts.read();
      if (prefill && *fault == '\0') EXPECT_LE(counts.copied, 262159u + 28 * 6144);
      if (prefill && *fault != '\0') EXPECT_GT(counts.copied, input.size() * 3 / 4);
    }
  }
}

// A cold file of such tags, cut short at points across its windows and the
// gaps read between them, or whole with one byte there that cannot be read:
// the offsets, the message, the status and the bytes taken are those of
// plain reads, which never ask for cached pages; a byte the walk does not
// examine, in a gap or not, never stops it.
TEST(LargeTags, ColdFileGivesWhatPlainReadsGive) {
  std::vector<std::uint64_t> keys;
  const std::string whole = flv_header() + tags_from(13, 40, keys, 30000, 41000);
  for (std::size_t at = 13; at <= whole.size(); at += 19997) {
    for (const bool cut : {true, false}) {
      SCOPED_TRACE(std::to_string(at) + (cut ? " cut" : " unreadable"));
      const std::string input = cut ? whole.substr(0, at) : whole;
      std::vector<std::string> faults;
      if (!cut) faults = {"FLVKEYS_FAULT_EIO_AT=" + std::to_string(at), "FLVKEYS_FAULT_EIO_LEN=1"};
      faults.push_back("FLVKEYS_FAULT_COLD=1");
      const Outcome cold = run(input, Stdin::file, {.faults = faults});
      faults.back() = "FLVKEYS_FAULT_REFUSE=nowait";
      const Outcome plain = run(input, Stdin::file, {.faults = faults});
      EXPECT_EQ(cold.out, plain.out);
      EXPECT_EQ(cold.err, plain.err);
      EXPECT_EQ(cold.status, plain.status);
      EXPECT_EQ(cold.taken, plain.taken);
    }
  }
}

// A stream socket of large tags, all there before the run: the bodies are
// taken without a copy, and past each a peek copies a page at most, where
// the walk finds the next header and the first byte of its body.
TEST(LargeTags, SocketPeeksAPagePastEachBody) {
  Counts counts;
  std::vector<std::uint64_t> keys;
  const std::string input = flv_header() + tags_from(13, 20, keys, 200000);
  for (Stdin how : {Stdin::socket, Stdin::tcp}) {
    SCOPED_TRACE(mode_name(how));
    const Outcome o = run(input, how, {.prefill = true, .faults = {counts.fault()}});
    EXPECT_EQ(o.out, lines(keys, input.size()));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, input.size());
    counts.read();
    // The first look's whole window, then a page past each body.
    EXPECT_LE(counts.peeked, 262159u + 20 * 4096);
  }
}

// Large tags on a stream socket, whose walked bodies are taken before the
// look: wherever the input ends or fails, the answer and the bytes taken
// are those of plain reads (the peek refused), given all at once, or as the
// writer sends them, on a blocking or a non-blocking socket.
TEST(LargeTags, SocketGivesWhatPlainReadsGive) {
  std::vector<std::uint64_t> keys;
  const std::string whole = flv_header() + tags_from(13, 6, keys, 200000);
  // The third tag's header, and a point inside its body.
  const std::size_t third = 13 + 2 * 200015, inside = third + 11 + 50000;
  const std::string at = "=" + std::to_string(inside);
  for (const std::size_t end :
       {whole.size(), inside, third + 11, third + 12, third + 200013, third + 200015 + 5}) {
    for (const std::string &fault :
         {std::string("FLVKEYS_FAULT_ONE_END=1"), std::string("FLVKEYS_FAULT_EINTR=1"),
          "FLVKEYS_FAULT_RESET_AT" + at, "FLVKEYS_FAULT_TAKE_EIO_AT" + at,
          "FLVKEYS_FAULT_EIO_AT" + at}) {
      for (Stdin how : {Stdin::socket, Stdin::tcp}) {
        for (const auto &[nonblocking, prefill] :
             {std::pair{false, false}, {false, true}, {true, false}}) {
          SCOPED_TRACE(std::to_string(end) + " " + fault + " " + mode_name(how) +
                       (prefill ? " prefilled" : "") + (nonblocking ? " non-blocking" : ""));
          const std::string input = whole.substr(0, end);
          Launch launch = {.nonblocking_stdin = nonblocking, .prefill = prefill, .faults = {fault}};
          const Outcome o = run(input, how, launch);
          launch.faults.push_back("FLVKEYS_FAULT_REFUSE=peek");
          const Outcome plain = run(input, how, launch);
          EXPECT_EQ(o.out, plain.out);
          EXPECT_EQ(o.err, plain.err);
          EXPECT_EQ(o.status, plain.status);
          EXPECT_EQ(o.taken, plain.taken);
        }
      }
    }
  }
}

// The null sink must be the null device: a file or a FIFO standing at
// /dev/null gets none of the input, and the run does not wait for it.
TEST(NullSink, AnythingElseAtDevNullIsNotWrittenTo) {
  const Scratch folder("null");
  ASSERT_NE(folder.path, "");
  const std::string file = folder.path + "/file", fifo = folder.path + "/fifo";
  close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A character device too, but not the null one: a terminal, whose other
  // side would show what was written to it.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string tty = ptsname(terminal);
  ASSERT_EQ(fcntl(terminal, F_SETFL, O_NONBLOCK), 0);
  const std::string input = sample("h264_aac.flv");
  // And a file that says it is a block device with the null device's
  // numbers.
  for (const auto &[at, also] :
       {std::pair{file, ""}, {fifo, ""}, {tty, ""}, {file, "FLVKEYS_FAULT_NULL_BLOCK=1"}})
    for (Stdin how : {Stdin::pipe, Stdin::socket}) {
      SCOPED_TRACE(at + " " + also + " " + mode_name(how));
      const Outcome o = run(input, how, {.faults = {"FLVKEYS_FAULT_NULL=" + at, also}});
      EXPECT_EQ(o.out, sample("h264_aac.keys"));
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.taken, input.size());
      EXPECT_EQ(read_file(file), "");
      char shown;
      EXPECT_EQ(read(terminal, &shown, 1), -1);
    }
  close(terminal);
}

// A regular file whose size says it holds fewer bytes than it does, as some
// pseudo-files' sizes do: the walked bytes are taken over whatever the size
// says, to the end of the last body, which the walk walked over unexamined,
// or to the oversize body where the run stops.
TEST(PseudoFile, SizeShortOfWhatItHolds) {
  // The last walked byte unreadable says nothing of whether the file holds
  // it: the position goes past it all the same.
  const std::string last = std::to_string(worked_example().size() - 1);
  for (const auto &[input, err, status, taken, more] :
       {std::tuple{worked_example(), std::string(), 0, worked_example().size(),
                   std::vector<std::string>{}},
        {kExample, size_message(300000, kExampleTaken), 255, kExampleTaken, {}},
        {worked_example(),
         std::string(),
         0,
         worked_example().size(),
         {"FLVKEYS_FAULT_EIO_AT=" + last, "FLVKEYS_FAULT_EIO_LEN=1"}}}) {
    std::vector<std::string> faults = {"FLVKEYS_FAULT_STAT_SIZE=100"};
    faults.insert(faults.end(), more.begin(), more.end());
    const Outcome o = run(input, Stdin::file, {.faults = faults});
    EXPECT_EQ(o.out, "48\n158\n222\n");
    EXPECT_EQ(o.err, err);
    EXPECT_EQ(o.status, status);
    EXPECT_EQ(o.taken, taken);
  }
}

// A regular file that says it holds nothing, as a pseudo-file or a live
// file served by FUSE does, may make a read wait for bytes still to come:
// it is read exactly, each ask alone, the offsets out before each read.
TEST(PseudoFile, ReadAnAskAtATime) {
  const Scratch folder("pause");
  ASSERT_NE(folder.path, "");
  const std::string go = folder.path + "/go";
  // Bytes past 109 never come: the stop at 104 needs none of them.
  Outcome o = run(sample("oversize.flv"), Stdin::file,
                  {.faults = {"FLVKEYS_FAULT_STAT_SIZE=0", "FLVKEYS_FAULT_PAUSE_AT=109",
                              "FLVKEYS_FAULT_PAUSE_FOR=" + go}});
  EXPECT_EQ(o.out, "48\n");
  EXPECT_EQ(o.err, size_message(262145, 104));
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.taken, 104u);
  // Bytes from 100 on come once the keyframe at 48 is out.
  int shown[2];
  ASSERT_EQ(pipe2(shown, O_CLOEXEC), 0);
  std::string first;
  o = run(worked_example(), Stdin::file,
          {.stdout_fd = shown[1],
           .faults = {"FLVKEYS_FAULT_STAT_SIZE=0", "FLVKEYS_FAULT_PAUSE_AT=100",
                      "FLVKEYS_FAULT_PAUSE_FOR=" + go},
           .meanwhile = [&](pid_t, int) {
             first = read_until(shown[0], "\n");
             close(open(go.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
           }});
  close(shown[1]);
  EXPECT_EQ(first, "48\n");
  EXPECT_EQ(read_until(shown[0], "222\n"), "158\n222\n");
  close(shown[0]);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.taken, worked_example().size());
  unlink(go.c_str());
}

// A socket's take of a large body waits for bytes still to come, so the
// offsets found go out first.
TEST(LargeTags, OffsetsLeaveBeforeATakeWaits) {
  const Scratch folder("pause");
  ASSERT_NE(folder.path, "");
  const std::string go = folder.path + "/go";
  std::vector<std::uint64_t> keys;
  const std::string input = flv_header() + tags_from(13, 8, keys, 200000);
  for (Stdin how : {Stdin::socket, Stdin::tcp}) {
    SCOPED_TRACE(mode_name(how));
    int shown[2];
    ASSERT_EQ(pipe2(shown, O_CLOEXEC), 0);
    std::string first;
    // Bytes from inside the body of the keyframe at 800,073 on come once
    // its offset is out.
    const Outcome o =
        run(input, how,
            {.stdout_fd = shown[1],
             .prefill = true,
             .faults = {"FLVKEYS_FAULT_PAUSE_AT=900000", "FLVKEYS_FAULT_PAUSE_FOR=" + go},
             .meanwhile = [&](pid_t, int) {
               first = read_until(shown[0], "800073\n");
               close(open(go.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
             }});
    close(shown[1]);
    close(shown[0]);
    unlink(go.c_str());
    EXPECT_EQ(first, lines(keys, input.size()));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, input.size());
  }
}

}  // namespace
