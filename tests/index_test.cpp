// flvkeys-index where a plain run cannot show what it does: a file that
// holds fewer bytes than its size says, or changes while it is copied; a
// kernel that refuses its copies; an OUT that is FILE under another name.
// tests/index.sh checks what it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flv.hpp"
#include "run.hpp"

namespace {

const std::string kSample = read_file(data_path("h264_aac.flv"));

// A run on FILE as standard input, by a name the command opens again; how
// many writes to standard output it made into *writes, where the shim
// counted them.
Outcome index_run(std::vector<std::string> faults, int *writes = nullptr,
                  const std::string &input = kSample) {
  char count[] = "/tmp/flvkeys-count-XXXXXX";
  const int fd = mkstemp(count);
  if (fd >= 0) close(fd);
  faults.push_back(std::string("FLVKEYS_FAULT_COUNT=") + count);
  const Outcome o = run(input, Stdin::file, {.args = {"/dev/stdin"}, .faults = faults});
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
  std::string input = kSample;
  // With a message: how many bytes of OUT may come before it.
  std::size_t out_most = std::string::npos;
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
    // The walk finds it, before anything is written.
    {"FewerBytesThanItsSize",
     {"FLVKEYS_FAULT_STAT_SIZE=" + std::to_string(kSample.size() + 4096)},
     1,
     "flvkeys-index: /dev/stdin: holds fewer bytes than its size says (" +
         std::to_string(kSample.size() + 4096) + ")\n",
     0,
     kSample,
     0},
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
    // A stretch in a body of 1 MiB that the walk walks over unread: the
    // copy meets it.
    {"ReadErrorOnlyWhereCopied",
     {"FLVKEYS_FAULT_EIO_AT=600000", "FLVKEYS_FAULT_EIO_LEN=10"},
     1,
     "flvkeys-index: /dev/stdin: Input/output error\n",
     0,
     flv_header() + flv_tag(9, 5, 0x17) + flv_tag(9, 1 << 20, 0x17) + flv_tag(9, 5, 0x17)},
    // FILE cut inside onMetaData once the walk is over, before its body is
    // read.
    {"CutInsideOnMetaDataOnceWalked",
     {kWalked, "FLVKEYS_FAULT_SIZE=100"},
     1,
     "flvkeys-index: /dev/stdin: cut short while it was copied\n"},
    // The sample without 3 bytes of its last back-pointer, whose size says
    // it lacks only 2: the walk stops at the back-pointer, the copy finds
    // the end first. Or without the last 3 bytes of its last body too, whose
    // size says it lacks only 1 byte of its back-pointer: the walk finds the
    // bytes it examines missing, before anything is written.
    {"FewerBytesAtTheBackPointerStop",
     {"FLVKEYS_FAULT_STAT_SIZE=" + std::to_string(kSample.size() - 2)},
     1,
     "flvkeys-index: /dev/stdin: the tag at 31537 lacks its back-pointer; indexed, and copied as "
     "it stands\nflvkeys-index: /dev/stdin: holds fewer bytes than its size says (" +
         std::to_string(kSample.size() - 2) + ")\n",
     0,
     kSample.substr(0, kSample.size() - 3)},
    {"FewerBytesInTheLastBody",
     {"FLVKEYS_FAULT_STAT_SIZE=" + std::to_string(kSample.size() - 1)},
     1,
     "flvkeys-index: /dev/stdin: holds fewer bytes than its size says (" +
         std::to_string(kSample.size() - 1) + ")\n",
     0,
     kSample.substr(0, 31550),
     0},
    // Every other call interrupted, the header's read and onMetaData's
    // among them, and every other write: each made again, so that the one
    // write (onMetaData) is made twice.
    {"Interrupted", {"FLVKEYS_FAULT_EINTR=1"}, 0, "", 1},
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
  const Outcome o = index_run(f.faults, &writes, f.input);
  EXPECT_EQ(o.status, f.status);
  if (f.err.empty()) {
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out == plain().out) << o.out.size() << " bytes, not " << plain().out.size();
    EXPECT_EQ(writes, plain_writes + f.more_writes);
  } else {
    EXPECT_EQ(o.err, f.err);
    EXPECT_LT(o.out.size(), f.input.size() + 1000);
    if (f.out_most != std::string::npos) EXPECT_LE(o.out.size(), f.out_most);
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

// -i, each row in a scratch folder of its own holding FILE alone, made as
// the row says; then what FILE holds, its owner, mode and attributes, and
// that nothing else is left in the folder.
constexpr uid_t kNobody = 65534;  // and the group nogroup
const std::string kAcl = "system.posix_acl_access";

// An ACL of the kernel's format: user::rw- user:nobody:rw- group::r--
// mask::rw- other::---.
std::string acl() {
  std::string a("\x02\0\0\0", 4);
  auto entry = [&](unsigned tag, unsigned perm, std::uint32_t id) {
    for (unsigned v : {tag, perm}) a += char(v & 0xff), a += char(v >> 8);
    for (int shift : {0, 8, 16, 24}) a += char((id >> shift) & 0xff);
  };
  entry(0x01, 6, 0xffffffff);
  entry(0x02, 6, kNobody);
  entry(0x04, 4, 0xffffffff);
  entry(0x10, 6, 0xffffffff);
  entry(0x20, 0, 0xffffffff);
  return a;
}

// FILE after the run: as it was, as index FILE > OUT writes it, or as it
// was with the sample or a byte ("g") added by another process.
enum class After { old_bytes, new_bytes, grown, a_byte_more };

struct Mend {
  std::string name;
  std::vector<std::string> faults;  // "@" is FILE's path
  int status;
  std::string err;  // "@" is FILE's path, "%" its folder's
  After after;
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
  bool as_nobody = false;  // run as nobody:nogroup, no other group
  mode_t folder = 0755;
  std::vector<std::pair<std::string, std::string>> attributes;  // FILE's
  // Bytes FILE gets while the run holds on, or a writer holds FILE open
  // with (the rest of the sample written after the run).
  bool holding_writer = false;
  // Mended in place, its new bytes the sample mended so, where the file
  // system inserts room; else by the copy, the room refused.
  bool in_place = false;
};

const std::string &mended_sample();

void PrintTo(const Mend &m, std::ostream *os) { *os << m.name; }

std::string replaced(std::string s, const std::string &file, const std::string &folder) {
  for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, file);
  for (std::size_t at; (at = s.find('%')) != std::string::npos;) s.replace(at, 1, folder);
  return s;
}

const std::string kLeft = ": left as it is\n";
const std::string kWriter =
    "flvkeys-index: @: open for writing by another process (still being recorded?)" + kLeft;

const Mend kMends[] = {
    {"Mended", {}, 0, "", After::new_bytes},
    // What FILE had, it keeps; set-ID and sticky bits too, also where a
    // write by a caller other than root clears them.
    {"KeepsModeOwnerAndAttributes",
     {},
     0,
     "",
     After::new_bytes,
     07755,
     0,
     100,
     false,
     0755,
     {{"user.comment", "a recording"}, {kAcl, acl()}}},
    {"KeepsSetIdBitsForItsOwner", {}, 0, "", After::new_bytes, 06775, kNobody, kNobody, true, 0777},
    {"EintrEverywhere", {"FLVKEYS_FAULT_EINTR=1"}, 0, "", After::new_bytes},
    // Refused before anything is written.
    {"ReadOnly",
     {},
     1,
     "flvkeys-index: @: cannot be written (Permission denied)" + kLeft,
     After::old_bytes,
     0444,
     kNobody,
     kNobody,
     true,
     0777},
    {"FolderReadOnly",
     {},
     1,
     "flvkeys-index: @: its folder % cannot be written (Permission denied)" + kLeft,
     After::old_bytes,
     0644,
     kNobody,
     kNobody,
     true,
     0755},
    {"AnotherOwner",
     {},
     1,
     "flvkeys-index: @: would change its owner (Operation not permitted)" + kLeft,
     After::old_bytes,
     0664,
     0,
     kNobody,
     true,
     0777},
    {"AGroupNotTheCallers",
     {},
     1,
     "flvkeys-index: @: would change its group (Operation not permitted)" + kLeft,
     After::old_bytes,
     0644,
     kNobody,
     0,
     true,
     0777},
    {"AttributeRefused",
     {"FLVKEYS_FAULT_XATTR=95"},
     1,
     "flvkeys-index: @: would lose its extended attribute user.comment (Operation not supported)" +
         kLeft,
     After::old_bytes,
     0644,
     0,
     0,
     false,
     0755,
     {{"user.comment", "a recording"}}},
    {"AclRefused",
     {"FLVKEYS_FAULT_XATTR=95"},
     1,
     "flvkeys-index: @: would lose its ACL (Operation not supported)" + kLeft,
     After::old_bytes,
     0644,
     0,
     0,
     false,
     0755,
     {{kAcl, acl()}}},
    // A writer holds FILE open: refused, and what it writes later is in FILE.
    {"WriterHoldsItOpen", {}, 1, kWriter, After::old_bytes, 0644, 0, 0, false, 0755, {}, true},
    {"LeaseRefusedAsWhileWritten", {"FLVKEYS_FAULT_LEASE=11"}, 1, kWriter, After::old_bytes},
    // A writer opens FILE while it is copied: the lease breaks.
    {"WriterOpensItMeanwhile",
     {kCopyStarts, "FLVKEYS_FAULT_GROW=" + data_path("h264_aac.flv")},
     1,
     kWriter,
     After::grown},
    // No lease: FILE's size and times, checked just before the rename.
    {"NoLease", {"FLVKEYS_FAULT_LEASE=13"}, 0, "", After::new_bytes},
    {"NoLeaseAndChangedBeforeTheRename",
     {"FLVKEYS_FAULT_LEASE=13", "FLVKEYS_FAULT_FSYNC_GROW=@"},
     1,
     "flvkeys-index: @: changed while it was indexed" + kLeft,
     After::a_byte_more},
    {"ReplacedBeforeTheRename",
     {"FLVKEYS_FAULT_FSYNC_REPLACE=@"},
     1,
     "flvkeys-index: @: replaced while it was indexed" + kLeft,
     After::old_bytes},
    // The new file: unnamed where it can be, named where not; its making,
    // sync and rename failing.
    {"NoUnnamedFile", {"FLVKEYS_FAULT_TMPFILE=95"}, 0, "", After::new_bytes},
    {"NoFileCanBeMade",
     {"FLVKEYS_FAULT_TMPFILE=95", "FLVKEYS_FAULT_EXCL=13"},
     1,
     "flvkeys-index: @: cannot make a file beside it (Permission denied)" + kLeft,
     After::old_bytes},
    {"UnnamedFileFails",
     {"FLVKEYS_FAULT_TMPFILE=28"},
     1,
     "flvkeys-index: @: cannot make a file beside it (No space left on device)" + kLeft,
     After::old_bytes},
    {"SyncFails",
     {"FLVKEYS_FAULT_FSYNC=5"},
     1,
     "flvkeys-index: @: the new file cannot be synced (Input/output error)" + kLeft,
     After::old_bytes},
    {"NamedSyncFails",
     {"FLVKEYS_FAULT_TMPFILE=95", "FLVKEYS_FAULT_FSYNC=5"},
     1,
     "flvkeys-index: @: the new file cannot be synced (Input/output error)" + kLeft,
     After::old_bytes},
    {"RenameFails",
     {"FLVKEYS_FAULT_RENAME=5"},
     1,
     "flvkeys-index: @: the new file cannot be renamed over it (Input/output error)" + kLeft,
     After::old_bytes},
    // In place: the same checks, the same file with what it had.
    {"MendedInPlace", {}, 0, "", After::new_bytes, 0644, 0, 0, false, 0755, {}, false, true},
    {"InPlaceKeepsSetIdBitsForItsOwner",
     {},
     0,
     "",
     After::new_bytes,
     06775,
     kNobody,
     kNobody,
     true,
     0777,
     {},
     false,
     true},
    {"EintrEverywhereInPlace",
     {"FLVKEYS_FAULT_EINTR=1"},
     0,
     "",
     After::new_bytes,
     0644,
     0,
     0,
     false,
     0755,
     {},
     false,
     true},
    {"WriterOpensItWhileWalkedInPlace",
     {kWalked, "FLVKEYS_FAULT_GROW=" + data_path("h264_aac.flv")},
     1,
     kWriter,
     After::grown,
     0644,
     0,
     0,
     false,
     0755,
     {},
     false,
     true},
    {"NoLeaseInPlace",
     {"FLVKEYS_FAULT_LEASE=13"},
     0,
     "",
     After::new_bytes,
     0644,
     0,
     0,
     false,
     0755,
     {},
     false,
     true},
};

// What a folder holds, but . and ..
std::vector<std::string> listed(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class IndexInPlace : public testing::TestWithParam<Mend> {};

TEST_P(IndexInPlace, KeepsOrLeavesFile) {
  const Mend &m = GetParam();
  ASSERT_EQ(plain().status, 0) << plain().err;
  Scratch scratch("mend");
  ASSERT_FALSE(scratch.path.empty());
  const std::string folder = scratch.path + "/in", file = folder + "/f.flv";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::size_t half = m.holding_writer ? kSample.size() / 2 : kSample.size();
  ASSERT_EQ(write(fd, kSample.data(), half), ssize_t(half));
  if (!m.holding_writer) close(fd);
  ASSERT_EQ(chown(file.c_str(), m.uid, m.gid), 0);
  ASSERT_EQ(chmod(file.c_str(), m.mode), 0);
  // An ACL sets the mode's group bits: FILE's mode is what it is then.
  for (const auto &[name, value] : m.attributes)
    if (setxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
      GTEST_SKIP() << "this file system takes no " << name << ": " << std::strerror(errno);
  ASSERT_EQ(chmod(folder.c_str(), m.folder), 0);
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  std::vector<std::string> faults;
  for (const std::string &f : m.faults) faults.push_back(replaced(f, file, folder));
  if (m.in_place && mended_sample().empty())
    GTEST_SKIP() << "the scratch folder's file system inserts no room into a file";
  if (!m.in_place) faults.push_back("FLVKEYS_FAULT_INSERT_REFUSE=95");
  Launch launch = {.args = {"-i", file}, .faults = faults};
  if (m.as_nobody)
    launch.before = {"setpriv", "--reuid=" + std::to_string(kNobody),
                     "--regid=" + std::to_string(kNobody), "--clear-groups"};
  const Outcome o = run("", Stdin::file, launch);
  EXPECT_EQ(o.status, m.status);
  EXPECT_EQ(o.err, replaced(m.err, file, folder));
  const std::string &new_bytes = m.in_place ? mended_sample() : plain().out;
  const std::string want = m.after == After::new_bytes     ? new_bytes
                           : m.after == After::grown       ? kSample + kSample
                           : m.after == After::a_byte_more ? kSample + "g"
                                                           : kSample.substr(0, half);
  const std::string got = read_file(file);
  EXPECT_TRUE(got == want) << got.size() << " bytes, not " << want.size();
  if (m.holding_writer) {
    // The writer's later bytes go into FILE, not into a file no name reaches.
    write_all(fd, kSample.substr(half));
    close(fd);
    EXPECT_TRUE(read_file(file) == kSample);
  }
  EXPECT_EQ(listed(folder), std::vector<std::string>{"f.flv"});
  struct stat after;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, m.uid);
  EXPECT_EQ(after.st_gid, m.gid);
  for (const auto &[name, value] : m.attributes) {
    char kept[4096];
    const ssize_t n = getxattr(file.c_str(), name.c_str(), kept, sizeof kept);
    EXPECT_EQ(n < 0 ? std::string("none") : std::string(kept, std::size_t(n)), value) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Index, IndexInPlace, testing::ValuesIn(kMends),
                         [](const auto &info) { return info.param.name; });

}  // namespace

namespace {

// -i held at a chosen call, through the shim, and there stopped by a signal
// or met by a writer: FILE as it was (or as index writes it, where the
// signal waits for the rename), and no file of the run's left, nor a
// child of it running.
struct Stop {
  std::string name;
  int signal;  // 0: a writer opens FILE and adds bytes instead
  std::vector<std::string> faults;
  After after;
};

void PrintTo(const Stop &s, std::ostream *os) { *os << s.name; }

const std::string kHeldInTheCopy = "FLVKEYS_FAULT_PAUSE_AT=20000";
const std::string kNoUnnamedFile = "FLVKEYS_FAULT_TMPFILE=95";

const Stop kStops[] = {
    {"SigintWhileCopied", SIGINT, {kHeldInTheCopy}, After::old_bytes},
    {"SigtermWhileCopied", SIGTERM, {kHeldInTheCopy}, After::old_bytes},
    {"SigkillWhileCopied", SIGKILL, {kHeldInTheCopy}, After::old_bytes},
    {"SigintWhileCopiedToANamedFile", SIGINT, {kHeldInTheCopy, kNoUnnamedFile}, After::old_bytes},
    {"SigtermWhileCopiedToANamedFile", SIGTERM, {kHeldInTheCopy, kNoUnnamedFile}, After::old_bytes},
    {"SighupWhileCopiedToANamedFile", SIGHUP, {kHeldInTheCopy, kNoUnnamedFile}, After::old_bytes},
    {"SigkillAtTheSync", SIGKILL, {"FLVKEYS_FAULT_HOLD=fsync"}, After::old_bytes},
    {"SigintAtTheSyncOfANamedFile",
     SIGINT,
     {"FLVKEYS_FAULT_HOLD=fsync", kNoUnnamedFile},
     After::old_bytes},
    {"SigtermAtTheRename", SIGTERM, {"FLVKEYS_FAULT_HOLD=rename"}, After::new_bytes},
    {"SigintAtTheRenameOfANamedFile",
     SIGINT,
     {"FLVKEYS_FAULT_HOLD=rename", kNoUnnamedFile},
     After::new_bytes},
    {"WriterOpensItWhileCopied", 0, {kHeldInTheCopy}, After::a_byte_more},
};

// The first child of pid, or 0.
pid_t child_of(pid_t pid) {
  const std::string task = std::to_string(pid);
  std::ifstream children("/proc/" + task + "/task/" + task + "/children");
  pid_t child = 0;
  children >> child;
  return child;
}

// Whether no lease on the file at path is left in /proc/locks, within 30 s.
bool lease_gone(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream locks("/proc/locks");
    bool leased = false;
    for (std::string line; std::getline(locks, line);)
      leased = leased ||
               (line.find("LEASE") != std::string::npos && line.find(inode) != std::string::npos);
    if (!leased) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class IndexInPlaceStopped : public testing::TestWithParam<Stop> {};

TEST_P(IndexInPlaceStopped, LeavesNothingBehind) {
  const Stop &s = GetParam();
  ASSERT_EQ(plain().status, 0) << plain().err;
  Scratch scratch("stop");
  ASSERT_FALSE(scratch.path.empty());
  const std::string folder = scratch.path + "/in", file = folder + "/f.flv";
  const std::string fifo = scratch.path + "/held", release = scratch.path + "/release";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  {
    std::ofstream f(file, std::ios::binary);
    f << kSample;
  }
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading and writing, so that neither end waits for the other.
  const int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::vector<std::string> faults = s.faults;
  // The copy, the room refused where the file system would insert it.
  faults.push_back("FLVKEYS_FAULT_INSERT_REFUSE=95");
  faults.push_back("FLVKEYS_FAULT_PAUSE_FOR=" + release);
  faults.push_back("FLVKEYS_FAULT_HELD=" + fifo);
  bool was_held = false, child_ended = true, lease_refused_open = true, lease_let_go = true;
  const Outcome o = run("", Stdin::file,
                        {.args = {"-i", file}, .faults = faults, .meanwhile = [&](pid_t pid, int) {
                           pollfd ready = {held, POLLIN, 0};
                           char byte;
                           was_held = poll(&ready, 1, 30000) == 1 && read(held, &byte, 1) == 1;
                           const pid_t child = child_of(pid);
                           if (s.signal != 0) {
                             kill(pid, s.signal);
                           } else {
                             // The lease is there, and breaks: a writer that
                             // would not wait is told to, and the run lets the
                             // lease go long before the kernel's 45 s are out.
                             int w = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                             lease_refused_open = w < 0 && errno == EWOULDBLOCK;
                             lease_let_go = lease_gone(file);
                             if (w < 0) w = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                             if (w >= 0) write_all(w, "g"), close(w);
                           }
                           // Where the signal ends the run, the child ends with it.
                           if (s.signal != 0 && child > 0) child_ended = wait_until_ended(child);
                           close(open(release.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                         }});
  close(held);
  EXPECT_TRUE(was_held);
  EXPECT_TRUE(child_ended);
  if (s.signal != 0) {
    EXPECT_EQ(o.signal, s.signal) << o.err;
  } else {
    EXPECT_TRUE(lease_refused_open);
    EXPECT_TRUE(lease_let_go);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, replaced(kWriter, file, folder));
  }
  const std::string want = s.after == After::new_bytes     ? plain().out
                           : s.after == After::a_byte_more ? kSample + "g"
                                                           : kSample;
  const std::string got = read_file(file);
  EXPECT_TRUE(got == want) << got.size() << " bytes, not " << want.size();
  EXPECT_EQ(listed(folder), std::vector<std::string>{"f.flv"});
}

INSTANTIATE_TEST_SUITE_P(Index, IndexInPlaceStopped, testing::ValuesIn(kStops),
                         [](const auto &info) { return info.param.name; });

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

namespace {

// Mending in place (-i) in a scratch folder under /tmp, where its file
// system inserts room into a file (ext4, XFS): the head alone rewritten
// where onMetaData has room, room inserted where it has not, the copy
// where the file system refuses; a run stopped at each step of a mend,
// which the next run puts back as it was and mends.
constexpr long kExt4 = 0xEF53;
constexpr long kXfs = 0x58465342;
constexpr std::uint64_t kBlock = 4096;

struct Mending {
  Scratch scratch{"index-mend"};
  std::string file = scratch.path + "/a.flv";
  std::string record = scratch.path + "/.a.flv.flvkeys-mend";

  // Why the rows cannot run here, or empty.
  std::string cannot() const {
    struct statfs fs;
    if (scratch.path.empty() || statfs(scratch.path.c_str(), &fs) != 0) return "no scratch folder";
    if (fs.f_type != kExt4 && fs.f_type != kXfs)
      return "/tmp is not on ext4 or XFS, which alone insert room into a file";
    if (fs.f_bsize != long(kBlock)) return "/tmp's blocks are not of 4 KiB";
    return "";
  }
  void put(const std::string &bytes) const {
    FILE *f = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  Outcome mend(std::vector<std::string> faults = {}) const {
    return run("", Stdin::file, {.args = {"-i", file}, .faults = std::move(faults)});
  }
  ino_t inode() const {
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  bool has_record() const { return access(record.c_str(), F_OK) == 0; }
};

// The sample mended in place once, with the room inserted.
const std::string &mended_sample() {
  static const std::string mended = [] {
    Mending m;
    m.put(kSample);
    return m.cannot().empty() && m.mend().status == 0 ? read_file(m.file) : std::string();
  }();
  return mended;
}

struct Way {
  std::string name;
  bool room;  // FILE the sample mended once: its onMetaData has room
  std::vector<std::string> faults;
  enum { inserted, rewritten, copied } way;
};

void PrintTo(const Way &w, std::ostream *os) { *os << w.name; }

const std::string kInsertRefused = "FLVKEYS_FAULT_INSERT_REFUSE=95";

const Way kWays[] = {
    // One block inserted at the start, the new head written into it: the
    // same file, its bytes past the head those of the sample.
    {"RoomInserted", false, {}, Way::inserted},
    // Where the file system refuses, the copy, renamed over FILE.
    {"InsertRefusedCopies", false, {kInsertRefused}, Way::copied},
    // The room there: the head alone rewritten, to the same bytes.
    {"HeadAloneRewritten", true, {}, Way::rewritten},
    {"HeadAloneRewrittenWhereInsertRefused", true, {kInsertRefused}, Way::rewritten},
};

class IndexInPlaceWays : public testing::TestWithParam<Way> {};

TEST_P(IndexInPlaceWays, GiveTheIndexedFile) {
  const Way &w = GetParam();
  Mending m;
  if (!m.cannot().empty()) GTEST_SKIP() << m.cannot();
  ASSERT_FALSE(mended_sample().empty());
  ASSERT_EQ(plain().status, 0);
  const std::string &start = w.room ? mended_sample() : kSample;
  m.put(start);
  const ino_t before = m.inode();
  const Outcome o = m.mend(w.faults);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  const std::string got = read_file(m.file);
  EXPECT_FALSE(m.has_record());
  switch (w.way) {
    case Way::inserted:
      EXPECT_EQ(m.inode(), before);
      ASSERT_EQ(got.size(), kSample.size() + kBlock);
      // The head: the header, onMetaData to the second block; the rest the
      // sample's own.
      EXPECT_EQ(got.substr(0, 13), kSample.substr(0, 13));
      EXPECT_TRUE(got.substr(2 * kBlock) == kSample.substr(kBlock));
      break;
    case Way::rewritten:
      EXPECT_EQ(m.inode(), before);
      EXPECT_TRUE(got == mended_sample());
      break;
    case Way::copied:
      EXPECT_NE(m.inode(), before);
      EXPECT_TRUE(got == plain().out) << got.size() << " bytes, not " << plain().out.size();
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Index, IndexInPlaceWays, testing::ValuesIn(kWays),
                         [](const auto &info) { return info.param.name; });

// A run killed at a step of a mend (faults), which leaves the record; the
// next (second_faults) finds it and says so (said, "put back" or
// "removed": the record was not whole, FILE not yet changed), and FILE is
// then the file it was before the mend (where put_back), killed before it
// writes a record of its own; the third mends FILE, saying third_said.
struct MendStop {
  std::string name;
  bool room;
  std::vector<std::string> faults;
  std::vector<std::string> second_faults;
  std::string said;
  bool put_back;
  std::string third_said;
};

void PrintTo(const MendStop &s, std::ostream *os) { *os << s.name; }

// The second run's first write after it put FILE back: its own record's.
const std::string kAfterPutBack = "FLVKEYS_FAULT_STOP=pwrite:2";

const MendStop kMendStops[] = {
    // The record made, nothing written in it; written in part.
    {"BeforeTheRecord", false, {"FLVKEYS_FAULT_STOP=pwrite:1"}, {}, "removed", false, ""},
    {"RecordTorn",
     false,
     {"FLVKEYS_FAULT_STOP=pwrite:1", "FLVKEYS_FAULT_TORN=20"},
     {},
     "removed",
     false,
     ""},
    // The record whole, before the room is inserted; with the room, before
    // the head (FILE begins with a hole); the head torn; not synced;
    // synced, the record not yet removed.
    {"BeforeTheRoom",
     false,
     {"FLVKEYS_FAULT_STOP=fallocate:1"},
     {kAfterPutBack},
     "put back",
     true,
     "removed"},
    {"BeforeTheHead",
     false,
     {"FLVKEYS_FAULT_STOP=pwrite:2"},
     {kAfterPutBack},
     "put back",
     true,
     "removed"},
    {"HeadTorn",
     false,
     {"FLVKEYS_FAULT_STOP=pwrite:2", "FLVKEYS_FAULT_TORN=100"},
     {kAfterPutBack},
     "put back",
     true,
     "removed"},
    {"BeforeTheSync",
     false,
     {"FLVKEYS_FAULT_STOP=fdatasync:2"},
     {kAfterPutBack},
     "put back",
     true,
     "removed"},
    {"BeforeTheRecordGoes",
     false,
     {"FLVKEYS_FAULT_STOP_AFTER=fdatasync:2"},
     {kAfterPutBack},
     "put back",
     true,
     "removed"},
    // The head alone rewritten, torn; synced.
    {"RoomHeadTorn",
     true,
     {"FLVKEYS_FAULT_STOP=pwrite:2", "FLVKEYS_FAULT_TORN=100"},
     {kAfterPutBack},
     "put back",
     true,
     "removed"},
    {"RoomBeforeTheRecordGoes",
     true,
     {"FLVKEYS_FAULT_STOP_AFTER=fdatasync:2"},
     {kAfterPutBack},
     "put back",
     true,
     "removed"},
    // The put back itself stopped, before the room is taken out: the next
    // run puts FILE back again.
    {"PutBackStopped",
     false,
     {"FLVKEYS_FAULT_STOP=pwrite:2"},
     {"FLVKEYS_FAULT_STOP=fallocate:1"},
     "",
     false,
     "put back"},
};

class IndexMendStopped : public testing::TestWithParam<MendStop> {};

TEST_P(IndexMendStopped, IsPutBackByTheNextRun) {
  const MendStop &s = GetParam();
  Mending m;
  if (!m.cannot().empty()) GTEST_SKIP() << m.cannot();
  ASSERT_FALSE(mended_sample().empty());
  const std::string &start = s.room ? mended_sample() : kSample;
  const std::string said_put_back =
      "flvkeys-index: " + m.file + ": a mend of it had stopped; put back as it was\n";
  const std::string said_removed = "flvkeys-index: " + m.file +
                                   ": a mend of it had stopped before it changed it; " + m.record +
                                   " removed\n";
  const auto said = [&](const std::string &what) {
    return what == "put back" ? said_put_back : what == "removed" ? said_removed : std::string();
  };
  m.put(start);
  const ino_t inode = m.inode();

  const Outcome first = m.mend(s.faults);
  EXPECT_EQ(first.signal, SIGKILL);
  EXPECT_TRUE(m.has_record());

  const Outcome second = m.mend(s.second_faults);
  EXPECT_EQ(second.err, said(s.said));
  if (s.second_faults.empty()) {
    EXPECT_EQ(second.status, 0);
  } else {
    EXPECT_EQ(second.signal, SIGKILL);
  }
  if (s.put_back) EXPECT_TRUE(read_file(m.file) == start);

  if (!s.second_faults.empty()) {
    const Outcome third = m.mend();
    EXPECT_EQ(third.status, 0);
    EXPECT_EQ(third.err, said(s.third_said));
  }
  EXPECT_TRUE(read_file(m.file) == mended_sample());
  EXPECT_EQ(m.inode(), inode);
  EXPECT_FALSE(m.has_record());
}

INSTANTIATE_TEST_SUITE_P(Index, IndexMendStopped, testing::ValuesIn(kMendStops),
                         [](const auto &info) { return info.param.name; });

// A mend whose head cannot be written, or FILE synced, once the room is
// inserted: FILE put back from the record, which goes; the next run
// mends it.
struct MendFailure {
  std::string name;
  std::string fault;
  std::string error;
};

void PrintTo(const MendFailure &f, std::ostream *os) { *os << f.name; }

const MendFailure kMendFailures[] = {
    {"HeadOnAFullDisk", "FLVKEYS_FAULT_FAIL=pwrite:2:28", "No space left on device"},
    {"SyncFails", "FLVKEYS_FAULT_FAIL=fdatasync:2:5", "Input/output error"},
    {"RoomRefusedByAFault", "FLVKEYS_FAULT_FAIL=fallocate:1:5", "Input/output error"},
};

class IndexMendFails : public testing::TestWithParam<MendFailure> {};

TEST_P(IndexMendFails, PutsFileBack) {
  const MendFailure &f = GetParam();
  Mending m;
  if (!m.cannot().empty()) GTEST_SKIP() << m.cannot();
  ASSERT_FALSE(mended_sample().empty());
  m.put(kSample);
  const Outcome o = m.mend({f.fault});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "flvkeys-index: " + m.file + ": " + f.error + "\nflvkeys-index: " + m.file +
                       ": left as it was\n");
  EXPECT_TRUE(read_file(m.file) == kSample);
  EXPECT_FALSE(m.has_record());
  EXPECT_EQ(m.mend().status, 0);
  EXPECT_TRUE(read_file(m.file) == mended_sample());
}

INSTANTIATE_TEST_SUITE_P(Index, IndexMendFails, testing::ValuesIn(kMendFailures),
                         [](const auto &info) { return info.param.name; });

// A record that another run holds: FILE is being mended by it, and is
// left alone.
TEST(IndexInPlace, FileBeingMendedByAnotherRunIsLeftAlone) {
  Mending m;
  if (!m.cannot().empty()) GTEST_SKIP() << m.cannot();
  m.put(kSample);
  const int held = open(m.record.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const Outcome o = m.mend();
  close(held);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "flvkeys-index: " + m.file + ": being mended by another run (" + m.record +
                       "): left as it is\n");
  EXPECT_TRUE(read_file(m.file) == kSample);
  EXPECT_TRUE(m.has_record());
}

// A record whose device number is not FILE's now, as after a restart that
// numbered the disk anew, is still FILE's where it stands beside it on the
// same file system: FILE is put back from it, not left torn.
TEST(IndexInPlace, RecordFromBeforeTheDiskWasNumberedAnewPutsFileBack) {
  Mending m;
  if (!m.cannot().empty()) GTEST_SKIP() << m.cannot();
  ASSERT_FALSE(mended_sample().empty());
  m.put(kSample);
  EXPECT_EQ(m.mend({"FLVKEYS_FAULT_STOP=pwrite:2"}).signal, SIGKILL);
  ASSERT_TRUE(m.has_record());
  // The record: 8 bytes of magic, then dev, ino, size, at, grow, replaced
  // and sum, each 8 bytes; sum an FNV-1a hash of it all, sum itself 0.
  // Its numbers are in the byte order of the system that wrote it, which
  // under qemu is not this one's: the sum as it stands tells which.
  std::string record = read_file(m.record);
  constexpr std::size_t kDevAt = 8, kSumAt = 8 + 6 * 8, kSumSize = 8;
  ASSERT_GT(record.size(), kSumAt + kSumSize);
  const auto sum_of = [&record] {
    std::string blank = record;
    std::fill(blank.begin() + kSumAt, blank.begin() + kSumAt + kSumSize, '\0');
    std::uint64_t sum = 14695981039346656037u;
    for (const char c : blank) sum = (sum ^ static_cast<unsigned char>(c)) * 1099511628211u;
    return sum;
  };
  const auto put_sum = [&record](std::uint64_t sum, bool big_endian) {
    for (std::size_t i = 0; i < kSumSize; ++i)
      record[kSumAt + (big_endian ? kSumSize - 1 - i : i)] = char(sum >> (8 * i));
  };
  const std::string written = record;
  put_sum(sum_of(), true);
  const bool big_endian = record == written;
  record = written;
  record[kDevAt] = char(record[kDevAt] ^ 1);
  put_sum(sum_of(), big_endian);
  std::ofstream(m.record, std::ios::binary) << record;

  const Outcome o = m.mend();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "flvkeys-index: " + m.file + ": a mend of it had stopped; put back as it was\n");
  EXPECT_TRUE(read_file(m.file) == mended_sample());
  EXPECT_FALSE(m.has_record());
}

// A record beside a FILE that is another file by now (the one it was for
// replaced) is removed, and the other file mended as it stands.
TEST(IndexInPlace, RecordOfAFileReplacedSinceIsRemoved) {
  Mending m;
  if (!m.cannot().empty()) GTEST_SKIP() << m.cannot();
  ASSERT_FALSE(mended_sample().empty());
  m.put(kSample);
  EXPECT_EQ(m.mend({"FLVKEYS_FAULT_STOP=pwrite:2"}).signal, SIGKILL);
  ASSERT_TRUE(m.has_record());
  const std::string other = m.file + ".other";
  std::ofstream(other, std::ios::binary) << kSample;
  ASSERT_EQ(rename(other.c_str(), m.file.c_str()), 0);

  const Outcome o = m.mend();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "flvkeys-index: " + m.file + ": " + m.record +
                       " was of another file by that name; removed\n");
  EXPECT_TRUE(read_file(m.file) == mended_sample());
  EXPECT_FALSE(m.has_record());
}

// Another run that meets the record just made, before this one locks it,
// takes it for one cut short and removes it: this run then has no record
// that lasts, and leaves FILE as it is rather than mend it without one
// (killed at the head's write, it would leave FILE torn and nothing to put
// it back from).
TEST(IndexInPlace, RecordRemovedBeforeItIsLockedLeavesFileAlone) {
  Mending m;
  if (!m.cannot().empty()) GTEST_SKIP() << m.cannot();
  m.put(kSample);
  const std::string fifo = m.scratch.path + "/held", release = m.scratch.path + "/release";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  Outcome other;
  const Outcome o =
      run("", Stdin::file,
          {.args = {"-i", m.file},
           .faults = {"FLVKEYS_FAULT_HOLD=flock", "FLVKEYS_FAULT_PAUSE_FOR=" + release,
                      "FLVKEYS_FAULT_HELD=" + fifo, "FLVKEYS_FAULT_STOP=pwrite:2"},
           .meanwhile = [&](pid_t, int) {
             pollfd ready = {held, POLLIN, 0};
             char byte;
             if (poll(&ready, 1, 30000) == 1 && read(held, &byte, 1) == 1) other = m.mend();
             std::ofstream(release) << "go";
           }});
  close(held);
  EXPECT_EQ(other.err, "flvkeys-index: " + m.file +
                           ": a mend of it had stopped before it changed it; " + m.record +
                           " removed\nflvkeys-index: " + m.file +
                           ": open for writing by another process (still being recorded?): "
                           "left as it is\n");
  EXPECT_EQ(o.status, 1) << o.signal;
  EXPECT_EQ(o.err, "flvkeys-index: " + m.file + ": being mended by another run (" + m.record +
                       "): left as it is\n");
  EXPECT_TRUE(read_file(m.file) == kSample);
  EXPECT_FALSE(m.has_record());
}

}  // namespace

namespace {

// The ways each file system takes, in a small one mounted in a scratch
// folder (an image on a loop device; tmpfs): XFS and btrfs clone, XFS
// also inserts room, tmpfs does neither; each refusal sends the mend the
// next way. The new bytes are the ones ext4 gives (the same blocks of 4
// KiB), or index FILE > OUT's where copied.
struct FileSystemWay {
  std::string name;
  std::string type;  // xfs, btrfs or tmpfs
  bool room;
  std::vector<std::string> faults;
  enum { cloned, in_place, copied } way;
};

void PrintTo(const FileSystemWay &w, std::ostream *os) { *os << w.name; }

const std::string kCloneRefused = "FLVKEYS_FAULT_CLONE_REFUSE=95";

const FileSystemWay kFileSystemWays[] = {
    {"XfsClones", "xfs", false, {}, FileSystemWay::cloned},
    {"XfsClonesWhereOnMetaDataHasRoom", "xfs", true, {}, FileSystemWay::cloned},
    {"XfsCloneRefusedInserts", "xfs", false, {kCloneRefused}, FileSystemWay::in_place},
    {"XfsBothRefusedCopies", "xfs", false, {kCloneRefused, kInsertRefused}, FileSystemWay::copied},
    {"BtrfsClones", "btrfs", false, {}, FileSystemWay::cloned},
    {"BtrfsCloneRefusedCopies", "btrfs", false, {kCloneRefused}, FileSystemWay::copied},
    {"TmpfsCopies", "tmpfs", false, {}, FileSystemWay::copied},
    {"TmpfsRewritesTheHeadWhereOnMetaDataHasRoom", "tmpfs", true, {}, FileSystemWay::in_place},
};

class IndexInPlaceFileSystems : public testing::TestWithParam<FileSystemWay> {};

TEST_P(IndexInPlaceFileSystems, TakeTheirWay) {
  const FileSystemWay &w = GetParam();
  if (mended_sample().empty()) GTEST_SKIP() << "no file system here to mend the sample in place";
  Scratch scratch("index-fs");
  ASSERT_FALSE(scratch.path.empty());
  const std::string dir = scratch.path + "/mnt", image = scratch.path + "/image";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // The smallest sizes mkfs.xfs and mkfs.btrfs take, sparse.
  const std::string made =
      w.type == "tmpfs" ? "mount -t tmpfs -o size=1m tmpfs " + dir
                        : "truncate -s 320m " + image + " && mkfs." + w.type + " -q " + image +
                              " >/dev/null 2>&1 && mount -o loop " + image + " " + dir;
  if (std::system((made + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount " << w.type << " here (" << made << ")";
  const std::string file = dir + "/a.flv";
  {
    FILE *f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string &start = w.room ? mended_sample() : kSample;
    std::fwrite(start.data(), 1, start.size(), f);
    std::fclose(f);
  }
  struct stat before, after;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  const Outcome o = run("", Stdin::file, {.args = {"-i", file}, .faults = w.faults});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  const std::string got = read_file(file);
  EXPECT_EQ(after.st_ino == before.st_ino, w.way == FileSystemWay::in_place);
  if (w.way == FileSystemWay::copied)
    EXPECT_TRUE(got == plain().out) << got.size() << " bytes, not " << plain().out.size();
  else
    EXPECT_TRUE(got == mended_sample()) << got.size() << " bytes, not " << mended_sample().size();
  EXPECT_EQ(listed(dir), std::vector<std::string>{"a.flv"});
}

INSTANTIATE_TEST_SUITE_P(Index, IndexInPlaceFileSystems, testing::ValuesIn(kFileSystemWays),
                         [](const auto &info) { return info.param.name; });

}  // namespace
