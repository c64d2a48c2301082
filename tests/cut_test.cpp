// flvkeys-cut where a plain run cannot show what it does: a file that holds
// fewer bytes than its size says, one cut shorter while it is copied, one
// damaged where the walk reads it; a kernel that refuses its copies; each
// with FROM as an offset and as a time.
// tests/cut.sh checks what it writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "run.hpp"

namespace {

const std::string kSample = read_file(data_path("h264_aac.flv"));
constexpr std::uint64_t kFrom = 10264;
// The same keyframe by time: the last at or before 0.7 s, at 666 ms, found
// by a walk before the cut's own.
const char *const kFroms[] = {"10264", "0.7s"};

// A run that cuts FILE, standard input, at from, by a name it opens again;
// how many calls on standard input it made into *calls, where the shim
// counted them.
Outcome cut_run(const std::string &from, std::vector<std::string> faults, int *calls = nullptr) {
  char count[] = "/tmp/flvkeys-count-XXXXXX";
  const int fd = mkstemp(count);
  if (fd >= 0) close(fd);
  faults.push_back(std::string("FLVKEYS_FAULT_COUNT=") + count);
  const Outcome o = run(kSample, Stdin::file, {.args = {"/dev/stdin", from}, .faults = faults});
  int n = -1;
  std::istringstream(read_file(count)) >> n;
  if (calls) *calls = n;
  unlink(count);
  return o;
}

// The kernel's copies taken, copy_file_range refused, or sendfile too, FROM
// an offset or a time: each row the plain run's bytes, or a message and
// status 1 with the bytes copied before it written.
using Copies = std::tuple<std::vector<std::string>, const char *>;
class CutFile : public testing::TestWithParam<Copies> {};

TEST_P(CutFile, CopiesAllOrSaysWhy) {
  const Outcome plain = run(kSample, Stdin::file, {.args = {"/dev/stdin", std::to_string(kFrom)}});
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(plain.err, "");
  const auto &[refused, from] = GetParam();
  auto cut_run = [from = std::string(from)](std::vector<std::string> faults, int *calls = nullptr) {
    return ::cut_run(from, std::move(faults), calls);
  };

  int calls = 0;
  Outcome o = cut_run(refused, &calls);
  EXPECT_EQ(o.out, plain.out);
  EXPECT_EQ(o.status, 0);
  ASSERT_GT(calls, 0);

  // The last call copies all from FROM on: before it, FILE is cut to 100
  // bytes past FROM.
  std::vector<std::string> faults = refused;
  faults.insert(faults.end(), {"FLVKEYS_FAULT_CALL=" + std::to_string(calls),
                               "FLVKEYS_FAULT_SIZE=" + std::to_string(kFrom + 100)});
  o = cut_run(faults);
  const std::size_t kept = plain.out.size() - (kSample.size() - kFrom);
  EXPECT_EQ(o.out, plain.out.substr(0, kept + 100));
  EXPECT_EQ(o.err, "flvkeys-cut: /dev/stdin: cut short while it was copied\n");
  EXPECT_EQ(o.status, 1);

  faults = refused;
  faults.push_back("FLVKEYS_FAULT_STAT_SIZE=" + std::to_string(kSample.size() + 1000));
  o = cut_run(faults);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "flvkeys-cut: /dev/stdin: holds fewer bytes than its size says (" +
                       std::to_string(kSample.size() + 1000) + ")\n");
  EXPECT_EQ(o.status, 1);

  faults = refused;
  faults.push_back("FLVKEYS_FAULT_EIO_AT=20000");
  o = cut_run(faults);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "flvkeys-cut: /dev/stdin: Input/output error\n");
  EXPECT_EQ(o.status, 1);
}

const std::string kCopyRefused = "FLVKEYS_FAULT_COPY_REFUSE=" + std::to_string(ENOSYS);
const std::string kSendfileRefused = "FLVKEYS_FAULT_SENDFILE_REFUSE=" + std::to_string(ENOSYS);

std::string refused_name(const testing::TestParamInfo<Copies> &info) {
  const char *names[] = {"Kernel", "CopyRangeRefused", "BothRefused"};
  return std::string(names[std::get<0>(info.param).size()]) +
         (std::get<1>(info.param) == kFroms[0] ? "" : "FromATime");
}

INSTANTIATE_TEST_SUITE_P(Copies, CutFile,
                         testing::Combine(testing::Values(std::vector<std::string>{},
                                                          std::vector<std::string>{kCopyRefused},
                                                          std::vector<std::string>{
                                                              kCopyRefused, kSendfileRefused}),
                                          testing::ValuesIn(kFroms)),
                         refused_name);

}  // namespace
