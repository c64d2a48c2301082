// flvkeys-record as a user runs it, on every way of giving standard input:
// standard output is the input, byte for byte; FILE is its header, the
// head's onMetaData and then the input's tags but its first onMetaData,
// which flvkeys-times reads there at their offsets moved by the head; the
// messages and statuses; a full disk, with the fault shim. tests/record.sh
// checks what the head holds, with ffprobe and an oracle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flv.hpp"
#include "run.hpp"

namespace {

const std::string kSample = read_file(data_path("h264_aac.flv"));
constexpr std::size_t kHeader = 13, kTagHeader = 11, kBackPointer = 4;

std::uint64_t ui24(const std::string &s, std::size_t at) {
  return std::uint64_t(static_cast<unsigned char>(s[at])) << 16 |
         std::uint64_t(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<unsigned char>(s[at + 2]);
}

// The size of the tag at `at`, with its back-pointer.
std::uint64_t tag_size(const std::string &s, std::size_t at) {
  return kTagHeader + ui24(s, at + 1) + kBackPointer;
}

bool is_metadata(const std::string &s, std::size_t at) {
  return s.size() > at + kTagHeader + 13 && s[at] == 18 &&
         s.compare(at + kTagHeader, 13, std::string("\x02\x00\x0aonMetaData", 13)) == 0;
}

// What flvkeys-times prints of a file, each offset past `from` moved by
// `by`.
std::string times_of(const std::string &path, std::uint64_t from = 0, std::int64_t by = 0) {
  const Outcome o = run("", Stdin::file, {.program = Program::times, .args = {path}});
  std::istringstream lines(o.out);
  std::string moved;
  std::uint64_t offset, time;
  while (lines >> offset >> time)
    moved += std::to_string(offset >= from ? std::uint64_t(std::int64_t(offset) + by) : offset) +
             " " + std::to_string(time) + "\n";
  return moved + "status " + std::to_string(o.status) + " " + o.err;
}

struct Row {
  std::string name;
  std::string input;
  std::vector<std::string> args;    // before FILE
  std::vector<std::string> faults;  // the shim's
  int status = 0;
  std::string err;         // "%s" stands for FILE's name
  std::uint64_t kept = 0;  // FILE's bytes past the head: 0, the input's
                           // after its first onMetaData
  std::uint64_t room = 0;  // the entries the head holds: 0, the default
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

std::string with_file(std::string s, const std::string &path) {
  const std::size_t at = s.find("%s");
  return at == std::string::npos ? s : s.replace(at, 2, path);
}

// The sample without its onMetaData, with a second one after the first,
// and cut inside a body.
std::string without_metadata() {
  return kSample.substr(0, kHeader) + kSample.substr(kHeader + tag_size(kSample, kHeader));
}
std::string twice() { return kSample + kSample.substr(kHeader); }

const std::vector<Row> kRows = {
    {"Sample", kSample},
    {"NoMetadata", without_metadata()},
    {"TwoMetadata",
     kSample.substr(0, kHeader + tag_size(kSample, kHeader)) + kSample.substr(kHeader)},
    {"CutInsideABody", kSample.substr(0, 10300)},
    {"HeaderAlone", kSample.substr(0, kHeader)},
    {"SmallRoom",
     kSample,
     {"--room", "2", "--every", "0"},
     {},
     0,
     "flvkeys-record: %s: more keyframes than the room for 2: the index thinned to its room\n"},
    {"NotFlv", "FLX\001", {}, {}, 255, "Fatal: FLV file not starting with FLV 'FLX'\n"},
    // A full disk past the head: the whole tags before it kept.
    {"FullDisk",
     twice(),
     {"--room", "20"},
     {"FLVKEYS_FAULT_NOSPACE_AT=20000"},
     1,
     "flvkeys-record: %s: No space left on device\n",
     20000},
};

class Record : public testing::TestWithParam<std::tuple<Stdin, Row>> {};

TEST_P(Record, CopiesTheStreamAndWritesFile) {
  const auto &[how, row] = GetParam();
  Scratch scratch("record");
  const std::string path = scratch.path + "/rec.flv";
  std::vector<std::string> args = row.args;
  args.push_back(path);
  const Outcome o = run(row.input, how, {.args = args, .faults = row.faults});
  EXPECT_EQ(o.status, row.status);
  EXPECT_EQ(o.err, with_file(row.err, path));
  if (row.status == 255) {
    EXPECT_EQ(o.out, "FLX");
    return;
  }
  // As tee writes it, but for a full disk, which ends the copy too.
  if (row.status == 0) EXPECT_EQ(o.out, row.input);
  EXPECT_EQ(o.taken, row.status == 0 ? row.input.size() : o.taken);

  const std::string file = read_file(path);
  ASSERT_GE(file.size(), kHeader + kTagHeader);
  EXPECT_EQ(file.substr(0, kHeader), row.input.substr(0, kHeader));
  ASSERT_TRUE(is_metadata(file, kHeader));
  const std::uint64_t head = tag_size(file, kHeader);
  if (row.room == 0 && row.args.empty()) EXPECT_LE(head - kTagHeader - kBackPointer, 262144U);
  const bool replaced = is_metadata(row.input, kHeader) && row.input.size() >= 400;
  const std::uint64_t from = kHeader + (replaced ? tag_size(row.input, kHeader) : 0);
  const std::string rest = row.input.substr(std::min<std::size_t>(from, row.input.size()));
  if (row.kept == 0) {
    EXPECT_EQ(file.substr(kHeader + head), rest);
  } else {
    // Up to the last whole tag before the full disk's byte.
    std::uint64_t end = kHeader + head;
    for (std::uint64_t at = from; at < rest.size() + from;) {
      const std::uint64_t size = tag_size(row.input, at);
      if (end + size > row.kept) break;
      end += size;
      at += size;
    }
    EXPECT_EQ(file.size(), end);
    EXPECT_EQ(file.substr(kHeader + head), rest.substr(0, end - kHeader - head));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Record,
                         testing::Combine(testing::Values(Stdin::file, Stdin::pipe, Stdin::socket,
                                                          Stdin::tcp),
                                          testing::ValuesIn(kRows)),
                         [](const auto &info) {
                           return mode_name(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// The keyframes that flvkeys-times finds in FILE are the input's, moved by
// the head.
TEST(Record, KeyframesMoveByTheHead) {
  Scratch scratch("record");
  const std::string path = scratch.path + "/rec.flv";
  const Outcome o = run(kSample, Stdin::pipe, {.args = {path}});
  ASSERT_EQ(o.status, 0);
  const std::string file = read_file(path);
  const std::int64_t by =
      std::int64_t(tag_size(file, kHeader)) - std::int64_t(tag_size(kSample, kHeader));
  EXPECT_EQ(times_of(path), times_of(data_path("h264_aac.flv"), kHeader, by));
}

// Wrong calls; standard output that is a terminal or FILE itself.
TEST(Record, WrongCalls) {
  Scratch scratch("record");
  const std::string path = scratch.path + "/rec.flv";
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{},
                                             {"--room"},
                                             {"--room", "1", path},
                                             {"--room", "x", path},
                                             {"--every", "-1", path},
                                             {"--size", "3", path},
                                             {path, path},
                                             {"-x"}}) {
    const Outcome o = run(kSample, Stdin::pipe, {.args = args});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.rfind("usage: flvkeys-record", 0), 0U) << o.err;
    EXPECT_EQ(o.out, "");
  }
  {
    const Outcome made = run("FLV\001\005\0\0\0\x09\0\0\0\0", Stdin::pipe, {.args = {path}});
    ASSERT_EQ(made.status, 0);
  }
  const Outcome same = run(kSample, Stdin::pipe, {.args = {path}, .stdout_path = path});
  EXPECT_EQ(same.status, 2);
  EXPECT_EQ(same.err,
            "flvkeys-record: standard output is " + path + " itself: send it to another file\n");
  const Outcome closed = run(kSample, Stdin::pipe, {.args = {path}, .stdout_closed = true});
  EXPECT_EQ(closed.status, 2);
  EXPECT_EQ(closed.err,
            "flvkeys-record: standard output is closed: send it to a file or /dev/null\n");
  const Outcome folder = run(kSample, Stdin::pipe, {.args = {scratch.path}});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "flvkeys-record: " + scratch.path + ": Is a directory\n");
}

// A packet-mode pipe (written with O_DIRECT, a packet a page): FILE as
// from any pipe, standard output a pipe or /dev/null, given as it comes or
// before the run.
TEST(Record, PacketPipeRecordsAsAnyPipe) {
  Scratch scratch("record");
  const std::string plain = scratch.path + "/plain.flv", path = scratch.path + "/rec.flv";
  ASSERT_EQ(run(kSample, Stdin::pipe, {.args = {plain}}).status, 0);
  for (const bool prefill : {false, true})
    for (const std::string out : {"", "/dev/null"}) {
      SCOPED_TRACE(out + (prefill ? " before the run" : " as it comes"));
      const Outcome o =
          run(kSample, Stdin::pipe,
              {.args = {path}, .stdout_path = out, .prefill = prefill, .packet_pipe = true});
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.err, "");
      if (out.empty()) EXPECT_EQ(o.out, kSample);
      EXPECT_EQ(read_file(path), read_file(plain));
    }
}

// A reader of standard output that goes away ends the copy to it, not the
// recording.
TEST(Record, ReaderGoneRecordsOn) {
  Scratch scratch("record");
  const std::string path = scratch.path + "/rec.flv";
  const Outcome o = run(kSample, Stdin::pipe, {.args = {path}, .stdout_reader_gone = true});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  const std::string file = read_file(path);
  ASSERT_TRUE(is_metadata(file, kHeader));
  EXPECT_EQ(file.substr(kHeader + tag_size(file, kHeader)),
            kSample.substr(kHeader + tag_size(kSample, kHeader)));
}

// A stop asked while the recording waits for a writer that has sent the
// whole stream and holds it open ends the wait at once, FILE filled as at
// the stream's end.
class RecordWaiting : public testing::TestWithParam<Stdin> {};

TEST_P(RecordWaiting, StopEndsTheWaitAtOnce) {
  Scratch scratch("record");
  const std::string ended_path = scratch.path + "/ended.flv", path = scratch.path + "/rec.flv";
  ASSERT_EQ(run(kSample, Stdin::pipe, {.args = {ended_path}}).status, 0);
  int ends[2];
  if (GetParam() == Stdin::pipe)
    ASSERT_EQ(pipe(ends), 0);
  else
    stream_pair(GetParam(), ends);
  const int in = ends[0], writer = ends[1];
  write_all(writer, kSample);
  bool waited = false, ended = false;
  const Outcome o =
      run("", Stdin::file, {.args = {path}, .stdin_fd = in, .meanwhile = [&](pid_t pid, int) {
                              waited = wait_until_waiting(pid, false);
                              kill(pid, SIGTERM);
                              ended = wait_until_ended(pid);
                              if (!ended) kill(pid, SIGKILL);
                            }});
  close(in);
  close(writer);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(ended);
  EXPECT_EQ(o.signal, SIGTERM);
  EXPECT_EQ(o.out, kSample);
  EXPECT_EQ(read_file(path), read_file(ended_path));
}

// The same stop, come after the pipe was found empty and before the wait
// began, or as the wait begins, once the run last looked whether it was
// asked to stop, or before the look that finds the last tag's first bytes
// alone, whose rest is then waited for, or before the take of a body over
// flvkeys's limit whose rest never comes, standard output a pipe or /dev/null
// (where the pipe is spliced into FILE directly): it is not waited out
// either. FILE is filled as at the end of the stream's whole tags.
TEST(RecordStop, JustBeforeTheWaitEndsIt) {
  Scratch scratch("record");
  std::size_t last = kHeader;
  while (last + tag_size(kSample, last) < kSample.size()) last += tag_size(kSample, last);
  const std::string cut = kSample.substr(0, last + 5);
  const std::string large = (kSample + flv_tag(9, 400000, 0x27)).substr(0, kSample.size() + 200000);
  struct {
    std::string input;
    std::size_t at, whole;  // the signal's byte; the input's whole tags
    std::string in, out;
  } const rows[] = {{kSample, kSample.size(), kSample.size(), "", ""},
                    {kSample, kSample.size(), kSample.size(), "poll", ""},
                    {cut, last, last, "", ""},
                    {large, large.size(), kSample.size(), "", ""},
                    {large, large.size(), kSample.size(), "", "/dev/null"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(std::to_string(row.input.size()) + " " + row.in + " " + row.out);
    const std::string ended_path = scratch.path + "/ended.flv", path = scratch.path + "/rec.flv";
    ASSERT_EQ(run(row.input.substr(0, row.whole), Stdin::pipe, {.args = {ended_path}}).status, 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] { write_all(ends[1], row.input); });
    bool ended = false;
    const Outcome o = run("", Stdin::file,
                          {.args = {path},
                           .stdout_path = row.out,
                           .stdin_fd = ends[0],
                           .faults = {"FLVKEYS_FAULT_SIGNAL_AT=" + std::to_string(row.at),
                                      "FLVKEYS_FAULT_SIGNAL_IN=" + row.in},
                           .meanwhile = [&](pid_t pid, int) {
                             ended = wait_until_ended(pid);
                             if (!ended) kill(pid, SIGKILL);
                           }});
    writer.join();
    close(ends[0]);
    close(ends[1]);
    EXPECT_TRUE(ended);
    EXPECT_EQ(o.signal, SIGTERM);
    EXPECT_EQ(read_file(path), read_file(ended_path));
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, RecordWaiting,
                         testing::Values(Stdin::pipe, Stdin::socket, Stdin::tcp),
                         [](const auto &info) { return mode_name(info.param); });

}  // namespace
