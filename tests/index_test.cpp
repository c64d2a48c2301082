// flvkeys-index where a plain run cannot show what it does: a file that
// holds fewer bytes than its size says, or changes while it is copied; a
// kernel that refuses its copies; an OUT that is FILE under another name.
// tests/index.sh checks what it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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
};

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
  Launch launch = {.args = {"-i", file}, .faults = faults};
  if (m.as_nobody)
    launch.before = {"setpriv", "--reuid=" + std::to_string(kNobody),
                     "--regid=" + std::to_string(kNobody), "--clear-groups"};
  const Outcome o = run("", Stdin::file, launch);
  EXPECT_EQ(o.status, m.status);
  EXPECT_EQ(o.err, replaced(m.err, file, folder));
  const std::string want = m.after == After::new_bytes     ? plain().out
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
