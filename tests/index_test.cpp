// flvkeys-index where a plain run cannot show what it does: a file that
// holds fewer bytes than its size says, or changes while it is copied; a
// kernel that refuses its copies; an OUT that is FILE under another name.
// tests/index.sh checks what it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "run.hpp"

namespace {

const std::string kSample = read_file(data_path("h264_aac.flv"));

// A run on FILE as standard input, by a name the command opens again; how
// many writes to standard output it made into *writes, where the shim
// counted them.
Outcome index_run(std::vector<std::string> faults, int *writes = nullptr) {
  char count[] = "/tmp/flvkeys-count-XXXXXX";
  const int fd = mkstemp(count);
  if (fd >= 0) close(fd);
  faults.push_back(std::string("FLVKEYS_FAULT_COUNT=") + count);
  const Outcome o = run(kSample, Stdin::file, {.args = {"/dev/stdin"}, .faults = faults});
  int calls = -1, n = -1;
  std::istringstream(read_file(count)) >> calls >> n;
  if (writes) *writes = n;
  unlink(count);
  return o;
}

// What a run without faults writes, and in how many writes: the kernel
// copies the bytes of FILE that are kept, without a write.
int plain_writes;
const Outcome &plain() {
  static const Outcome o = index_run({}, &plain_writes);
  return o;
}

struct Fault {
  std::string name;
  std::vector<std::string> faults;
  int status;
  std::string err;  // empty: the plain run's output, whole
  // How many more writes than the plain run's: those of FILE's bytes read
  // and written where the kernel's copies are refused.
  int more_writes = 0;
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

const std::string kSize = std::to_string(kSample.size());
// FILE changed once the walk has found its end (at the last look, which
// starts there), before the copies; or while it is copied, at the copy of
// what follows onMetaData: the 7th call, after the header's read, the walk's
// three looks, onMetaData's read and the copy of the header.
const std::string kWalked = "FLVKEYS_FAULT_CALL_PAST=" + std::to_string(kSample.size());
const std::string kCopyStarts = "FLVKEYS_FAULT_CALL=7";

const Fault kFaults[] = {
    {"FewerBytesThanItsSize",
     {"FLVKEYS_FAULT_STAT_SIZE=" + std::to_string(kSample.size() + 4096)},
     1,
     "flvkeys-index: /dev/stdin: holds fewer bytes than its size says (" +
         std::to_string(kSample.size() + 4096) + ")\n"},
    {"CutWhileCopied",
     {kCopyStarts, "FLVKEYS_FAULT_SIZE=10000"},
     1,
     "flvkeys-index: /dev/stdin: cut short while it was copied\n"},
    {"CutOnceWalked",
     {kWalked, "FLVKEYS_FAULT_SIZE=10000"},
     1,
     "flvkeys-index: /dev/stdin: cut short while it was copied\n"},
    {"EmptiedWhileCopied",
     {kCopyStarts, "FLVKEYS_FAULT_SIZE=0"},
     1,
     "flvkeys-index: /dev/stdin: cut short while it was copied\n"},
    {"CutWhileCopiedByReading",
     {kCopyStarts, "FLVKEYS_FAULT_SIZE=10000", "FLVKEYS_FAULT_COPY_REFUSE=22",
      "FLVKEYS_FAULT_SENDFILE_REFUSE=22"},
     1,
     "flvkeys-index: /dev/stdin: cut short while it was copied\n"},
    {"ReadErrorWhileCopied",
     {"FLVKEYS_FAULT_EIO_AT=20000"},
     1,
     "flvkeys-index: /dev/stdin: Input/output error\n"},
    // Bytes written to FILE after the run began are not FILE's as indexed.
    {"GrownWhileCopied", {kCopyStarts, "FLVKEYS_FAULT_GROW=" + data_path("h264_aac.flv")}, 0, ""},
    // Each refusal sends the copy the next way. The header is copied where
    // it stands in OUT, by copy_file_range, sendfile, or read and written
    // (one write); the rest moves by the size of onMetaData, to another
    // place within a page, and is spliced out, or copied as the header is
    // (one write of all of it).
    {"CopyRangeEinval", {"FLVKEYS_FAULT_COPY_REFUSE=22"}, 0, ""},
    {"CopyRangeEperm", {"FLVKEYS_FAULT_COPY_REFUSE=1"}, 0, ""},
    {"CopyRangeEnosys", {"FLVKEYS_FAULT_COPY_REFUSE=38"}, 0, ""},
    {"CopyRangeExdev", {"FLVKEYS_FAULT_COPY_REFUSE=18"}, 0, ""},
    {"BothEinval", {"FLVKEYS_FAULT_COPY_REFUSE=22", "FLVKEYS_FAULT_SENDFILE_REFUSE=22"}, 0, "", 1},
    {"BothEperm", {"FLVKEYS_FAULT_COPY_REFUSE=1", "FLVKEYS_FAULT_SENDFILE_REFUSE=1"}, 0, "", 1},
    {"BothEnosys", {"FLVKEYS_FAULT_COPY_REFUSE=38", "FLVKEYS_FAULT_SENDFILE_REFUSE=38"}, 0, "", 1},
    {"SpliceEinval", {"FLVKEYS_FAULT_SPLICE_REFUSE=22"}, 0, ""},
    {"SpliceEperm", {"FLVKEYS_FAULT_SPLICE_REFUSE=1"}, 0, ""},
    {"SpliceEnosys", {"FLVKEYS_FAULT_SPLICE_REFUSE=38"}, 0, ""},
    {"AllRefused",
     {"FLVKEYS_FAULT_COPY_REFUSE=38", "FLVKEYS_FAULT_SENDFILE_REFUSE=38",
      "FLVKEYS_FAULT_SPLICE_REFUSE=38"},
     0,
     "",
     2},
    {"SplicedAndCutWhileCopied",
     {kCopyStarts, "FLVKEYS_FAULT_SIZE=10000", "FLVKEYS_FAULT_COPY_REFUSE=22"},
     1,
     "flvkeys-index: /dev/stdin: cut short while it was copied\n"},
};

class IndexFaults : public testing::TestWithParam<Fault> {};

TEST_P(IndexFaults, GiveTheirMessageOrThePlainOutput) {
  const Fault &f = GetParam();
  ASSERT_EQ(plain().status, 0) << plain().err;
  int writes;
  const Outcome o = index_run(f.faults, &writes);
  EXPECT_EQ(o.status, f.status);
  if (f.err.empty()) {
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out == plain().out) << o.out.size() << " bytes, not " << plain().out.size();
    EXPECT_EQ(writes, plain_writes + f.more_writes);
  } else {
    EXPECT_EQ(o.err, f.err);
    EXPECT_LT(o.out.size(), plain().out.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Index, IndexFaults, testing::ValuesIn(kFaults),
                         [](const auto &info) { return info.param.name; });

// OUT that is FILE, by any name: refused, status 2, FILE untouched.
struct Same {
  std::string name;
  std::string arg;  // FILE as given, in the scratch folder
  std::string out;  // what standard output opens there
};

void PrintTo(const Same &s, std::ostream *os) { *os << s.name; }

const Same kSame[] = {
    {"ItsOwnName", "self.flv", "self.flv"},
    {"AHardLink", "self.flv", "hard.flv"},
    {"ASymbolicLink", "sym.flv", "self.flv"},
    {"DevStdin", "/dev/stdin", "self.flv"},
};

class IndexOntoItself : public testing::TestWithParam<Same> {};

TEST_P(IndexOntoItself, IsRefused) {
  const Same &s = GetParam();
  char folder[] = "/tmp/flvkeys-index-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  FILE *f = std::fopen((dir + "/self.flv").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(kSample.data(), 1, kSample.size(), f);
  std::fclose(f);
  ASSERT_EQ(link((dir + "/self.flv").c_str(), (dir + "/hard.flv").c_str()), 0);
  ASSERT_EQ(symlink("self.flv", (dir + "/sym.flv").c_str()), 0);
  const std::string arg = s.arg[0] == '/' ? s.arg : dir + "/" + s.arg;
  const Outcome o =
      run("", Stdin::file,
          {.args = {arg}, .stdout_path = dir + "/" + s.out, .stdin_path = dir + "/self.flv"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "flvkeys-index: standard output is " + arg + " itself: send it to another file\n");
  EXPECT_TRUE(read_file(dir + "/self.flv") == kSample);
  for (const char *name : {"/self.flv", "/hard.flv", "/sym.flv"}) unlink((dir + name).c_str());
  rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(Index, IndexOntoItself, testing::ValuesIn(kSame),
                         [](const auto &info) { return info.param.name; });

}  // namespace

namespace {

// OUT a non-blocking pipe of one page, which the copy fills at once: each
// call that finds it full waits until it has room, and nothing is lost.
TEST(IndexOutput, WaitsOutAFullNonBlockingPipe) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  std::string got;
  const Outcome o =
      run(kSample, Stdin::file,
          {.args = {"/dev/stdin"}, .stdout_fd = ends[1], .meanwhile = [&](pid_t, int) {
             close(ends[1]);
             // Full before the first byte is read.
             usleep(200000);
             char buf[1024];
             for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;)
               got.append(buf, std::size_t(n));
           }});
  close(ends[0]);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(got == plain().out) << got.size() << " bytes, not " << plain().out.size();
}

}  // namespace

namespace {

// Mending in place, a file that grows while it is indexed (a recorder still
// writing it) is left as it is: the bytes added would go with the rename.
TEST(IndexInPlace, FileGrownMeanwhileIsLeftAsItIs) {
  char path[] = "/tmp/flvkeys-mend-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kSample.data(), kSample.size()), ssize_t(kSample.size()));
  close(fd);
  const Outcome o =
      run("", Stdin::file,
          {.args = {"-i", path},
           .faults = {kCopyStarts, "FLVKEYS_FAULT_GROW=" + data_path("h264_aac.flv")}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, std::string("flvkeys-index: ") + path + ": changed while it was indexed\n" +
                       "flvkeys-index: " + path + ": left as it was\n");
  EXPECT_EQ(read_file(path), kSample + kSample);
  unlink(path);
}

}  // namespace

namespace {

// A long string whose length is near 2^32: where a size is 32 bits (armhf),
// adding it to where the walk stands would wrap and read the same property
// again and again; it is cut short, as on any other system, and left out.
TEST(IndexMetadata, LengthNearTwoToThe32IsCutShort) {
  std::string body = std::string("\x02\x00\x0aonMetaData", 13) + std::string("\x08\0\0\0\x01", 5) +
                     std::string(
                         "\0\x01"
                         "a",
                         3) +
                     "\x0c\xff\xff\xff\xf0xyz" + std::string("\0\0\x09", 3);
  std::string tag = "\x12";
  for (int shift : {16, 8, 0}) tag += char((body.size() >> shift) & 0xff);
  tag += std::string(7, '\0') + body + std::string("\0\0\0", 3) + char(11 + body.size());
  const std::string flv = std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13) + tag;
  const Outcome o = run(flv, Stdin::file, {.args = {"/dev/stdin"}});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err,
            "flvkeys-index: /dev/stdin: the onMetaData at 13 is cut short in its property a, which "
            "is left out\n");
  EXPECT_EQ(o.out.find(std::string("\0\x01a\x0c", 4)), std::string::npos);
  EXPECT_NE(o.out.find("hasKeyframes"), std::string::npos);
}

}  // namespace
