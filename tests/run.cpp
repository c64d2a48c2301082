/*
 * Runs the tested programs as child processes and reports what they wrote, how they ended and how
 * much of their input they consumed. run() prepares the descriptors, environment and arguments
 * before it forks, feeds a pipe or socket from a thread while the child runs, then drains what the
 * child left there to count the bytes taken. The child's outputs go to unlinked temporary files
 * unless the launch sends them elsewhere, so large output needs no reader. The helpers around it
 * make scratch folders, stream pairs and terminals, and watch a child through /proc. Failed set-up
 * calls mostly throw through check().
 */
#include "run.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// Reads errno, so it has to come straight after the call it judges, before another call can
// overwrite it.
void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A temporary file, already unlinked, open for reading and writing.
int scratch() {
  // A writable array, since mkostemp puts the chosen name over the X's.
  char name[] = "/tmp/flvkeys-test-XXXXXX";
  const int fd = mkostemp(name, O_CLOEXEC);
  check(fd >= 0, "mkostemp");
  // The file lives on through its descriptors and goes with the last of them, so a killed test
  // leaves none behind.
  unlink(name);
  return fd;
}

// pread keeps its own offset, so the whole file is returned wherever the child's writes left the
// shared position. A read error ends the loop as the file's end does.
std::string contents(int fd) {
  std::string s;
  char buf[65536];
  off_t at = 0;
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) s.append(buf, std::size_t(n));
  return s;
}

// Reads to the end of the stream, so it returns only once the writing side is closed or shut down.
// The descriptor should be blocking: on an empty non-blocking one the EAGAIN retry would spin.
std::string drain(int fd) {
  std::string s;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    // A receive timeout a test left on a socket is no end.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    check(n > 0, "read");
    s.append(buf, std::size_t(n));
  }
  return s;
}

// The writer's end: a socket stays open for what the child leaves, only
// its sending ends.
void end_feed(int feed, Stdin how) {
  if (how == Stdin::socket || how == Stdin::tcp)
    shutdown(feed, SHUT_WR);
  else
    close(feed);
}

// Where the tests' scratch folders are made, and how their names begin.
const std::string kScratchAt = "/tmp";
const std::string kScratchPrefix = "flvkeys-";

// Unmounts what is mounted at or under path, lazily, so that a mount whose
// server is gone (dead: every call on it fails) goes too.
void unmount_under(const std::string &path) {
  // The list is read whole before anything is unmounted, as unmounting changes it.
  std::ifstream mounts("/proc/self/mounts");
  std::vector<std::string> points;
  for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);)
    if (point == path || point.starts_with(path + "/")) points.push_back(point);
  // The deepest first.
  std::sort(points.rbegin(), points.rend());
  // Unmounting directly takes privileges; where it fails, the FUSE helper is tried under both of
  // its names. A name that is not installed makes the child exit with 127, and the loop goes on to
  // the next.
  for (const std::string &point : points)
    if (umount2(point.c_str(), MNT_DETACH) != 0)
      for (const char *program : {"fusermount3", "fusermount"}) {
        const pid_t pid = fork();
        if (pid == 0) {
          execlp(program, program, "-u", "-z", point.c_str(), static_cast<char *>(nullptr));
          _exit(127);
        }
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0)
          break;
      }
}

// Mounts go first, or remove_all would descend into them. A failed removal is ignored, as the
// destructor has no one to report it to.
void remove_scratch(const std::string &path) {
  unmount_under(path);
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Removes the scratch folders of test processes that are gone: a test
// killed by ctest's timeout runs no destructor.
bool sweep_scratch() {
  std::error_code failed;
  for (const auto &entry : std::filesystem::directory_iterator(kScratchAt, failed)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kScratchPrefix)) continue;
    // flvkeys-WHAT-PID-XXXXXX
    const std::size_t end = name.rfind('-'), begin = name.rfind('-', end - 1);
    // For "flvkeys-record-123-AbCdEf" the last two dashes enclose "123". The files that scratch()
    // names the same way have "test" there and are passed over by the digits check.
    if (end == std::string::npos || begin == std::string::npos || begin + 1 >= end) continue;
    const std::string digits = name.substr(begin + 1, end - begin - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t owner = pid_t(std::stol(digits));
    // Signal 0 only asks whether the process exists. ESRCH alone means it is gone: EPERM would
    // mean that it lives under another user, and its folder stays.
    if (owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH)
      remove_scratch(entry.path().string());
  }
  return true;
}

// Sweeps once per test process, during static initialisation. It must stay below kScratchAt and
// kScratchPrefix, which are initialised in order of definition and used by the sweep.
const bool swept = sweep_scratch();

}  // namespace

Scratch::Scratch(const std::string &what) {
  (void)swept;
  // sweep_scratch() reads the process id back from this name, so the two have to agree on its
  // layout.
  std::string name =
      kScratchAt + "/" + kScratchPrefix + what + "-" + std::to_string(getpid()) + "-XXXXXX";
  // path is set only once the folder exists; after a failure the destructor finds it empty and
  // removes nothing.
  if (mkdtemp(name.data())) path = name;
}

Scratch::~Scratch() {
  if (!path.empty()) remove_scratch(path);
}

// Connects two TCP sockets within one thread: ends[0] is the connecting side, ends[1] the accepted
// one.
void loopback(int ends[2]) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener >= 0, "socket");
  sockaddr_in addr{};
  // The port stays zero, so the kernel picks a free one at bind, and getsockname then writes it
  // into addr for the connect.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  check(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0, "bind");
  check(listen(listener, 1) == 0, "listen");
  check(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0, "getsockname");
  ends[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(ends[0] >= 0, "socket");
  // Returns before the accept below, because the kernel completes the handshake into the
  // listener's backlog.
  check(connect(ends[0], reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0, "connect");
  ends[1] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  check(ends[1] >= 0, "accept");
  close(listener);
}

void stream_pair(Stdin how, int ends[2]) {
  if (how == Stdin::tcp)
    loopback(ends);
  else
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
}

// ends[0] is the controlling side, ends[1] the terminal itself, which can be opened only after
// unlockpt. O_NOCTTY keeps either from becoming the test's controlling terminal.
void terminal_pair(int ends[2]) {
  ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(ends[0] >= 0, "posix_openpt");
  check(grantpt(ends[0]) == 0 && unlockpt(ends[0]) == 0, "unlockpt");
  ends[1] = open(ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(ends[1] >= 0, "open terminal");
}

// Gives back what came even if `until` did not: 30 seconds of silence, the stream's end or an
// error stops it, so the caller has to compare the result. The limit is for each wait, not for the
// total.
std::string read_until(int fd, const std::string &until) {
  std::string seen;
  pollfd ready = {fd, POLLIN, 0};
  char buf[256];
  while (!seen.ends_with(until) && poll(&ready, 1, 30000) == 1) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, std::size_t(n));
  }
  return seen;
}

// A write may take only part of the bytes, hence the loop. It gives up without a word on an error,
// so the caller cannot tell how much was sent.
void write_all(int fd, const std::string &s) {
  for (std::size_t done = 0; done < s.size();) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away
    done += std::size_t(n);
  }
}

namespace {

// Waits for the child, killing it if it runs for more than a minute: a
// hang is a failure, never a stuck suite.
int wait_for(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    check(r >= 0, "waitpid");
    if (r == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      // Killed and then reaped, so that no zombie is left when the exception goes up.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      throw std::runtime_error("flvkeys did not finish within a minute");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::string mode_name(Stdin how) {
  // Indexed by the enumerator's value: the names have to follow the order in which Stdin declares
  // them.
  const char *names[] = {"File", "Pipe", "Socket", "Tcp"};
  return names[int(how)];
}

void PrintTo(Stdin how, std::ostream *os) { *os << mode_name(how); }

// True once the process sleeps in poll or ppoll or, without in_poll, also in a call that reads,
// tees or splices. False if it ends first or 30 seconds pass.
bool wait_until_waiting(pid_t pid, bool in_poll) {
  std::vector<std::string> calls = {std::to_string(SYS_poll), std::to_string(SYS_ppoll)};
  if (!in_poll)
    for (long call : {SYS_read, SYS_tee, SYS_splice, SYS_recvfrom})
      calls.push_back(std::to_string(call));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string proc = "/proc/" + std::to_string(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew on each pass, as an open stream would keep the state it has buffered. The first
    // word of syscall is the number of the call the process is blocked in.
    std::ifstream stat(proc + "/stat"), syscall(proc + "/syscall");
    std::string pid_field, name, state, number;
    stat >> pid_field >> name >> state;
    if (!stat || state == "Z") return false;
    // Asleep, in one of those system calls.
    if (state == "S" && syscall >> number &&
        std::find(calls.begin(), calls.end(), number) != calls.end())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool wait_until_ended(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    // A zombie counts as ended: a child stays one until wait_for() reaps it, which in run() comes
    // after the meanwhile callback. An unreadable stat means the process is gone altogether.
    if (!(stat >> pid_field >> name >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string flvkeys_path() { return FLVKEYS; }

std::string program_path(Program program) {
  // In the order of Program's enumerators, as are the names below.
  const char *paths[] = {FLVKEYS, FLVKEYS_PAST, FLVKEYS_FRAMES, FLVKEYS_TIMES};
  return paths[int(program)];
}

std::string program_name(Program program) {
  const char *names[] = {"Flvkeys", "Past", "Frames", "Times"};
  return names[int(program)];
}

void PrintTo(Program program, std::ostream *os) { *os << program_name(program); }

std::string data_path(const std::string &name) { return std::string(DATA_DIR) + "/" + name; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  // Copies to the end of the stream without asking for a size, which files under /proc give as
  // zero. An empty file yields an empty string.
  s << in.rdbuf();
  return s.str();
}

// Standard input is launch.stdin_fd if given, else stdin_path, else one made here as `how` says
// and filled with input. Only for the last kind is Outcome::taken worked out.
Outcome run(const std::string &input, Stdin how, const Launch &launch) {
  const int out = scratch(), err = scratch();
  int in = -1, feed = -1;
  if (launch.stdin_fd >= 0) {
    in = dup(launch.stdin_fd);
    check(in >= 0, "dup");
  } else if (!launch.stdin_path.empty()) {
    in = open(launch.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    check(in >= 0, "open stdin");
  } else if (how == Stdin::file) {
    in = scratch();
    // What comes before the input is a hole: it may be gigabytes long.
    check(lseek(in, off_t(launch.skipped), SEEK_SET) >= 0, "lseek");
    // With skipped at 4096 the input is written from byte 4096 on, and the seek after it puts the
    // child's start there again.
    write_all(in, input);
    check(lseek(in, off_t(launch.skipped), SEEK_SET) >= 0, "lseek");
  } else {
    int ends[2];
    if (how == Stdin::pipe)
      check(pipe2(ends, O_CLOEXEC | (launch.packet_pipe ? O_DIRECT : 0)) == 0, "pipe");
    else
      stream_pair(how, ends);
    in = ends[0];
    feed = ends[1];
    // The flag belongs to the open file description, which the child shares; it is cleared again
    // before the drain.
    if (launch.nonblocking_stdin) check(fcntl(in, F_SETFL, O_NONBLOCK) == 0, "fcntl");
    // A pipe large enough to be filled before the run.
    if (launch.prefill && how == Stdin::pipe && input.size() > 65536)
      check(fcntl(feed, F_SETPIPE_SZ, int(input.size())) >= 0, "F_SETPIPE_SZ");
    // A socket too: a Unix socket's bytes count against its sender.
    if (launch.prefill && how != Stdin::pipe && input.size() > 65536) {
      // Twice the input, because the kernel charges its own bookkeeping against the buffer as
      // well. The FORCE options go past the system's limits and need CAP_NET_ADMIN.
      const int room = 2 * int(input.size());
      check(setsockopt(feed, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) == 0,
            "SO_SNDBUFFORCE");
      check(setsockopt(in, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) == 0, "SO_RCVBUFFORCE");
    }
    if (launch.prepare) launch.prepare(in);
  }
  // Where either output is sent elsewhere, its scratch file stays empty, and so does that string
  // in the Outcome.
  int sink = out, error_sink = err;
  if (launch.stdout_fd >= 0) {
    sink = dup(launch.stdout_fd);
    check(sink >= 0, "dup");
  } else if (!launch.stdout_path.empty()) {
    // Neither created nor truncated: the file has to exist, and its bytes are still there when the
    // child starts.
    sink = open(launch.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
    check(sink >= 0, "open stdout");
  } else if (launch.stdout_reader_gone) {
    int ends[2];
    check(pipe2(ends, O_CLOEXEC) == 0, "pipe");
    // Closed before the child starts, so its first write already meets a pipe without a reader.
    close(ends[0]);
    sink = ends[1];
  }
  if (launch.stderr_fd >= 0) {
    error_sink = dup(launch.stderr_fd);
    check(error_sink >= 0, "dup");
  } else if (launch.stderr_reader_gone) {
    int ends[2];
    check(pipe2(ends, O_CLOEXEC) == 0, "pipe");
    close(ends[0]);
    error_sink = ends[1];
  }
  std::vector<std::string> env_words;
  for (char **e = environ; *e; ++e) env_words.push_back(*e);
  if (!launch.faults.empty()) {
    env_words.push_back(std::string(PRELOAD_VARIABLE) + "=" + FAULT_SHIM);
    // A sanitized flvkeys wants its runtime first; the shim comes first.
    env_words.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    env_words.insert(env_words.end(), launch.faults.begin(), launch.faults.end());
  }
  // Pointers are taken only once env_words is complete, as a growing vector would move its
  // strings. The same holds for words and argv.
  std::vector<char *> env;
  for (auto &w : env_words) env.push_back(w.data());
  env.push_back(nullptr);

  // The launcher's words, if any, then the program and its arguments.
  std::vector<std::string> words = launch.before;
  std::istringstream launcher(FLVKEYS_LAUNCHER);
  for (std::string w; launcher >> w;) words.push_back(w);
  if (launch.no_argv && !words.empty())
    throw std::runtime_error("an empty argument vector cannot go through a launcher");
  words.push_back(program_path(launch.program));
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char *> argv;
  if (!launch.no_argv)
    for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // No one reads yet, so the whole input has to fit the buffers enlarged above, or this would
  // block for ever.
  if (launch.prefill) write_all(feed, input);  // before flvkeys starts

  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    // Copies made by dup2 stay open across exec, while the close-on-exec originals close. That
    // includes feed: a child holding its own writing end would never see its input end.
    dup2(in, STDIN_FILENO);
    if (launch.stdout_closed)
      close(STDOUT_FILENO);
    else
      dup2(sink, STDOUT_FILENO);
    dup2(error_sink, STDERR_FILENO);
    // An ignored signal stays ignored across exec, so the disposition is set either way rather
    // than inherited from the test runner.
    signal(SIGPIPE, launch.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    execvpe(words[0].c_str(), argv.data(), env.data());
    // Leaves without running the test process's exit handlers or flushing its copied buffers.
    _exit(127);
  }

  // Only the child writes to these: a reader of a pipe among them sees its
  // end once the child is gone.
  if (sink != out) close(sink);
  if (error_sink != err) close(error_sink);

  // Feeding needs its own thread, as a write larger than the buffer blocks until the child reads.
  // This process keeps `in` open until the writer is joined, so a child that leaves early gives
  // the writer no broken pipe.
  std::thread writer;
  std::uint64_t fed = input.size();
  if (feed >= 0)
    writer = std::thread([&] {
      if (launch.feed)
        fed = launch.feed(feed, pid);
      else if (!launch.prefill)
        write_all(feed, input);
      end_feed(feed, how);
    });
  // Comes before wait_for(), so pid still names this child even if it has ended.
  if (launch.meanwhile) launch.meanwhile(pid, in);
  int status;
  try {
    status = wait_for(pid);
  } catch (...) {
    // The child is gone: what it did not read, no one will.
    if (feed >= 0) {
      // The writer may be blocked on a full buffer: draining frees it to be joined, and destroying
      // an unjoined thread would end the whole test process.
      check(fcntl(in, F_SETFL, 0) == 0, "fcntl");
      drain(in);
      writer.join();
    }
    throw;
  }

  Outcome o;
  if (feed >= 0) {
    // What the child left in the pipe is what the next reader would see.
    check(fcntl(in, F_SETFL, 0) == 0, "fcntl");
    // Drained before the join, for a blocked writer finishes only when its bytes are read; the
    // drain in turn ends when end_feed() ends the stream.
    const std::string left = drain(in);
    writer.join();
    if (how == Stdin::socket || how == Stdin::tcp) close(feed);
    // With 300 bytes fed and 45 left, the child took 255. fed is read only after the join, as the
    // writer thread may set it.
    o.taken = fed - left.size();
  } else if (launch.stdin_path.empty() && launch.stdin_fd < 0) {
    // The child's reads moved the file position it shares with this descriptor.
    o.taken = std::uint64_t(lseek(in, 0, SEEK_CUR)) - launch.skipped;
  }
  o.out = contents(out);
  o.err = contents(err);
  // Just one of the two is set; the other keeps its default.
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  close(in);
  close(out);
  close(err);
  return o;
}
