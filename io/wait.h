// wait_for: poll() where poll can wait on every descriptor we use, select()
// where it cannot. macOS's poll does not work on terminal devices (it reports
// POLLNVAL), and a board's serial line and the keyboard are terminals, so
// there the waits go through select(), with the same time-outs and the same
// results as poll's. A build with LEDLINK_WAIT_WITH_SELECT takes the select
// path on any system, so that it is tested where the tests run.
#ifndef LEDLINK_WAIT_H
#define LEDLINK_WAIT_H

#include <poll.h>

#if defined(LEDLINK_WAIT_WITH_SELECT) || defined(__APPLE__)
inline constexpr bool wait_with_select = true;
#else
inline constexpr bool wait_with_select = false;
#endif

// As poll(fds, count, timeout_ms), for POLLIN and POLLOUT. On the select
// path, revents is POLLIN for a readable descriptor (which includes a
// hang-up and end of file), POLLOUT for a writable one, and POLLNVAL for one
// that select refuses with EBADF; a descriptor at or above FD_SETSIZE sends
// the whole call to poll. Returns the number of entries with revents set, 0
// after the time-out, -1 with errno on another failure (EINTR).
int wait_for(pollfd *fds, nfds_t count, int timeout_ms);

#endif
