/* Preloaded into flvkeys by the fault tests, to cause on standard input and
   output the faults that a plain run cannot, at a chosen point and so the
   same in every run. Set by the environment:

     FLVKEYS_FAULT_EIO_AT=P   every read of standard input at or past byte
                              P fails with EIO; one that would cross P
                              stops short of it
     FLVKEYS_FAULT_EINTR=1    every other call on standard input or output
                              fails with EINTR before doing anything
     FLVKEYS_FAULT_CLOSE=1    closing standard output fails with EIO
     FLVKEYS_FAULT_REFUSE=F   tee or splice, as F says, is refused on
                              standard input, as where it is not allowed
     FLVKEYS_FAULT_CALL=N     before the Nth call on standard input, a
     FLVKEYS_FAULT_SIZE=S     regular file there is cut to S bytes, or
     FLVKEYS_FAULT_GROW=PATH  grown by the contents of PATH

   Byte positions count from the start of a regular file, or from the
   first byte read off a pipe or socket. */
#define _GNU_SOURCE
/* Both pread and pread64 are defined below, with their own offset types. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static long long eio_at = -1, change_call = -1, change_size = -1;
static const char *grow_from, *refuse = "";
static int eintr, close_fails, calls, interrupt_next;
static unsigned long long taken; /* bytes taken off a pipe or socket */

static long long number(const char *name) {
  const char *s = getenv(name);
  return s ? atoll(s) : -1;
}

__attribute__((constructor)) static void setup(void) {
  eio_at = number("FLVKEYS_FAULT_EIO_AT");
  eintr = number("FLVKEYS_FAULT_EINTR") == 1;
  close_fails = number("FLVKEYS_FAULT_CLOSE") == 1;
  if (getenv("FLVKEYS_FAULT_REFUSE")) refuse = getenv("FLVKEYS_FAULT_REFUSE");
  change_call = number("FLVKEYS_FAULT_CALL");
  change_size = number("FLVKEYS_FAULT_SIZE");
  grow_from = getenv("FLVKEYS_FAULT_GROW");
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

static int regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* Cuts or grows the file on standard input, once, at the chosen call. */
static void change_file(void) {
  if (++calls != change_call) return;
  if (change_size >= 0) ftruncate(STDIN_FILENO, change_size);
  if (grow_from) {
    char buf[65536];
    ssize_t n;
    const int from = open(grow_from, O_RDONLY);
    off64_t end = lseek64(STDIN_FILENO, 0, SEEK_END);
    lseek64(STDIN_FILENO, -end, SEEK_END);
    while (from >= 0 &&
           (n = REAL("read", ssize_t(*)(int, void *, size_t))(from, buf, sizeof buf)) > 0)
      end += pwrite64(STDIN_FILENO, buf, (size_t)n, end);
    close(from);
  }
}

/* Whether this call is one that fails with EINTR, every other one. */
static int interrupted(void) {
  if (!eintr) return 0;
  interrupt_next = !interrupt_next;
  if (interrupt_next) errno = EINTR;
  return interrupt_next;
}

/* Where a read of standard input starting at `at` must stop: -1 if it must
   fail, or the count it may have. */
static long long allowed(unsigned long long at, size_t count) {
  if (eio_at < 0) return (long long)count;
  if (at >= (unsigned long long)eio_at) {
    errno = EIO;
    return -1;
  }
  const unsigned long long room = (unsigned long long)eio_at - at;
  return room < count ? (long long)room : (long long)count;
}

static unsigned long long position(void) {
  return regular(STDIN_FILENO) ? (unsigned long long)lseek64(STDIN_FILENO, 0, SEEK_CUR) : taken;
}

ssize_t read(int fd, void *buf, size_t count) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = REAL("read", ssize_t(*)(int, void *, size_t));
  if (fd != STDIN_FILENO) return real(fd, buf, count);
  change_file();
  if (interrupted()) return -1;
  const long long n = allowed(position(), count);
  if (n < 0) return -1;
  const ssize_t r = real(fd, buf, (size_t)n);
  if (r > 0) taken += (unsigned long long)r;
  return r;
}

ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
  static ssize_t (*real)(int, void *, size_t, off64_t);
  if (!real) real = REAL("pread64", ssize_t(*)(int, void *, size_t, off64_t));
  if (fd != STDIN_FILENO) return real(fd, buf, count, offset);
  change_file();
  if (interrupted()) return -1;
  const long long n = allowed((unsigned long long)offset, count);
  if (n < 0) return -1;
  return real(fd, buf, (size_t)n, offset);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  return pread64(fd, buf, count, offset);
}

ssize_t recv(int fd, void *buf, size_t count, int flags) {
  static ssize_t (*real)(int, void *, size_t, int);
  if (!real) real = REAL("recv", ssize_t(*)(int, void *, size_t, int));
  if (fd != STDIN_FILENO) return real(fd, buf, count, flags);
  change_file();
  if (interrupted()) return -1;
  const long long n = allowed(taken, count);
  if (n < 0) return -1;
  const ssize_t r = real(fd, buf, (size_t)n, flags);
  if (r > 0 && !(flags & MSG_PEEK)) taken += (unsigned long long)r;
  return r;
}

ssize_t tee(int in, int out, size_t count, unsigned int flags) {
  static ssize_t (*real)(int, int, size_t, unsigned int);
  if (!real) real = REAL("tee", ssize_t(*)(int, int, size_t, unsigned int));
  if (in != STDIN_FILENO) return real(in, out, count, flags);
  if (strcmp(refuse, "tee") == 0) {
    errno = EINVAL;
    return -1;
  }
  change_file();
  if (interrupted()) return -1;
  const long long n = allowed(taken, count);
  if (n < 0) return -1;
  return real(in, out, (size_t)n, flags);
}

ssize_t splice(int in, loff_t *in_at, int out, loff_t *out_at, size_t count, unsigned int flags) {
  static ssize_t (*real)(int, loff_t *, int, loff_t *, size_t, unsigned int);
  if (!real) real = REAL("splice", ssize_t(*)(int, loff_t *, int, loff_t *, size_t, unsigned int));
  if (in != STDIN_FILENO || in_at) return real(in, in_at, out, out_at, count, flags);
  if (strcmp(refuse, "splice") == 0) {
    errno = EINVAL;
    return -1;
  }
  change_file();
  if (interrupted()) return -1;
  const long long n = allowed(position(), count);
  if (n < 0) return -1;
  const ssize_t r = real(in, in_at, out, out_at, (size_t)n, flags);
  if (r > 0) taken += (unsigned long long)r;
  return r;
}

ssize_t write(int fd, const void *buf, size_t count) {
  static ssize_t (*real)(int, const void *, size_t);
  if (!real) real = REAL("write", ssize_t(*)(int, const void *, size_t));
  if (fd == STDOUT_FILENO && interrupted()) return -1;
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

/* Builds with _FORTIFY_SOURCE call these where the buffer's size is known. */
ssize_t __read_chk(int fd, void *buf, size_t count, size_t size) {
  (void)size;
  return read(fd, buf, count);
}

ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t offset, size_t size) {
  (void)size;
  return pread(fd, buf, count, offset);
}

ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t size) {
  (void)size;
  return pread(fd, buf, count, offset);
}

ssize_t __recv_chk(int fd, void *buf, size_t count, size_t size, int flags) {
  (void)size;
  return recv(fd, buf, count, flags);
}
