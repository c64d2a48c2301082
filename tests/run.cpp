#include "run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A temporary file, already unlinked, open for reading and writing.
int scratch() {
  char name[] = "/tmp/flvkeys-test-XXXXXX";
  const int fd = mkostemp(name, O_CLOEXEC);
  check(fd >= 0, "mkostemp");
  unlink(name);
  return fd;
}

std::string contents(int fd) {
  std::string s;
  char buf[65536];
  off_t at = 0;
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) s.append(buf, std::size_t(n));
  return s;
}

std::string drain(int fd) {
  std::string s;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    check(n > 0, "read");
    s.append(buf, std::size_t(n));
  }
  return s;
}

}  // namespace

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
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      throw std::runtime_error("flvkeys did not finish within a minute");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::string flvkeys_path() { return FLVKEYS; }

std::string data_path(const std::string &name) { return std::string(DATA_DIR) + "/" + name; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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
    write_all(in, std::string(launch.skipped, 'x') + input);
    check(lseek(in, off_t(launch.skipped), SEEK_SET) >= 0, "lseek");
  } else {
    int ends[2];
    check(pipe2(ends, O_CLOEXEC) == 0, "pipe");
    in = ends[0];
    feed = ends[1];
  }
  int sink = out;
  if (!launch.stdout_path.empty()) {
    sink = open(launch.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
    check(sink >= 0, "open stdout");
  } else if (launch.stdout_reader_gone) {
    int ends[2];
    check(pipe2(ends, O_CLOEXEC) == 0, "pipe");
    close(ends[0]);
    sink = ends[1];
  }

  // The launcher's words, if any, then flvkeys and its arguments.
  std::vector<std::string> words;
  std::istringstream launcher(FLVKEYS_LAUNCHER);
  for (std::string w; launcher >> w;) words.push_back(w);
  if (launch.no_argv && !words.empty())
    throw std::runtime_error("an empty argument vector cannot go through a launcher");
  words.push_back(flvkeys_path());
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char *> argv;
  if (!launch.no_argv)
    for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    dup2(in, STDIN_FILENO);
    dup2(sink, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    signal(SIGPIPE, launch.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    execvp(words[0].c_str(), argv.data());
    _exit(127);
  }

  std::thread writer;
  std::uint64_t fed = input.size();
  if (feed >= 0)
    writer = std::thread([&] {
      if (launch.feed)
        fed = launch.feed(feed, pid);
      else
        write_all(feed, input);
      close(feed);
    });
  if (launch.meanwhile) launch.meanwhile(pid, in);
  const int status = wait_for(pid);

  Outcome o;
  if (feed >= 0) {
    // What the child left in the pipe is what the next reader would see.
    const std::string left = drain(in);
    writer.join();
    o.taken = fed - left.size();
  } else if (launch.stdin_path.empty() && launch.stdin_fd < 0) {
    o.taken = std::uint64_t(lseek(in, 0, SEEK_CUR)) - launch.skipped;
  }
  o.out = contents(out);
  o.err = contents(err);
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  close(in);
  close(out);
  close(err);
  if (sink != out) close(sink);
  return o;
}
