// A live recording served by FUSE (tests/live_fuse.py): a regular file whose
// size is 0 and whose reads wait for bytes not yet recorded. flvkeys reads it
// one ask at a time, writing the offsets found before each read, so that it
// neither waits for bytes the walk does not need nor holds back an offset
// while it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "flv.hpp"
#include "run.hpp"

extern char **environ;

namespace {

// Starts a program found on PATH with standard input and error on the given
// descriptors (-1: /dev/null), in a session of its own where asked, so that
// a signal to the test's process group does not reach it; -1 if it cannot
// be started.
pid_t start(const std::vector<std::string> &words, int in = -1, int err = -1,
            bool own_session = false) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (err >= 0)
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = words;
  std::vector<char *> argv;
  for (auto &w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return failed == 0 ? pid : -1;
}

// Runs a program to its end: whether it started and exited with status 0.
bool succeeds(const std::vector<std::string> &words) {
  const pid_t pid = start(words);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Waits until ready() holds, for 30 s at most.
bool wait_for_condition(const std::function<bool()> &ready) {
  for (int i = 0; i < 30000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ready();
}

// Whether the server has ended, reaping it if so.
bool ended(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// One live.flv served from a private mount, unmounted and removed, with all
// that was made for it, when this goes, whatever the test did. Where the
// test is killed first, the server, in a session of its own, sees its
// control pipe end and unmounts; where it is killed too, the next test's
// start unmounts the mount it left, lazily, and removes its folder.
class LiveFile {
 public:
  // Serves data, its first `available` bytes at once; the reason if it
  // cannot be served here, else "" with fd open on the file.
  std::string serve(const std::string &data, std::size_t available) {
    if (access("/dev/fuse", F_OK) != 0) return "no /dev/fuse on this machine";
    if (!succeeds({"fusermount3", "-V"}) && !succeeds({"fusermount", "-V"}))
      return "neither fusermount3 nor fusermount is installed";
    // The first Python that can load fusepy (Debian's python3-fusepy sits
    // in the system's Python, which another on PATH may hide).
    for (const char *python : {"python3", "/usr/bin/python3"})
      if (succeeds({python, LIVE_FUSE, "--check"})) {
        python_ = python;
        break;
      }
    if (python_.empty()) return "no python3 with the fuse module (Debian: python3-fusepy)";

    if (folder_.path.empty()) return "cannot make a scratch directory";
    dir_ = folder_.path;
    mountpoint_ = dir_ + "/mnt";
    if (mkdir(mountpoint_.c_str(), 0700) != 0) return "cannot make a mountpoint";
    std::ofstream(dir_ + "/source", std::ios::binary) << data;
    const int log = open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int control[2];
    if (log < 0 || pipe2(control, O_CLOEXEC) != 0) return "cannot make the server's pipe";
    control_ = control[1];
    server_ = start({python_, LIVE_FUSE, mountpoint_, dir_ + "/source", std::to_string(available)},
                    control[0], log, true);
    close(control[0]);
    close(log);
    if (server_ < 0) return "cannot start " + python_;

    const std::string file = mountpoint_ + "/live.flv";
    struct stat st;
    bool gone = false;
    const bool up = wait_for_condition([&] {
      gone = gone || ended(server_);
      return gone || stat(file.c_str(), &st) == 0;
    });
    if (gone || !up) {
      if (gone) server_ = -1;
      return "cannot mount a FUSE filesystem here: " + read_file(dir_ + "/log");
    }
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? "" : "cannot open " + file;
  }

  // The rest of the file becomes readable.
  void release() { write_all(control_, "rest\n"); }

  // The server ends: a read still waiting fails, and the filesystem goes.
  void stop() {
    if (control_ >= 0) close(control_);
    control_ = -1;
  }

  ~LiveFile() {
    if (fd >= 0) close(fd);
    stop();
    if (server_ > 0 && !wait_for_condition([&] { return ended(server_); })) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    // folder_ goes next, unmounting the mount first where it is still there.
  }

  int fd = -1;

 private:
  // Removed, with what it holds, after the body of the destructor.
  Scratch folder_{"fuse"};
  std::string python_, dir_, mountpoint_;
  pid_t server_ = -1;
  int control_ = -1;
};

TEST(LiveFuse, StopNeedsNoneOfTheMissingBytes) {
  // The oversize tag's header ends at 104, inside the 109 bytes there; its
  // body never comes, and flvkeys must not wait for it.
  LiveFile live;
  const std::string why = live.serve(read_file(data_path("oversize.flv")), 109);
  if (!why.empty()) GTEST_SKIP() << why;
  bool finished = false;
  const Outcome o = run("", Stdin::file, {.stdin_fd = live.fd, .meanwhile = [&](pid_t pid, int) {
                                            finished = wait_until_ended(pid);
                                            if (finished) return;
                                            // Its read ends only when the server goes.
                                            kill(pid, SIGKILL);
                                            live.stop();
                                          }});
  EXPECT_TRUE(finished) << "flvkeys waited for bytes past 109";
  EXPECT_EQ(o.out, "48\n");
  EXPECT_EQ(o.err, size_message(262145, 104));
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(lseek(live.fd, 0, SEEK_CUR), 104);
}

TEST(LiveFuse, OffsetsLeaveBeforeTheRestIsRecorded) {
  // Bytes from 100 on come only once the first offset has been read from
  // flvkeys's standard output, a pipe.
  const std::string input = worked_example();
  LiveFile live;
  const std::string why = live.serve(input, 100);
  if (!why.empty()) GTEST_SKIP() << why;
  int shown[2];
  ASSERT_EQ(pipe2(shown, O_CLOEXEC), 0);
  std::string first;
  const Outcome o = run("", Stdin::file,
                        {.stdin_fd = live.fd, .stdout_fd = shown[1], .meanwhile = [&](pid_t, int) {
                           first = read_until(shown[0], "\n");
                           live.release();
                         }});
  close(shown[1]);
  const std::string rest = read_until(shown[0], "222\n");
  close(shown[0]);
  EXPECT_EQ(first, "48\n");
  EXPECT_EQ(rest, "158\n222\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(lseek(live.fd, 0, SEEK_CUR), off_t(input.size()));
}

}  // namespace
