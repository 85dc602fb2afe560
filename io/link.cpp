#include "link.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include "clock.h"
#include "line_mode.h"
#include "startup.h"
#include "vyx_io_nonblock.h"

// The write end without waiting, again every 20 ms while nobody reads it
// (ENXIO), until the deadline.
static int open_write_until(const char *path, int wait_s)
{
	const long deadline_us = monotonic_us() + wait_s * 1000000L;
	for (;;) {
		const int fd = io_open(path, O_WRONLY | O_NONBLOCK);
		if (fd >= 0 || errno != ENXIO || monotonic_us() >= deadline_us)
			return fd;
		usleep(20000);
	}
}

link_failure open_link(const link_request *request, link_ends *ends, int *error)
{
	*ends = {-1, -1};
	block_sigpipe();
	ends->fd_in = io_open_read(request->read_path);
	if (ends->fd_in == -1) {
		*error = errno;
		return link_failure::read_path;
	}
	if (lock_reader(ends->fd_in) != 0) {
		io_close(ends->fd_in);
		ends->fd_in = -1;
		return link_failure::busy;
	}
	// What the line holds was written for an earlier host.
	if (request->role == link_role::host)
		discard_waiting_input(ends->fd_in);
	ends->fd_out = request->wait_s < 0 ? io_open_write(request->write_path)
	                                   : open_write_until(request->write_path, request->wait_s);
	if (ends->fd_out == -1) {
		*error = errno;
		io_close(ends->fd_in);
		ends->fd_in = -1;
		return *error == ENXIO && request->wait_s >= 0 ? link_failure::no_reader
		                                               : link_failure::write_path;
	}
	// A host's terminal line carries the bytes raw; its settings are kept
	// for restore_line_modes().
	if (request->role == link_role::host)
		for (int fd : {ends->fd_in, ends->fd_out})
			if (save_line_mode(fd) == 1)
				apply_line_mode(fd);
	return link_failure::none;
}

static void report_link_failure(const link_request *request, link_failure failure, int error)
{
	switch (failure) {
	case link_failure::none:
		break;
	case link_failure::read_path:
		report_open_failure(request->read_path, error);
		break;
	case link_failure::busy:
		fprintf(stderr, "%s %s is in use: another %s already reads it\n",
		        line_kind(request->read_path, true), request->read_path,
		        request->role == link_role::host ? "host" : "board");
		break;
	case link_failure::write_path:
	case link_failure::no_reader:
		report_open_failure(request->write_path, error);
		break;
	}
}

bool open_link_or_report(const link_request *request, int *fd_in, int *fd_out)
{
	link_ends ends{};
	int error = 0;
	const link_failure failure = open_link(request, &ends, &error);
	if (failure != link_failure::none) {
		report_link_failure(request, failure, error);
		return false;
	}
	*fd_in = ends.fd_in;
	*fd_out = ends.fd_out;
	return true;
}
