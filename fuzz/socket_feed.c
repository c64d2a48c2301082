/* Hands the fuzzer's test case (a file) to flvkeys through a Unix stream
   socket, so the look-ahead by peeking is fuzzed too: flvkeys has one end
   of a socket pair as standard input, the case goes into the other, and
   the writing side is shut down at its end. A signal that ends flvkeys
   ends this process the same way, so the fuzzer sees it as a crash. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FLVKEYS CASE\n", argv[0]);
    return 2;
  }
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 2;
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    dup2(ends[0], 0);
    close(ends[0]);
    close(ends[1]);
    execl(argv[1], argv[1], (char *)0);
    _exit(127);
  }
  close(ends[0]);
  signal(SIGPIPE, SIG_IGN);
  int in = open(argv[2], O_RDONLY);
  char buf[65536];
  ssize_t n;
  while (in >= 0 && (n = read(in, buf, sizeof buf)) > 0)
    if (write(ends[1], buf, (size_t)n) != n) break;
  shutdown(ends[1], SHUT_WR);
  int status;
  if (waitpid(pid, &status, 0) != pid) return 2;
  close(ends[1]);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
