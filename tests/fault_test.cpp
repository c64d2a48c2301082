// Faults that a plain run cannot cause, injected at chosen points by a
// preloaded shim: read errors, interrupted calls, a failing close, files
// that grow or shrink while they are read.
#include <gtest/gtest.h>
#include <fcntl.h>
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
// short reads, looks and takes must go on to the whole ask.
class ShortCalls : public testing::TestWithParam<std::tuple<Case, Stdin>> {};

TEST_P(ShortCalls, GiveTheSameAnswer) {
  const auto &[c, how] = GetParam();
  const Outcome o =
      run(c.input, how, {.faults = {"FLVKEYS_FAULT_SHORT=7", "FLVKEYS_FAULT_ONE_END=1"}});
  expect_shown(c, o);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortCalls,
                         testing::Combine(testing::ValuesIn(kCases), testing::ValuesIn(kEveryWay)),
                         case_and_way);

// Where the kernel refuses a call: a pipe that cannot be looked into, or a
// socket that cannot be peeked into, is read exactly as the walk asks; the
// walked bytes of a pipe that cannot be spliced away, or of a file whose
// position cannot be moved, are read.
class Refused : public testing::TestWithParam<std::tuple<Case, std::pair<std::string, Stdin>>> {};

TEST_P(Refused, GivesTheSameAnswer) {
  const auto &[c, refusal] = GetParam();
  const Outcome o =
      run(c.input, refusal.second,
          {.faults = {"FLVKEYS_FAULT_REFUSE=" + refusal.first, "FLVKEYS_FAULT_ONE_END=1"}});
  expect_shown(c, o);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    testing::Combine(testing::ValuesIn(kCases),
                     testing::Values(std::pair{std::string("tee"), Stdin::pipe},
                                     std::pair{std::string("splice"), Stdin::pipe},
                                     std::pair{std::string("move"), Stdin::file},
                                     std::pair{std::string("nowait"), Stdin::file},
                                     std::pair{std::string("splice"), Stdin::socket},
                                     std::pair{std::string("peek"), Stdin::socket},
                                     std::pair{std::string("peek"), Stdin::tcp})),
    [](const auto &info) {
      std::string refused = std::get<1>(info.param).first;
      refused[0] = char(std::toupper(refused[0]));
      return std::string(std::get<0>(info.param).name) + "No" + refused +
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
};

std::string sample(const char *name) { return read_file(data_path(name)); }

// Tags of 100,000 bytes, every fourth a keyframe, from the given offset on;
// keys gets the keyframes' offsets.
std::string tags_from(std::uint64_t at, int count, std::vector<std::uint64_t> &keys) {
  std::string s;
  for (int i = 0; i < count; ++i, at += 100015) {
    if (i % 4 == 0) keys.push_back(at);
    s += flv_tag(9, 100000, i % 4 == 0 ? 0x17 : 0x27);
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
};

void PrintTo(const ReadErrorCase &c, std::ostream *os) { *os << c.name; }

// Each case also with calls that move a few bytes at most, so that the
// walked bytes are taken in many calls while the error is held further on.
class ReadError : public testing::TestWithParam<std::tuple<ReadErrorCase, Stdin, bool>> {};

TEST_P(ReadError, WalksWhatArrivedThenStops) {
  const auto &[c, how, short_calls] = GetParam();
  std::vector<std::string> faults = {"FLVKEYS_FAULT_EIO_AT=" + std::to_string(c.error_at)};
  if (short_calls) faults.push_back("FLVKEYS_FAULT_SHORT=7");
  const Outcome o = run(c.input, how, {.faults = faults});
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.taken, how == Stdin::file && c.file_taken != 0 ? c.file_taken : c.taken);
}

INSTANTIATE_TEST_SUITE_P(Points, ReadError,
                         testing::Combine(testing::ValuesIn(kReadErrors),
                                          testing::ValuesIn(kEveryWay), testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  mode_name(std::get<1>(info.param)) +
                                  (std::get<2>(info.param) ? "ShortCalls" : "");
                         });

// A damaged stretch in bytes the walk does not examine: a regular file,
// read only where the walk examines it, gives the whole answer; a pipe, whose
// every byte is read, ends at the stretch with the read message.
struct DamageCase {
  const char *name;
  std::string input;
  std::uint64_t at, length;
  std::string out, pipe_out;  // the answer on a regular file, and on a pipe
};

std::vector<std::uint64_t> no_keys;
const DamageCase kDamage[] = {
    // Flags, DataOffset and PreviousTagSize0.
    {"InTheFileHeader", worked_example(), 4, 9, "48\n158\n222\n", ""},
    {"InsideABodyOfTheSample", sample("h264_aac.flv"), 30000, 20, sample("h264_aac.keys"),
     "321\n407\n10264\n20538\n"},
    // Most of a body of 100,000 bytes, many small looks long.
    {"AcrossALargeBody", flv_header() + tags_from(13, 8, no_keys), 100100, 99900,
     "13\n400073\n", "13\n"},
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
// left where the failure came.
TEST(TakeError, AfterTheWalkIsAReadError) {
  for (Stdin how : kEveryWay) {
    SCOPED_TRACE(mode_name(how));
    const Outcome o =
        run(worked_example(), how, {.prefill = true, .faults = {"FLVKEYS_FAULT_TAKE_EIO_AT=50"}});
    EXPECT_EQ(o.out, "48\n158\n222\n");
    EXPECT_EQ(o.err, kReadMessage);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.taken, 50u);
  }
}

// An input that is all there when the run starts is walked from a few
// looks, not read an ask at a time.
TEST(LookAhead, ServesManyAsksFromOneLook) {
  char name[] = "/tmp/flvkeys-count-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string input = many_keyframes(1000);  // 2,001 asks
  for (Stdin how : kEveryWay) {
    SCOPED_TRACE(mode_name(how));
    const Outcome o =
        run(input, how, {.prefill = true, .faults = {"FLVKEYS_FAULT_COUNT=" + std::string(name)}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, input.size());
    std::istringstream counts(read_file(name));
    int calls = 0, writes = 0;
    counts >> calls >> writes;
    EXPECT_LE(calls, 10);
    // Nothing to wait for: the offsets go out in blocks.
    EXPECT_LE(writes, int(o.out.size() / 4096 + 1));
  }
  unlink(name);
}

// Bytes that trickle in one at a time, each sent once flvkeys waits for it:
// each costs a few calls, never a loop of looks that find nothing.
TEST(LookAhead, TrickleCostsAFewCallsAByte) {
  char name[] = "/tmp/flvkeys-count-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string input = worked_example();
  for (Stdin how : {Stdin::pipe, Stdin::socket, Stdin::tcp}) {
    SCOPED_TRACE(mode_name(how));
    bool waited = true;
    const Outcome o = run(
        input, how,
        {.faults = {"FLVKEYS_FAULT_COUNT=" + std::string(name)}, .feed = [&](int fd, pid_t pid) {
           for (char byte : input) {
             waited = waited && wait_until_waiting(pid, false);
             write_all(fd, std::string(1, byte));
           }
           return std::uint64_t(input.size());
         }});
    EXPECT_TRUE(waited);
    EXPECT_EQ(o.out, "48\n158\n222\n");
    EXPECT_EQ(o.status, 0);
    const int calls = std::stoi(read_file(name));
    EXPECT_LE(calls, 3 * int(input.size()));
  }
  unlink(name);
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
  char name[] = "/tmp/flvkeys-grow-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  write_all(fd, more);
  close(fd);
  for (int call : {2, 5}) {
    SCOPED_TRACE("grown before call " + std::to_string(call));
    const Outcome o = run(first, Stdin::file,
                          {.faults = {"FLVKEYS_FAULT_CALL=" + std::to_string(call),
                                      "FLVKEYS_FAULT_GROW=" + std::string(name)}});
    EXPECT_EQ(o.out, lines(keys, first.size() + more.size()));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, first.size() + more.size());
  }
  unlink(name);
}

// A file cut shorter under the walk. The tags are of 100,015 bytes, with
// keyframes at 13, 400,073, 800,133 and on; the calls on the file are a look
// of 262,159 bytes at 0, then a small look at each tag from the one at
// 300,058 on (call 2), 400,073 (call 3), 500,088 (call 4), and so on, as
// each body runs past the last look; the position is moved over the walked
// bytes once, at the end. What the walk found before the cut stands, and
// the walk ends at the file's new end. The position is left there, but
// never behind the last bytes the walk examined (a reader that got them
// has moved past them), and never behind where it stood.
struct CutCase {
  const char *name;
  int call;           // the cut comes before this call on standard input
  std::uint64_t size; // the file is cut to this many bytes
  std::string out;
  std::uint64_t taken;
  std::vector<std::string> more_faults = {};
  std::uint64_t skipped = 0;
  std::string err = "";
  int status = 0;
};

const std::string kThreeKeys = "13\n400073\n800133\n";

const CutCase kCuts[] = {
    {"BeyondAllLookedAt", 2, 1000000, kThreeKeys, 1000000},
    {"BeyondAllLookedAtLater", 3, 1000000, kThreeKeys, 1000000},
    {"BeyondAllLookedAtLatest", 6, 1000000, kThreeKeys, 1000000},
    // The first look held the tags at 13, 100,028 and 200,043.
    {"InsideTheFirstLook", 2, 100000, "13\n", 200043 + 12},
    // The walk read the keyframe at 400,073 and its body's first byte.
    {"BehindAKeyframeRead", 4, 300000, "13\n400073\n", 400073 + 12},
    // The same, every other call interrupted: the calls count twice.
    {"BehindAKeyframeReadInterrupted", 7, 300000, "13\n400073\n", 400073 + 12,
     {"FLVKEYS_FAULT_EINTR=1"}},
    // The run began at byte 1,000 of the file, and the file is cut to 500
    // before anything is read: nothing is there, and the position stays.
    {"BehindThePosition", 1, 500, "", 0, {}, 1000, signature_message(""), 255},
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class FileCut : public testing::TestWithParam<CutCase> {};

TEST_P(FileCut, EndsTheWalkAtTheNewEnd) {
  const CutCase &c = GetParam();
  std::vector<std::uint64_t> keys;
  const std::string input = flv_header() + tags_from(13, 40, keys);
  std::vector<std::string> faults = {"FLVKEYS_FAULT_CALL=" + std::to_string(c.call),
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

// What the shim counted: calls on standard input, writes to standard
// output, bytes read out of standard input.
struct Counts {
  int calls = 0, writes = 0;
  std::uint64_t copied = 0;
};

Counts counted(const std::string &path) {
  std::istringstream in(read_file(path));
  Counts c;
  in >> c.calls >> c.writes >> c.copied;
  return c;
}

// A regular file of large tags: each costs a small look, a call or two, and
// no more of its body is read than that look; the position is moved once.
// With nothing in the page cache, or no way to ask for cached pages alone,
// or calls interrupted or cut short, the answer is the same.
TEST(LargeTags, ReadOnlyWhereExamined) {
  char name[] = "/tmp/flvkeys-count-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  std::vector<std::uint64_t> keys;
  const std::string input = flv_header() + tags_from(13, 40, keys);
  const std::string count = "FLVKEYS_FAULT_COUNT=" + std::string(name);
  for (const std::vector<std::string> &faults :
       std::vector<std::vector<std::string>>{{count},
                                             {count, "FLVKEYS_FAULT_COLD=1"},
                                             {count, "FLVKEYS_FAULT_REFUSE=nowait"},
                                             {count, "FLVKEYS_FAULT_EINTR=1"},
                                             {count, "FLVKEYS_FAULT_SHORT=7"}}) {
    SCOPED_TRACE(faults.back());
    const Outcome o = run(input, Stdin::file, {.faults = faults});
    EXPECT_EQ(o.out, lines(keys, input.size()));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.taken, input.size());
    if (faults.size() == 1) {
      const Counts c = counted(name);
      EXPECT_LE(c.calls, 40 + 4);
      EXPECT_LE(c.copied, 262159 + 40 * 4096);
    }
  }
  unlink(name);
}

// The null sink must be the null device: a file or a FIFO standing at
// /dev/null gets none of the input, and the run does not wait for it.
TEST(NullSink, AnythingElseAtDevNullIsNotWrittenTo) {
  char dir[] = "/tmp/flvkeys-null-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/file", fifo = std::string(dir) + "/fifo";
  close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string input = sample("h264_aac.flv");
  for (const std::string &at : {file, fifo})
    for (Stdin how : {Stdin::pipe, Stdin::socket}) {
      SCOPED_TRACE(at + " " + mode_name(how));
      const Outcome o = run(input, how, {.faults = {"FLVKEYS_FAULT_NULL=" + at}});
      EXPECT_EQ(o.out, sample("h264_aac.keys"));
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.taken, input.size());
      EXPECT_EQ(read_file(file), "");
    }
  unlink(file.c_str());
  unlink(fifo.c_str());
  rmdir(dir);
}

// A regular file that says it holds nothing, as a pseudo-file or a live
// file served by FUSE does, may make a read wait for bytes still to come:
// it is read exactly, each ask alone, the offsets out before each read.
TEST(PseudoFile, ReadAnAskAtATime) {
  char dir[] = "/tmp/flvkeys-pause-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string go = std::string(dir) + "/go";
  // Bytes past 109 never come: the stop at 104 needs none of them.
  Outcome o = run(sample("oversize.flv"), Stdin::file,
                  {.faults = {"FLVKEYS_FAULT_NO_SIZE=1", "FLVKEYS_FAULT_PAUSE_AT=109",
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
           .faults = {"FLVKEYS_FAULT_NO_SIZE=1", "FLVKEYS_FAULT_PAUSE_AT=100",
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
  rmdir(dir);
}

}  // namespace
