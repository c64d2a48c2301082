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

#include "flv.hpp"
#include "run.hpp"

namespace {

const std::string kSample = read_file(data_path("h264_aac.flv"));
constexpr std::uint64_t kFrom = 10264;
// The same keyframe by time: the last at or before 0.7 s, at 666 ms, found
// by a walk before the cut's own.
const char *const kFroms[] = {"10264", "0.7s"};

// A run that cuts FILE (the sample, or input), standard input, at from,
// with --zero where told, by a name it opens again; how many calls on
// standard input it made into *calls, where the shim counted them.
Outcome cut_run(const std::string &from, std::vector<std::string> faults, int *calls = nullptr,
                bool zero = false, const std::string &input = kSample) {
  char count[] = "/tmp/flvkeys-count-XXXXXX";
  const int fd = mkstemp(count);
  if (fd >= 0) close(fd);
  faults.push_back(std::string("FLVKEYS_FAULT_COUNT=") + count);
  std::vector<std::string> args = {"/dev/stdin", from};
  if (zero) args.insert(args.begin(), "--zero");
  const Outcome o = run(input, Stdin::file, {.args = args, .faults = faults});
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
  auto cut_run = [from = std::string(from)](std::vector<std::string> faults, int *calls = nullptr,
                                            bool zero = false) {
    return ::cut_run(from, std::move(faults), calls, zero);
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

  // Every other call interrupted, the header's read among them: each is
  // made again, with --zero too.
  const Outcome zeroed = cut_run({}, nullptr, true);
  ASSERT_EQ(zeroed.status, 0);
  for (const bool zero : {false, true}) {
    SCOPED_TRACE(zero ? "--zero" : "plain");
    faults = refused;
    faults.push_back("FLVKEYS_FAULT_EINTR=1");
    o = cut_run(faults, nullptr, zero);
    EXPECT_EQ(o.out, zero ? zeroed.out : plain.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
  }

  // A stretch of a large body after FROM that cannot be read: the walk
  // never reads it, the copy meets it, and says so.
  const std::string large =
      flv_header() + flv_tag(9, 5, 0x17) + flv_tag(9, 1 << 20, 0x17) + flv_tag(9, 5, 0x17);
  for (const bool zero : {false, true}) {
    SCOPED_TRACE(zero ? "--zero" : "plain");
    faults = refused;
    faults.insert(faults.end(), {"FLVKEYS_FAULT_EIO_AT=600000", "FLVKEYS_FAULT_EIO_LEN=10"});
    o = ::cut_run("13", faults, nullptr, zero, large);
    EXPECT_EQ(o.err, "flvkeys-cut: /dev/stdin: Input/output error\n");
    EXPECT_EQ(o.status, 1);
  }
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

// With --zero, FILE cut to 12,000 bytes (inside the tag after FROM) before
// each call of the run in turn, those of the second walk and between the
// walks among them: each run ends, with the bytes copied before the cut and
// a message, or with the whole cut where the cut came after its last read.
TEST(CutZero, FileCutBeforeEachCall) {
  int calls = 0;
  const Outcome whole = cut_run(std::to_string(kFrom), {}, &calls, true);
  ASSERT_EQ(whole.status, 0);
  ASSERT_GT(calls, 0);
  int failed = 0;
  for (int call = 1; call <= calls; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    const Outcome o = cut_run(
        std::to_string(kFrom),
        {"FLVKEYS_FAULT_CALL=" + std::to_string(call), "FLVKEYS_FAULT_SIZE=12000"}, nullptr, true);
    if (o.status == 0) {
      EXPECT_EQ(o.out, whole.out);
      EXPECT_EQ(o.err, "");
      continue;
    }
    ++failed;
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "flvkeys-cut: /dev/stdin: cut short while it was copied\n");
    EXPECT_EQ(o.out, whole.out.substr(0, o.out.size()));
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
