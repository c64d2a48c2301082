// Waiting on a descriptor, and the descriptors of the run's own: what the
// reading and the writing layer share.
#pragma once

// Whether a call on fd that failed (errno) is worth making again. It is
// when it was interrupted, and when fd is non-blocking and was not ready,
// in which case this waits until it is. On a blocking descriptor "not
// ready" is final: a socket's timeout ran out, an error like any other.
bool io_again(int fd, short events);

// Waits until fd is ready for events, blocking or not: false where a wait
// was ended (EINTR) or poll(2) failed, errno saying why.
bool wait_ready(int fd, short events);

// As io_again, for a call made without waiting by its own flag
// (SPLICE_F_NONBLOCK): "not ready" is waited out on a blocking descriptor
// too.
bool io_again_unblocked(int fd, short events);

// Whether a call failed (errno) because it is not allowed or not known
// here, rather than for the descriptor's sake: the kernel or a sandbox
// refused it (EINVAL, EPERM, ENOSYS, EOPNOTSUPP). The caller goes another
// way, with nothing moved by the refused call.
bool call_refused(int error);

// Ends every wait from now on, as a final failure (EINTR): for a command
// that ends its run on a signal, from the signal's handler, so that a run
// waiting for input or for its reader gives up. Async-signal-safe.
void waits_end();

// A descriptor of the run's own is never one of the standard three: where
// standard output or error was closed, a pipe or /dev/null opened then would
// take its number and receive what is written there. fd moved above them
// (closed, and -1, where it cannot be); -1 stays -1.
int above_standard(int fd);

// A pipe of the run's own, never under a standard stream's number; false
// where it cannot be made.
bool private_pipe(int ends[2]);

// Makes waits_end end a wait in poll(2) that began just after the run last
// looked whether waits were ended, where the signal came too early to
// interrupt it: called once, before the handler that calls waits_end is
// installed. False where that cannot be done, errno saying why.
bool waits_end_prepare();
