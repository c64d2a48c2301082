/* Hands the fuzzer's test case (a file) to flvkeys through a pipe or a Unix
   stream socket, so that the look ahead with tee(2) or with MSG_PEEK is
   fuzzed too:

     feed pipe|socket FLVKEYS CASE

   flvkeys has one end as standard input and the case goes into the other;
   a socket's writing side is then shut down, a pipe's closed. A signal that
   ends flvkeys ends this process the same way, so the fuzzer sees it as a
   crash. The fuzzer kills only this process when a case times out, so
   flvkeys is killed when this process ends. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[1], "pipe") != 0 && strcmp(argv[1], "socket") != 0)) {
    fprintf(stderr, "usage: %s pipe|socket FLVKEYS CASE\n", argv[0]);
    return 2;
  }
  const int socket = strcmp(argv[1], "socket") == 0;
  const pid_t self = getpid();
  int ends[2];
  if ((socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends)) != 0) return 2;
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self) _exit(127);
    dup2(ends[0], 0);
    close(ends[0]);
    close(ends[1]);
    execl(argv[2], argv[2], (char *)0);
    _exit(127);
  }
  close(ends[0]);
  signal(SIGPIPE, SIG_IGN);
  int in = open(argv[3], O_RDONLY);
  char buf[65536];
  ssize_t n;
  while (in >= 0 && (n = read(in, buf, sizeof buf)) > 0)
    if (write(ends[1], buf, (size_t)n) != n) break;
  if (socket)
    shutdown(ends[1], SHUT_WR);
  else
    close(ends[1]);
  int status;
  if (waitpid(pid, &status, 0) != pid) return 2;
  close(ends[1]);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
