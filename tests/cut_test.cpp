// flvkeys-cut where a plain run cannot show what it does: a file that holds
// fewer bytes than its size says, one cut shorter while it is copied, one
// damaged where the walk reads it; a kernel that refuses its copies.
// tests/cut.sh checks what it writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "run.hpp"

namespace {

const std::string kSample = read_file(data_path("h264_aac.flv"));
constexpr std::uint64_t kFrom = 10264;

// A run that cuts FILE, standard input, at kFrom, by a name it opens again;
// how many calls on standard input it made into *calls, where the shim
// counted them.
Outcome cut_run(std::vector<std::string> faults, int *calls = nullptr) {
  char count[] = "/tmp/flvkeys-count-XXXXXX";
  const int fd = mkstemp(count);
  if (fd >= 0) close(fd);
  faults.push_back(std::string("FLVKEYS_FAULT_COUNT=") + count);
  const Outcome o =
      run(kSample, Stdin::file, {.args = {"/dev/stdin", std::to_string(kFrom)}, .faults = faults});
  int n = -1;
  std::istringstream(read_file(count)) >> n;
  if (calls) *calls = n;
  unlink(count);
  return o;
}

// The kernel's copies taken, copy_file_range refused, or sendfile too: each
// row the plain run's bytes, or a message and status 1 with the bytes
// copied before it written.
class CutFile : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(CutFile, CopiesAllOrSaysWhy) {
  const Outcome plain = run(kSample, Stdin::file, {.args = {"/dev/stdin", std::to_string(kFrom)}});
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(plain.err, "");

  int calls = 0;
  Outcome o = cut_run(GetParam(), &calls);
  EXPECT_EQ(o.out, plain.out);
  EXPECT_EQ(o.status, 0);
  ASSERT_GT(calls, 0);

  // The last call copies all from FROM on: before it, FILE is cut to 100
  // bytes past FROM.
  std::vector<std::string> faults = GetParam();
  faults.insert(faults.end(), {"FLVKEYS_FAULT_CALL=" + std::to_string(calls),
                               "FLVKEYS_FAULT_SIZE=" + std::to_string(kFrom + 100)});
  o = cut_run(faults);
  const std::size_t kept = plain.out.size() - (kSample.size() - kFrom);
  EXPECT_EQ(o.out, plain.out.substr(0, kept + 100));
  EXPECT_EQ(o.err, "flvkeys-cut: /dev/stdin: cut short while it was copied\n");
  EXPECT_EQ(o.status, 1);

  faults = GetParam();
  faults.push_back("FLVKEYS_FAULT_STAT_SIZE=" + std::to_string(kSample.size() + 1000));
  o = cut_run(faults);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "flvkeys-cut: /dev/stdin: holds fewer bytes than its size says (" +
                       std::to_string(kSample.size() + 1000) + ")\n");
  EXPECT_EQ(o.status, 1);

  faults = GetParam();
  faults.push_back("FLVKEYS_FAULT_EIO_AT=20000");
  o = cut_run(faults);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "flvkeys-cut: /dev/stdin: Input/output error\n");
  EXPECT_EQ(o.status, 1);
}

const std::string kCopyRefused = "FLVKEYS_FAULT_COPY_REFUSE=" + std::to_string(ENOSYS);
const std::string kSendfileRefused = "FLVKEYS_FAULT_SENDFILE_REFUSE=" + std::to_string(ENOSYS);

std::string refused_name(const testing::TestParamInfo<std::vector<std::string>> &info) {
  const char *names[] = {"Kernel", "CopyRangeRefused", "BothRefused"};
  return names[info.param.size()];
}

INSTANTIATE_TEST_SUITE_P(Copies, CutFile,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{kCopyRefused},
                                         std::vector<std::string>{kCopyRefused, kSendfileRefused}),
                         refused_name);

}  // namespace
