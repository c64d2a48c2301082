// Runs the built flvkeys as a child process, the way a shell would, and
// reports what a user can see of the run.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class Stdin { file, pipe };

struct Launch {
  std::vector<std::string> args;  // after the program's name
  bool no_argv = false;           // start with an empty argument vector
  std::string stdout_path;        // instead of a capture, e.g. /dev/full
  std::string stdin_path;         // instead of the input, e.g. a directory
  std::size_t skipped = 0;        // file: bytes before the input, already read
  bool ignore_sigpipe = false;
  bool stdout_reader_gone = false;  // standard output: a pipe nobody reads
  int stdin_fd = -1;                // instead of the input, e.g. a socket
  // Pipe: writes the input in its own way, returning how many bytes it wrote.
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

// The executable under test and the shipped sample files.
std::string flvkeys_path();
std::string data_path(const std::string &name);
std::string read_file(const std::string &path);

// Writes all of s, or as much as a reader that went away let through.
void write_all(int fd, const std::string &s);

Outcome run(const std::string &input, Stdin how, const Launch &launch = {});
