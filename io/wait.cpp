#include "wait.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/select.h>

// Unused where the build always polls (if constexpr below).
[[maybe_unused]] static int wait_with_select_call(pollfd *fds, nfds_t count, int timeout_ms)
{
	fd_set readable, writable;
	FD_ZERO(&readable);
	FD_ZERO(&writable);
	int highest = -1;
	for (nfds_t i = 0; i < count; i++) {
		fds[i].revents = 0;
		if (fds[i].fd < 0)
			continue;
		if ((fds[i].events & (POLLIN | POLLRDNORM)) != 0)
			FD_SET(fds[i].fd, &readable);
		if ((fds[i].events & POLLOUT) != 0)
			FD_SET(fds[i].fd, &writable);
		highest = fds[i].fd > highest ? fds[i].fd : highest;
	}
	timeval limit{timeout_ms / 1000, static_cast<decltype(timeval::tv_usec)>(timeout_ms % 1000) * 1000};
	const int ready =
	        select(highest + 1, &readable, &writable, nullptr, timeout_ms < 0 ? nullptr : &limit);
	if (ready < 0 && errno == EBADF) {
		// As poll's POLLNVAL: on each descriptor that is not open.
		int bad = 0;
		for (nfds_t i = 0; i < count; i++) {
			if (fds[i].fd >= 0 && fcntl(fds[i].fd, F_GETFD) == -1) {
				fds[i].revents = POLLNVAL;
				bad++;
			}
		}
		return bad;
	}
	if (ready <= 0)
		return ready;
	int marked = 0;
	for (nfds_t i = 0; i < count; i++) {
		if (fds[i].fd < 0)
			continue;
		if (FD_ISSET(fds[i].fd, &readable))
			fds[i].revents =
			        static_cast<short>(fds[i].revents | (fds[i].events & (POLLIN | POLLRDNORM)));
		if (FD_ISSET(fds[i].fd, &writable))
			fds[i].revents = static_cast<short>(fds[i].revents | POLLOUT);
		marked += fds[i].revents != 0 ? 1 : 0;
	}
	return marked;
}

int wait_for(pollfd *fds, nfds_t count, int timeout_ms)
{
	if constexpr (wait_with_select) {
		bool fits = true;
		for (nfds_t i = 0; i < count; i++)
			fits = fits && fds[i].fd < FD_SETSIZE;
		if (fits)
			return wait_with_select_call(fds, count, timeout_ms);
	}
	return poll(fds, count, timeout_ms);
}
