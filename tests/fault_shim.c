/* Preloaded into flvkeys by the fault tests, to cause on standard input and
   output the faults that a plain run cannot, at a chosen point and so the
   same in every run. Set by the environment:

     FLVKEYS_FAULT_EIO_AT=P       every call on standard input at or past
                                  byte P fails with EIO; one that would
                                  cross P stops short of it
     FLVKEYS_FAULT_EIO_LEN=L      with EIO_AT, only bytes [P, P + L) fail:
                                  a damaged stretch of a file
     FLVKEYS_FAULT_EIO_ONCE=1     with EIO_AT, only the first call that
                                  fails does: a failure not repeated
     FLVKEYS_FAULT_TAKE_EIO_AT=P  the same for the calls that take bytes
                                  (read, splice, recv without MSG_PEEK,
                                  a forward lseek) alone: looking ahead
                                  still works
     FLVKEYS_FAULT_RESET_AT=P     the first read, splice or recv without
                                  MSG_PEEK at or past byte P fails with
                                  ECONNRESET, as a connection reset is
                                  reported: once, and every call after it
                                  finds the end; until then one that would
                                  cross P stops short of it
     FLVKEYS_FAULT_RESET_PEEK=1   with RESET_AT, a recv with MSG_PEEK meets
                                  the reset too, as on a real connection
     FLVKEYS_FAULT_SHORT=N        every call on standard input moves at
                                  most N bytes
     FLVKEYS_FAULT_EINTR=1        every other call on standard input,
                                  output or error fails with EINTR before
                                  doing anything
     FLVKEYS_FAULT_ONE_END=1      a call on standard input after a read,
                                  splice or recv without MSG_PEEK of it
                                  returned 0 aborts: the end of a terminal
                                  or a connection is not asked for twice
     FLVKEYS_FAULT_REFUSE=F[:E]   on standard input, as F says, tee, splice,
                                  a forward lseek ("move"), recv with
                                  MSG_PEEK ("peek") or preadv2 with
                                  RWF_NOWAIT ("nowait") is refused, as
                                  where it is not allowed or not known:
                                  it fails with E (EINVAL, EPERM, ENOSYS
                                  or EOPNOTSUPP), or else with what the
                                  kernel says there (EINVAL for tee and
                                  splice, ESPIPE for a move, EOPNOTSUPP
                                  for a peek or RWF_NOWAIT); "drain": a
                                  splice out of a pipe of the run's own
                                  into what was opened at /dev/null
     FLVKEYS_FAULT_COLD=1         preadv2 with RWF_NOWAIT finds nothing
                                  cached (EAGAIN), as on a cold page cache
     FLVKEYS_FAULT_WARM=1         preadv2 with RWF_NOWAIT reads as a
                                  plain read does, as where every page is
                                  cached (FLVKEYS_FAULT_COLD comes first);
                                  =2: the same, but the first such read
                                  finds nothing cached
     FLVKEYS_FAULT_STAT_SIZE=S    fstat of a regular file on standard input
                                  reports size S, whatever it holds: 0, as
                                  a pseudo-file's does, or too few
     FLVKEYS_FAULT_PAUSE_AT=P     a call on standard input that would cross
     FLVKEYS_FAULT_PAUSE_FOR=PATH byte P stops short of it, and one at P
                                  waits until PATH exists: bytes still to
                                  come, as a live file serves them; a peek
                                  that must not wait (MSG_DONTWAIT) finds
                                  nothing there (EAGAIN) instead
     FLVKEYS_FAULT_NULL=PATH      opening /dev/null opens PATH instead, as
                                  where another file stands in its place
     FLVKEYS_FAULT_NULL_BLOCK=1   fstat of what was opened at /dev/null
                                  says a block device numbered 1:3, the
                                  null device's numbers
     FLVKEYS_FAULT_CLOSE=1        closing standard output fails with EIO
     FLVKEYS_FAULT_PEEK_OFF=E     getsockopt of SO_PEEK_OFF on standard
                                  input fails with E, ENOPROTOOPT (the
                                  option is not known, as under an
                                  emulator) or EOPNOTSUPP (the socket has
                                  no peek offset)
     FLVKEYS_FAULT_COUNT=PATH     the number of calls on standard input,
                                  then that of writes to standard output,
                                  then the bytes read (copied out) of
                                  standard input (where it is a pipe, of
                                  the run's own pipes too), then those of
                                  them that
                                  a peek (recv with MSG_PEEK) copied, then
                                  the reads that asked for cached pages
                                  alone (preadv2 with RWF_NOWAIT), is
                                  written to PATH at the end, also of a
                                  run that stops
     FLVKEYS_FAULT_CALL=N         before the Nth call on standard input, a
     FLVKEYS_FAULT_SIZE=S         regular file there is cut to S bytes, or
     FLVKEYS_FAULT_GROW=PATH      grown by the contents of PATH
     FLVKEYS_FAULT_CALL_PAST=P    the same, before the first call that
                                  starts at byte P or past it, whatever
                                  calls came before

   Byte positions count from the start of a regular file, or from the
   first byte taken off a pipe or socket. A forward lseek is a call on
   standard input that takes bytes; it reads nothing, so only TAKE_EIO_AT
   fails it, where another call would stop short; it is never interrupted. */
#define _GNU_SOURCE
/* Both pread and pread64 are defined below, with their own offset types. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static long long stat_size, eio_at, eio_len, take_eio_at, reset_at, short_at, change_call,
    change_past, change_size, pause_at;
static const char *grow_from, *refuse = "", *count_path, *pause_for, *null_path;
static int eintr, one_end, close_fails, cold, warm, peek_off_errno, eio_once, reset_peek,
    null_block;
static int calls, writes, interrupt_next, read_ended, reset, peeking;
static int null_fd = -1;          /* what was opened at /dev/null */
static unsigned long long taken;  /* bytes taken off a pipe or socket */
static unsigned long long copied; /* bytes read out of standard input */
static unsigned long long peeked; /* those of them copied by a peek */
static int nowait_reads;          /* preadv2 calls with RWF_NOWAIT */

static void held(void);

static long long number(const char *name) {
  const char *s = getenv(name);
  return s ? atoll(s) : -1;
}

__attribute__((constructor)) static void setup(void) {
  eio_at = number("FLVKEYS_FAULT_EIO_AT");
  eio_len = number("FLVKEYS_FAULT_EIO_LEN");
  eio_once = number("FLVKEYS_FAULT_EIO_ONCE") == 1;
  reset_peek = number("FLVKEYS_FAULT_RESET_PEEK") == 1;
  null_block = number("FLVKEYS_FAULT_NULL_BLOCK") == 1;
  pause_at = number("FLVKEYS_FAULT_PAUSE_AT");
  pause_for = getenv("FLVKEYS_FAULT_PAUSE_FOR");
  null_path = getenv("FLVKEYS_FAULT_NULL");
  cold = number("FLVKEYS_FAULT_COLD") == 1;
  warm = (int)number("FLVKEYS_FAULT_WARM");
  stat_size = number("FLVKEYS_FAULT_STAT_SIZE");
  take_eio_at = number("FLVKEYS_FAULT_TAKE_EIO_AT");
  reset_at = number("FLVKEYS_FAULT_RESET_AT");
  short_at = number("FLVKEYS_FAULT_SHORT");
  eintr = number("FLVKEYS_FAULT_EINTR") == 1;
  one_end = number("FLVKEYS_FAULT_ONE_END") == 1;
  close_fails = number("FLVKEYS_FAULT_CLOSE") == 1;
  change_call = number("FLVKEYS_FAULT_CALL");
  change_past = number("FLVKEYS_FAULT_CALL_PAST");
  change_size = number("FLVKEYS_FAULT_SIZE");
  grow_from = getenv("FLVKEYS_FAULT_GROW");
  count_path = getenv("FLVKEYS_FAULT_COUNT");
  if (getenv("FLVKEYS_FAULT_REFUSE")) refuse = getenv("FLVKEYS_FAULT_REFUSE");
  const char *peek_off = getenv("FLVKEYS_FAULT_PEEK_OFF");
  if (peek_off && strcmp(peek_off, "ENOPROTOOPT") == 0) peek_off_errno = ENOPROTOOPT;
  if (peek_off && strcmp(peek_off, "EOPNOTSUPP") == 0) peek_off_errno = EOPNOTSUPP;
}

__attribute__((destructor)) static void report(void) {
  FILE *f = count_path ? fopen(count_path, "w") : NULL;
  if (f) fprintf(f, "%d %d %llu %llu %d\n", calls, writes, copied, peeked, nowait_reads), fclose(f);
}

/* Whether FLVKEYS_FAULT_REFUSE names call: then errno is its chosen error,
   or else the one given, and the call counts as one made. */
static int refuses(const char *call, int otherwise) {
  static const struct {
    const char *name;
    int error;
  } errors[] = {
      {"EINVAL", EINVAL}, {"EPERM", EPERM}, {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP}};
  const size_t n = strlen(call);
  if (strncmp(refuse, call, n) != 0 || (refuse[n] != '\0' && refuse[n] != ':')) return 0;
  ++calls;
  errno = otherwise;
  for (size_t i = 0; refuse[n] == ':' && i < sizeof errors / sizeof errors[0]; ++i)
    if (strcmp(refuse + n + 1, errors[i].name) == 0) errno = errors[i].error;
  return 1;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

/* A run that stops ends with _Exit, which runs no destructor. */
void _exit(int status) {
  report();
  REAL("_exit", void (*)(int))(status);
  abort();
}

void _Exit(int status) { _exit(status); }

/* The shim's own moves of the file position, past its lseek below. */
static off64_t real_lseek(int fd, off64_t offset, int whence) {
  static off64_t (*real)(int, off64_t, int);
  if (!real) real = REAL("lseek64", off64_t(*)(int, off64_t, int));
  return real(fd, offset, whence);
}

static int regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

static int fifo(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

/* Cuts or grows the file on standard input, once, at the chosen call. */
static void change_file(unsigned long long at) {
  static int changed;
  if (changed ||
      (calls != change_call && (change_past < 0 || at < (unsigned long long)change_past)))
    return;
  changed = 1;
  /* Standard input may be open for reading alone. */
  const int w = open("/proc/self/fd/0", O_WRONLY);
  if (change_size >= 0) ftruncate(w >= 0 ? w : STDIN_FILENO, change_size);
  if (grow_from) {
    char buf[65536];
    ssize_t n;
    const int from = open(grow_from, O_RDONLY);
    struct stat st;
    off64_t end = fstat(STDIN_FILENO, &st) == 0 ? st.st_size : 0;
    while (from >= 0 &&
           (n = REAL("read", ssize_t(*)(int, void *, size_t))(from, buf, sizeof buf)) > 0)
      end += pwrite64(w >= 0 ? w : STDIN_FILENO, buf, (size_t)n, end);
    close(from);
  }
  if (w >= 0) close(w);
}

/* Shortens a call that would cross `limit`, or fails one at or past it
   (before limit + len, where len is not negative). */
static long long bound(long long limit, long long len, unsigned long long at, long long count) {
  if (limit < 0) return count;
  if (len >= 0 && at >= (unsigned long long)(limit + len)) return count;
  if (at >= (unsigned long long)limit) {
    errno = EIO;
    return -1;
  }
  const unsigned long long room = (unsigned long long)limit - at;
  return room < (unsigned long long)count ? (long long)room : count;
}

/* Before every call on standard input that starts at byte `at`: how many
   bytes it may move, or -1 (errno set) where it must fail at once. */
static void signal_at(unsigned long long at, int in_poll);

static long long before(unsigned long long at, size_t count, int taking) {
  if (one_end && read_ended) abort();
  signal_at(at, 0);
  ++calls;
  change_file(at);
  if (eintr && (interrupt_next = !interrupt_next)) {
    errno = EINTR;
    return -1;
  }
  long long n = bound(eio_at, eio_len, at, (long long)count);
  if (n < 0 && eio_once) eio_at = -1;
  if (n >= 0 && taking) n = bound(take_eio_at, -1, at, n);
  if (n >= 0 && reset) n = 0;
  if (n >= 0 && (taking || (peeking && reset_peek)) && (n = bound(reset_at, -1, at, n)) < 0) {
    reset_at = -1;
    reset = 1;
    errno = ECONNRESET;
  }
  if (n > short_at && short_at > 0) n = short_at;
  if (n > 0 && pause_at >= 0 && at < (unsigned long long)pause_at &&
      at + (unsigned long long)n > (unsigned long long)pause_at)
    n = (long long)((unsigned long long)pause_at - at);
  if (n > 0 && pause_for && at == (unsigned long long)pause_at) held();
  return n;
}

static unsigned long long position(void) {
  return regular(STDIN_FILENO) ? (unsigned long long)real_lseek(STDIN_FILENO, 0, SEEK_CUR) : taken;
}

ssize_t read(int fd, void *buf, size_t count) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = REAL("read", ssize_t(*)(int, void *, size_t));
  if (fd != STDIN_FILENO) {
    /* A pipe of the run's own, where standard input is one, holds its
       bytes: those read out of it are copied too. */
    const ssize_t r = real(fd, buf, count);
    if (r > 0 && count_path && fifo(fd) && fifo(STDIN_FILENO)) copied += (unsigned long long)r;
    return r;
  }
  const long long n = before(position(), count, 1);
  if (n < 0) return -1;
  const ssize_t r = real(fd, buf, (size_t)n);
  if (r > 0) taken += (unsigned long long)r, copied += (unsigned long long)r;
  if (r == 0 && n > 0) read_ended = 1;
  return r;
}

ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
  static ssize_t (*real)(int, void *, size_t, off64_t);
  if (!real) real = REAL("pread64", ssize_t(*)(int, void *, size_t, off64_t));
  if (fd != STDIN_FILENO) return real(fd, buf, count, offset);
  const long long n = before((unsigned long long)offset, count, 0);
  if (n < 0) return -1;
  const ssize_t r = real(fd, buf, (size_t)n, offset);
  if (r > 0) copied += (unsigned long long)r;
  return r;
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  return pread64(fd, buf, count, offset);
}

/* Only calls of one buffer, as flvkeys makes them. */
ssize_t preadv64v2(int fd, const struct iovec *iov, int iovcnt, off64_t offset, int flags) {
  static ssize_t (*real)(int, const struct iovec *, int, off64_t, int);
  if (!real) real = REAL("preadv64v2", ssize_t(*)(int, const struct iovec *, int, off64_t, int));
  if (fd != STDIN_FILENO || iovcnt != 1) return real(fd, iov, iovcnt, offset, flags);
  if (flags & RWF_NOWAIT) ++nowait_reads;
  if ((flags & RWF_NOWAIT) && refuses("nowait", EOPNOTSUPP)) return -1;
  const long long n = before((unsigned long long)offset, iov[0].iov_len, 0);
  if (n < 0) return -1;
  if ((flags & RWF_NOWAIT) && warm == 2) {
    warm = 1;
    errno = EAGAIN;
    return -1;
  }
  if ((flags & RWF_NOWAIT) && cold) {
    errno = EAGAIN;
    return -1;
  }
  if (warm == 1) flags &= ~RWF_NOWAIT;
  const struct iovec shorter = {iov[0].iov_base, (size_t)n};
  const ssize_t r = real(fd, &shorter, 1, offset, flags);
  if (r > 0) copied += (unsigned long long)r;
  return r;
}

ssize_t preadv2(int fd, const struct iovec *iov, int iovcnt, off_t offset, int flags) {
  return preadv64v2(fd, iov, iovcnt, offset, flags);
}

/* A pseudo-file's size, where asked for: whether fstat's answer r on fd
   gets it. */
static int sized(int fd, int r, mode_t mode) {
  return r == 0 && fd == STDIN_FILENO && stat_size >= 0 && S_ISREG(mode);
}

/* What was opened at /dev/null, as a block device with its numbers, where
   asked for: whether fstat's answer r on fd gets it. */
static int blocked(int fd, int r) { return r == 0 && null_block && fd >= 0 && fd == null_fd; }

int fstat64(int fd, struct stat64 *st) {
  static int (*real)(int, struct stat64 *);
  if (!real) real = REAL("fstat64", int (*)(int, struct stat64 *));
  const int r = real(fd, st);
  if (sized(fd, r, st->st_mode)) st->st_size = stat_size;
  if (blocked(fd, r)) st->st_mode = (st->st_mode & ~S_IFMT) | S_IFBLK, st->st_rdev = makedev(1, 3);
  return r;
}

int fstat(int fd, struct stat *st) {
  static int (*real)(int, struct stat *);
  if (!real) real = REAL("fstat", int (*)(int, struct stat *));
  const int r = real(fd, st);
  if (sized(fd, r, st->st_mode)) st->st_size = stat_size;
  if (blocked(fd, r)) st->st_mode = (st->st_mode & ~S_IFMT) | S_IFBLK, st->st_rdev = makedev(1, 3);
  return r;
}

/* What stands at /dev/null, where asked for. */
static const char *null_or(const char *path) {
  return null_path && strcmp(path, "/dev/null") == 0 ? null_path : path;
}

int open64(const char *path, int flags, ...) {
  static int (*real)(const char *, int, ...);
  if (!real) real = REAL("open64", int (*)(const char *, int, ...));
  va_list args;
  va_start(args, flags);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  const int fd = real(null_or(path), flags, mode);
  if (strcmp(path, "/dev/null") == 0) null_fd = fd;
  return fd;
}

int open(const char *path, int flags, ...) {
  static int (*real)(const char *, int, ...);
  if (!real) real = REAL("open", int (*)(const char *, int, ...));
  va_list args;
  va_start(args, flags);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  const int fd = real(null_or(path), flags, mode);
  if (strcmp(path, "/dev/null") == 0) null_fd = fd;
  return fd;
}

ssize_t recv(int fd, void *buf, size_t count, int flags) {
  static ssize_t (*real)(int, void *, size_t, int);
  if (!real) real = REAL("recv", ssize_t(*)(int, void *, size_t, int));
  if (fd != STDIN_FILENO) return real(fd, buf, count, flags);
  if ((flags & MSG_PEEK) && refuses("peek", EOPNOTSUPP)) return -1;
  if ((flags & MSG_DONTWAIT) && pause_for && taken == (unsigned long long)pause_at &&
      access(pause_for, F_OK) != 0) {
    errno = EAGAIN;
    return -1;
  }
  peeking = (flags & MSG_PEEK) != 0;
  const long long n = before(taken, count, !peeking);
  peeking = 0;
  if (n < 0) return -1;
  const ssize_t r = real(fd, buf, (size_t)n, flags);
  if (r > 0 && !(flags & MSG_PEEK)) taken += (unsigned long long)r;
  if (r == 0 && n > 0 && !(flags & MSG_PEEK)) read_ended = 1;
  if (r > 0 && !(flags & MSG_TRUNC)) copied += (unsigned long long)r;
  if (r > 0 && (flags & MSG_PEEK)) peeked += (unsigned long long)r;
  return r;
}

ssize_t tee(int in, int out, size_t count, unsigned int flags) {
  static ssize_t (*real)(int, int, size_t, unsigned int);
  if (!real) real = REAL("tee", ssize_t(*)(int, int, size_t, unsigned int));
  if (in != STDIN_FILENO) return real(in, out, count, flags);
  if (refuses("tee", EINVAL)) return -1;
  const long long n = before(taken, count, 0);
  if (n < 0) return -1;
  return real(in, out, (size_t)n, flags);
}

static long long room_left(int fd, unsigned long long at, size_t count);

typedef ssize_t (*splice_call)(int, loff_t *, int, loff_t *, size_t, unsigned int);
static ssize_t spliced_out(splice_call real, int in, loff_t *in_at, int out, loff_t *out_at,
                           size_t count, unsigned int flags);

ssize_t splice(int in, loff_t *in_at, int out, loff_t *out_at, size_t count, unsigned int flags) {
  static ssize_t (*real)(int, loff_t *, int, loff_t *, size_t, unsigned int);
  if (!real) real = REAL("splice", ssize_t(*)(int, loff_t *, int, loff_t *, size_t, unsigned int));
  if (out_at) {
    const long long room = room_left(out, (unsigned long long)*out_at, count);
    if (room < 0) return -1;
    count = (size_t)room;
  }
  if (in != STDIN_FILENO && out >= 0 && out == null_fd && fifo(in) && refuses("drain", EINVAL))
    return -1;
  if (in != STDIN_FILENO) return real(in, in_at, out, out_at, count, flags);
  if (in_at) return spliced_out(real, in, in_at, out, out_at, count, flags);
  if (refuses("splice", EINVAL)) return -1;
  const long long n = before(position(), count, 1);
  if (n < 0) return -1;
  const ssize_t r = real(in, in_at, out, out_at, (size_t)n, flags);
  if (r > 0) taken += (unsigned long long)r;
  if (r == 0 && n > 0) read_ended = 1;
  return r;
}

/* Only a forward move over bytes counts: the one that takes them. */
off64_t lseek64(int fd, off64_t offset, int whence) {
  if (fd != STDIN_FILENO || whence != SEEK_CUR || offset <= 0)
    return real_lseek(fd, offset, whence);
  if (one_end && read_ended) abort();
  ++calls;
  change_file(position());
  if (refuses("move", ESPIPE)) return -1;
  const unsigned long long at = position();
  if (bound(take_eio_at, -1, at, offset) < offset) {
    errno = EIO;
    return -1;
  }
  return real_lseek(fd, offset, whence);
}

off_t lseek(int fd, off_t offset, int whence) { return (off_t)lseek64(fd, offset, whence); }

ssize_t write(int fd, const void *buf, size_t count) {
  static ssize_t (*real)(int, const void *, size_t);
  if (!real) real = REAL("write", ssize_t(*)(int, const void *, size_t));
  if (fd == STDOUT_FILENO) ++writes;
  if ((fd == STDOUT_FILENO || fd == STDERR_FILENO) && eintr && (interrupt_next = !interrupt_next)) {
    errno = EINTR;
    return -1;
  }
  return real(fd, buf, count);
}

int close(int fd) {
  static int (*real)(int);
  if (!real) real = REAL("close", int (*)(int));
  const int r = real(fd);
  if (fd == STDOUT_FILENO && close_fails && r == 0) {
    errno = EIO;
    return -1;
  }
  return r;
}

int getsockopt(int fd, int level, int name, void *value, socklen_t *size) {
  static int (*real)(int, int, int, void *, socklen_t *);
  if (!real) real = REAL("getsockopt", int (*)(int, int, int, void *, socklen_t *));
  if (fd == STDIN_FILENO && level == SOL_SOCKET && name == SO_PEEK_OFF && peek_off_errno) {
    errno = peek_off_errno;
    return -1;
  }
  return real(fd, level, name, value, size);
}

/* Builds with _FORTIFY_SOURCE call these where the buffer's size is known. */
ssize_t __read_chk(int fd, void *buf, size_t count, size_t size) {
  (void)size;
  return read(fd, buf, count);
}

ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t offset, size_t size) {
  (void)size;
  return pread64(fd, buf, count, offset);
}

ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t size) {
  (void)size;
  return pread64(fd, buf, count, offset);
}

ssize_t __recv_chk(int fd, void *buf, size_t count, size_t size, int flags) {
  (void)size;
  return recv(fd, buf, count, flags);
}

/* --- Copies out of a regular file on standard input, as flvkeys-index
   makes them (copy_file_range, sendfile, a splice from an offset): calls on
   standard input like the others, so that the file can be cut or grown at
   one. Also set by the environment:

     FLVKEYS_FAULT_COPY_REFUSE=E      copy_file_range out of standard input
                                      fails with errno E (a number), as
                                      where it is refused or not known
     FLVKEYS_FAULT_SENDFILE_REFUSE=E  sendfile out of it likewise
     FLVKEYS_FAULT_SPLICE_REFUSE=E    a splice out of it from an offset
                                      likewise */

static int refused_with(const char *name) {
  const long long e = number(name);
  if (e <= 0) return 0;
  errno = (int)e;
  return 1;
}

ssize_t copy_file_range(int in, off64_t *in_at, int out, off64_t *out_at, size_t count,
                        unsigned int flags) {
  static ssize_t (*real)(int, off64_t *, int, off64_t *, size_t, unsigned int);
  if (!real)
    real =
        REAL("copy_file_range", ssize_t(*)(int, off64_t *, int, off64_t *, size_t, unsigned int));
  if (in != STDIN_FILENO) return real(in, in_at, out, out_at, count, flags);
  if (refused_with("FLVKEYS_FAULT_COPY_REFUSE")) return -1;
  const long long n = before(in_at ? (unsigned long long)*in_at : position(), count, 0);
  if (n < 0) return -1;
  const ssize_t r = real(in, in_at, out, out_at, (size_t)n, flags);
  if (r > 0) copied += (unsigned long long)r;
  return r;
}

ssize_t sendfile64(int out, int in, off64_t *in_at, size_t count) {
  static ssize_t (*real)(int, int, off64_t *, size_t);
  if (!real) real = REAL("sendfile64", ssize_t(*)(int, int, off64_t *, size_t));
  if (in != STDIN_FILENO) return real(out, in, in_at, count);
  if (refused_with("FLVKEYS_FAULT_SENDFILE_REFUSE")) return -1;
  const long long n = before(in_at ? (unsigned long long)*in_at : position(), count, 0);
  if (n < 0) return -1;
  const ssize_t r = real(out, in, in_at, (size_t)n);
  if (r > 0) copied += (unsigned long long)r;
  return r;
}

ssize_t sendfile(int out, int in, off_t *in_at, size_t count) {
  if (!in_at) return sendfile64(out, in, NULL, count);
  off64_t at = *in_at;
  const ssize_t r = sendfile64(out, in, &at, count);
  *in_at = (off_t)at;
  return r;
}

static ssize_t spliced_out(splice_call real, int in, loff_t *in_at, int out, loff_t *out_at,
                           size_t count, unsigned int flags) {
  if (refused_with("FLVKEYS_FAULT_SPLICE_REFUSE")) return -1;
  const long long n = before((unsigned long long)*in_at, count, 0);
  if (n < 0) return -1;
  const ssize_t r = real(in, in_at, out, out_at, (size_t)n, flags);
  if (r > 0) copied += (unsigned long long)r;
  return r;
}

/* --- The recording flvkeys-record writes: FILE, a regular file other than
   the standard streams, written at chosen places, and the run's own end.
   Also set by the environment:

     FLVKEYS_FAULT_NOSPACE_AT=P   a write into a regular file other than the
                                  standard streams (pwrite, or a splice into
                                  it at an offset) at or past byte P fails
                                  with ENOSPC; one that would cross P stops
                                  short of it: a full disk
     FLVKEYS_FAULT_KILL_AFTER_SYNC=K
                                  the Kth fdatasync returns, and then the
                                  process kills itself (SIGKILL): a crash
                                  at that point of a fill, which syncs
                                  FILE's data, writes the head, syncs again
     FLVKEYS_FAULT_SIGNAL_AT=P    before the first call on standard input
     FLVKEYS_FAULT_SIGNAL=N       that starts at byte P or past it, the
                                  process sends itself signal N (SIGTERM
                                  unless given)
     FLVKEYS_FAULT_SIGNAL_IN=poll with SIGNAL_AT, the signal comes as the
                                  first poll(2) of standard input at or
                                  past P begins, after all the run did
                                  before the wait: once it last looked
                                  whether it was asked to stop */

#include <signal.h>

static long long room_left(int fd, unsigned long long at, size_t count) {
  const long long full = number("FLVKEYS_FAULT_NOSPACE_AT");
  if (full < 0 || fd <= STDERR_FILENO || !regular(fd)) return (long long)count;
  if (at >= (unsigned long long)full) {
    errno = ENOSPC;
    return -1;
  }
  const unsigned long long room = (unsigned long long)full - at;
  return room < count ? (long long)room : (long long)count;
}

/* pwrite64 and fdatasync, below with -i's faults, call these. */
static void killed_after_sync(int syncs) {
  if (syncs == number("FLVKEYS_FAULT_KILL_AFTER_SYNC")) kill(getpid(), SIGKILL);
}

static void signal_at(unsigned long long at, int in_poll) {
  static int sent;
  const char *in = getenv("FLVKEYS_FAULT_SIGNAL_IN");
  if (in_poll != (in && strcmp(in, "poll") == 0)) return;
  const long long from = number("FLVKEYS_FAULT_SIGNAL_AT");
  if (sent || from < 0 || at < (unsigned long long)from) return;
  sent = 1;
  const long long sig = number("FLVKEYS_FAULT_SIGNAL");
  kill(getpid(), sig > 0 ? (int)sig : SIGTERM);
}

/* Standard input's byte count stands for where a wait on it begins. */
int poll(struct pollfd *fds, nfds_t n, int timeout) {
  if (n > 0 && fds[0].fd == STDIN_FILENO) signal_at(taken, 1);
  return REAL("poll", int (*)(struct pollfd *, nfds_t, int))(fds, n, timeout);
}

/* A build with _FORTIFY_SOURCE calls this where the array's size is known. */
int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t size) {
  (void)size;
  return poll(fds, n, timeout);
}

/* --- flvkeys-index -i: the calls around the new file and FILE itself, in
   whichever process makes them. Also set by the environment (E an errno
   number):

     FLVKEYS_FAULT_LEASE=E           fcntl F_SETLEASE taking a lease fails
                                     with E: EACCES where no lease is
                                     allowed, EAGAIN as while FILE is open
                                     for writing
     FLVKEYS_FAULT_TMPFILE=E         an open with O_TMPFILE fails with E
     FLVKEYS_FAULT_EXCL=E            an open with O_CREAT | O_EXCL fails
                                     with E
     FLVKEYS_FAULT_XATTR=E           fsetxattr fails with E
     FLVKEYS_FAULT_FSYNC=E           fsync of a regular file fails with E
     FLVKEYS_FAULT_RENAME=E          rename and renameat fail with E
     FLVKEYS_FAULT_FSYNC_GROW=PATH   before the first such fsync, a byte is
                                     added to PATH
     FLVKEYS_FAULT_FSYNC_REPLACE=PATH  before the first such fsync, PATH is
                                     replaced: a copy of it renamed over it
     FLVKEYS_FAULT_HOLD=CALL         the first fsync, rename or flock (CALL)
                                     waits until FLVKEYS_FAULT_PAUSE_FOR's
                                     PATH exists
     FLVKEYS_FAULT_HELD=FIFO         a byte is written to FIFO (open for
                                     reading, or the byte is dropped) as
                                     FLVKEYS_FAULT_PAUSE_AT's wait, or a
                                     hold, begins: the test knows the run
                                     stands there */

/* Tells FLVKEYS_FAULT_HELD's reader that a wait begins, then waits for
   FLVKEYS_FAULT_PAUSE_FOR's file. */
static void held(void) {
  const char *fifo = getenv("FLVKEYS_FAULT_HELD");
  static int (*real_open)(const char *, int, ...);
  if (!real_open) real_open = REAL("open", int (*)(const char *, int, ...));
  const int fd = fifo ? real_open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd >= 0) {
    const char byte = 'h';
    (void)!REAL("write", ssize_t(*)(int, const void *, size_t))(fd, &byte, 1);
    REAL("close", int (*)(int))(fd);
  }
  struct timespec wait = {0, 1000000};
  while (pause_for && access(pause_for, F_OK) != 0) nanosleep(&wait, NULL);
}

static int hold_at(const char *call) {
  static int done;
  const char *hold = getenv("FLVKEYS_FAULT_HOLD");
  if (done || !hold || strcmp(hold, call) != 0) return 0;
  done = 1;
  held();
  return 1;
}

static int fcntl_fault(int fd, int cmd, long arg) {
  (void)fd;
  if (cmd == F_SETLEASE && arg != F_UNLCK && refused_with("FLVKEYS_FAULT_LEASE")) return 1;
  return 0;
}

int fcntl(int fd, int cmd, ...) {
  static int (*real)(int, int, ...);
  if (!real) real = REAL("fcntl", int (*)(int, int, ...));
  va_list args;
  va_start(args, cmd);
  const long arg = va_arg(args, long);
  va_end(args);
  if (fcntl_fault(fd, cmd, arg)) return -1;
  return real(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  static int (*real)(int, int, ...);
  if (!real) real = REAL("fcntl64", int (*)(int, int, ...));
  if (!real) real = REAL("fcntl", int (*)(int, int, ...));
  va_list args;
  va_start(args, cmd);
  const long arg = va_arg(args, long);
  va_end(args);
  if (fcntl_fault(fd, cmd, arg)) return -1;
  return real(fd, cmd, arg);
}

static int open_fault(int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE && refused_with("FLVKEYS_FAULT_TMPFILE")) return 1;
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && refused_with("FLVKEYS_FAULT_EXCL"))
    return 1;
  return 0;
}

int openat(int dir, const char *path, int flags, ...) {
  static int (*real)(int, const char *, int, ...);
  if (!real) real = REAL("openat", int (*)(int, const char *, int, ...));
  va_list args;
  va_start(args, flags);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  if (open_fault(flags)) return -1;
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return openat(dir, path, flags, mode);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  static int (*real)(int, const char *, const void *, size_t, int);
  if (!real) real = REAL("fsetxattr", int (*)(int, const char *, const void *, size_t, int));
  if (refused_with("FLVKEYS_FAULT_XATTR")) return -1;
  return real(fd, name, value, size, flags);
}

/* FILE changed by another process, as FLVKEYS_FAULT_FSYNC_GROW and _REPLACE
   say, with the calls' own versions. */
static void change_before_sync(void) {
  static int done;
  if (done) return;
  done = 1;
  static int (*real_open)(const char *, int, ...);
  if (!real_open) real_open = REAL("open", int (*)(const char *, int, ...));
  ssize_t (*real_write)(int, const void *, size_t) =
      REAL("write", ssize_t(*)(int, const void *, size_t));
  const char *grow = getenv("FLVKEYS_FAULT_FSYNC_GROW");
  const int fd = grow ? real_open(grow, O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
  if (fd >= 0) (void)!real_write(fd, "g", 1), REAL("close", int (*)(int))(fd);
  const char *replace = getenv("FLVKEYS_FAULT_FSYNC_REPLACE");
  if (!replace) return;
  char other[4096];
  snprintf(other, sizeof other, "%s.replacing", replace);
  const int from = real_open(replace, O_RDONLY | O_CLOEXEC);
  const int to = real_open(other, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  char buf[65536];
  ssize_t n;
  while (from >= 0 && to >= 0 &&
         (n = REAL("read", ssize_t(*)(int, void *, size_t))(from, buf, sizeof buf)) > 0)
    (void)!real_write(to, buf, (size_t)n);
  if (from >= 0) REAL("close", int (*)(int))(from);
  if (to >= 0) REAL("close", int (*)(int))(to);
  REAL("rename", int (*)(const char *, const char *))(other, replace);
}

int fsync(int fd) {
  /* A folder's sync (a mend's record made to last) is not the new file's. */
  if (!regular(fd)) return REAL("fsync", int (*)(int))(fd);
  change_before_sync();
  hold_at("fsync");
  if (refused_with("FLVKEYS_FAULT_FSYNC")) return -1;
  return REAL("fsync", int (*)(int))(fd);
}

/* A mend's record locked: FLVKEYS_FAULT_HOLD=flock holds the run just
   before, where it made the record and another run may find it. */
int flock(int fd, int operation) {
  hold_at("flock");
  return REAL("flock", int (*)(int, int))(fd, operation);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  hold_at("rename");
  if (refused_with("FLVKEYS_FAULT_RENAME")) return -1;
  return REAL("renameat", int (*)(int, const char *, int, const char *))(from_dir, from, to_dir,
                                                                         to);
}

int rename(const char *from, const char *to) {
  hold_at("rename");
  if (refused_with("FLVKEYS_FAULT_RENAME")) return -1;
  return REAL("rename", int (*)(const char *, const char *))(from, to);
}

/* --- A mend in place by flvkeys-index -i: the file system's refusals, and
   a run stopped at a chosen step of it, as a crash or a power cut stops
   it. Also set by the environment:

     FLVKEYS_FAULT_INSERT_REFUSE=E  fallocate inserting room
                                    (FALLOC_FL_INSERT_RANGE) fails with
                                    errno E (a number: 95, EOPNOTSUPP, as
                                    where the file system cannot)
     FLVKEYS_FAULT_CLONE_REFUSE=E   ioctl FICLONE and FICLONERANGE likewise
     FLVKEYS_FAULT_STOP=CALL:N      before the Nth call of CALL (fallocate,
                                    pwrite or fdatasync) in the run, the
                                    run (the process that loaded the shim
                                    and the one it forked) is killed with
                                    SIGKILL
     FLVKEYS_FAULT_STOP_AFTER=CALL:N  the same, right after the Nth call
     FLVKEYS_FAULT_TORN=B           with STOP on pwrite, that call writes
                                    its first B bytes before the run is
                                    killed: a write torn by a crash
     FLVKEYS_FAULT_FAIL=CALL:N:E    the Nth call of CALL fails with errno E
                                    (a number), doing nothing: a full disk,
                                    an I/O error */

static pid_t first_pid;

__attribute__((constructor)) static void setup_mend(void) { first_pid = getpid(); }

/* Whether FLVKEYS_FAULT_STOP (or _AFTER, where after) names this call, the
   count-th of its name. */
static int stops_at(const char *call, int count, int after) {
  const char *stop = getenv(after ? "FLVKEYS_FAULT_STOP_AFTER" : "FLVKEYS_FAULT_STOP");
  const size_t n = strlen(call);
  return stop && strncmp(stop, call, n) == 0 && stop[n] == ':' && atoi(stop + n + 1) == count;
}

/* Whether FLVKEYS_FAULT_FAIL names this call, the count-th of its name:
   then errno is its error. */
static int fails_at(const char *call, int count) {
  const char *f = getenv("FLVKEYS_FAULT_FAIL");
  const size_t n = strlen(call);
  if (!f || strncmp(f, call, n) != 0 || f[n] != ':' || atoi(f + n + 1) != count) return 0;
  const char *e = strchr(f + n + 1, ':');
  errno = e ? atoi(e + 1) : EIO;
  return 1;
}

static void stop_run(void) {
  if (getpid() != first_pid) kill(first_pid, SIGKILL);
  raise(SIGKILL);
}

static int fallocates, pwrites, fdatasyncs;

int fallocate64(int fd, int mode, off64_t offset, off64_t len) {
  static int (*real)(int, int, off64_t, off64_t);
  if (!real) real = REAL("fallocate64", int (*)(int, int, off64_t, off64_t));
  ++fallocates;
  if (stops_at("fallocate", fallocates, 0)) stop_run();
  if (fails_at("fallocate", fallocates)) return -1;
  if ((mode & FALLOC_FL_INSERT_RANGE) && refused_with("FLVKEYS_FAULT_INSERT_REFUSE")) return -1;
  const int r = real(fd, mode, offset, len);
  if (stops_at("fallocate", fallocates, 1)) stop_run();
  return r;
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  return fallocate64(fd, mode, offset, len);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset) {
  static ssize_t (*real)(int, const void *, size_t, off64_t);
  if (!real) real = REAL("pwrite64", ssize_t(*)(int, const void *, size_t, off64_t));
  ++pwrites;
  if (stops_at("pwrite", pwrites, 0)) {
    const long long torn = number("FLVKEYS_FAULT_TORN");
    if (torn > 0) real(fd, buf, (size_t)torn < count ? (size_t)torn : count, offset);
    stop_run();
  }
  if (fails_at("pwrite", pwrites)) return -1;
  const long long room = room_left(fd, (unsigned long long)offset, count);
  if (room < 0) return -1;
  const ssize_t r = real(fd, buf, (size_t)room, offset);
  if (stops_at("pwrite", pwrites, 1)) stop_run();
  return r;
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  return pwrite64(fd, buf, count, offset);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = REAL("fdatasync", int (*)(int));
  ++fdatasyncs;
  if (stops_at("fdatasync", fdatasyncs, 0)) stop_run();
  if (fails_at("fdatasync", fdatasyncs)) return -1;
  const int r = real(fd);
  killed_after_sync(fdatasyncs);
  if (stops_at("fdatasync", fdatasyncs, 1)) stop_run();
  return r;
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  if (!real) real = REAL("ioctl", int (*)(int, unsigned long, ...));
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  if ((request == FICLONE || request == FICLONERANGE) && refused_with("FLVKEYS_FAULT_CLONE_REFUSE"))
    return -1;
  return real(fd, request, arg);
}
