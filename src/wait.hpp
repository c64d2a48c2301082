// Waiting on a descriptor: what the reading and the writing layer share.
#pragma once

// Whether a call on fd that failed (errno) is worth making again. It is
// when it was interrupted, and when fd is non-blocking and was not ready,
// in which case this waits until it is. On a blocking descriptor "not
// ready" is final: a socket's timeout ran out, an error like any other.
bool io_again(int fd, short events);

// Waits until fd is ready for events, blocking or not: false where a wait
// was ended (EINTR) or poll(2) failed, errno saying why.
bool wait_ready(int fd, short events);

// Whether a call failed (errno) because it is not allowed or not known
// here, rather than for the descriptor's sake: the kernel or a sandbox
// refused it (EINVAL, EPERM, ENOSYS, EOPNOTSUPP). The caller goes another
// way, with nothing moved by the refused call.
bool call_refused(int error);

// Ends every wait from now on, as a final failure (EINTR): for a command
// that ends its run on a signal, from the signal's handler, so that a run
// waiting for input or for its reader gives up. Async-signal-safe.
void waits_end();

// Makes waits_end end a wait in poll(2) that began just after the run last
// looked whether waits were ended, where the signal came too early to
// interrupt it: called once, before the handler that calls waits_end is
// installed. False where that cannot be done, errno saying why.
bool waits_end_prepare();
