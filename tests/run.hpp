// Runs the built flvkeys as a child process, the way a shell would, and
// reports what a user can see of the run.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Standard input as a regular file, a pipe, a Unix stream socket or a
// loopback TCP connection.
enum class Stdin { file, pipe, socket, tcp };

// Names a case by the way its input is given: File, Pipe, Socket or Tcp.
std::string mode_name(Stdin how);
void PrintTo(Stdin how, std::ostream *os);

// The programs under test: flvkeys and the commands beside it.
enum class Program { flvkeys, past, frames, times };

// Names a program as a test name part: Flvkeys, Past, Frames or Times.
std::string program_name(Program program);
void PrintTo(Program program, std::ostream *os);

struct Launch {
  Program program = Program::flvkeys;
  std::vector<std::string> args;  // after the program's name
  // Words in front of the launcher and the program: another program that
  // runs it, e.g. setpriv(1) as another user.
  std::vector<std::string> before;
  bool no_argv = false;       // start with an empty argument vector
  std::string stdout_path;    // instead of a capture, e.g. /dev/full
  std::string stdin_path;     // instead of the input, e.g. a directory
  std::uint64_t skipped = 0;  // file: bytes before the input, already read
  bool ignore_sigpipe = false;
  bool stdout_reader_gone = false;  // standard output: a pipe nobody reads
  bool stdout_closed = false;       // standard output not open at all (>&-)
  bool stderr_reader_gone = false;  // standard error: a pipe nobody reads
  int stdin_fd = -1;                // instead of the input, e.g. a socket
  int stdout_fd = -1;               // instead of a capture, e.g. a pipe
  int stderr_fd = -1;               // instead of a capture, e.g. a full pipe
  bool nonblocking_stdin = false;   // pipe or socket: O_NONBLOCK, as a parent may leave it
  bool prefill = false;             // pipe or socket: the input is all there before the run
  bool packet_pipe = false;         // pipe: in packet mode (O_DIRECT)
  // Pipe or socket: called with flvkeys's end before the run, e.g. to set
  // socket options as a parent may have left them.
  std::function<void(int fd)> prepare;
  // Preloads the fault shim with these settings ("FLVKEYS_FAULT_...=...").
  std::vector<std::string> faults;
  // Pipe or socket: writes the input in its own way, returning how many bytes it wrote.
  std::function<std::uint64_t(int fd, pid_t pid)> feed;
  // Runs while flvkeys does, given its standard input.
  std::function<void(pid_t pid, int stdin_fd)> meanwhile;
};

struct Outcome {
  std::string out, err;
  int status = -1;          // exit status, or -1 if a signal ended the run
  int signal = 0;           // the signal that ended it
  std::uint64_t taken = 0;  // bytes of the input that the run took
};

// A scratch folder of the test's own, /tmp/flvkeys-WHAT-PID-XXXXXX (PID the
// test process's), removed with all it holds when this goes. One that a
// test killed before then left behind (its process gone) is removed when
// the next test starts, any mount in it unmounted first.
struct Scratch {
  explicit Scratch(const std::string &what);
  ~Scratch();
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  std::string path;  // empty where it could not be made
};

// The executables under test and the shipped sample files.
std::string flvkeys_path();
std::string program_path(Program program);
std::string data_path(const std::string &name);
std::string read_file(const std::string &path);

// A loopback TCP connection: ends[0] the connecting side, ends[1] the
// accepted one.
void loopback(int ends[2]);

// A connected stream socket pair of the given kind (Stdin::tcp: loopback
// TCP; otherwise a Unix socket pair): ends[0] for flvkeys, ends[1] the peer.
void stream_pair(Stdin how, int ends[2]);

// A pseudo-terminal: ends[0] its master, ends[1] the terminal, which is
// no process's controlling terminal.
void terminal_pair(int ends[2]);

// What fd gives until it holds `until` at its end, or for 30 s at most.
std::string read_until(int fd, const std::string &until);

// Writes all of s, or as much as a reader that went away let through.
void write_all(int fd, const std::string &s);

// Waits until flvkeys sits waiting for its input: in poll(2) alone, or
// also in a read, tee(2), splice(2) or recv(2); false if it ended first or never got
// there within 30 s.
bool wait_until_waiting(pid_t pid, bool in_poll);

// Waits until flvkeys has ended (without reaping it); false if it has not
// within 30 s.
bool wait_until_ended(pid_t pid);

Outcome run(const std::string &input, Stdin how, const Launch &launch = {});
