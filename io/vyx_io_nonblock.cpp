// The pipe I/O unit: one system call per byte, no state of its own.
#include "vyx_io_nonblock.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

static constexpr const char unit_file[] = "vyx_io_nonblock.cpp";

static void wait_out(long start_us, int timeout_ms);

int io_open(const char *path, int flags)
{
	const int fd = open(path, flags | O_NOCTTY | O_SYNC);
	if (fd == -1)
		return -1;
	// The read end is opened non-blocking only so that the open need not
	// wait for a writer; it blocks afterwards, unless its link says not.
	const int status = fcntl(fd, F_GETFL);
	const int set = fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
	// Its text and line (the check's, the next) are fixed on purpose: scripts and peers match them.
	if (const int line = __LINE__; set < 0)
		fprintf(stderr, "Error in %s(), file %s, line: %d, errno %d\n", "io_open", unit_file, line,
		        errno);
	return fd;
}

int io_open_read(const char *path)
{
	return io_open(path, O_RDONLY | O_NONBLOCK);
}

int io_open_write(const char *path)
{
	return io_open(path, O_WRONLY);
}

void io_close(int fd)
{
	close(fd);
}

int io_putc(int fd, char c)
{
	return static_cast<int>(write(fd, &c, 1));
}

int io_getc(int fd)
{
	unsigned char c = 0;
	if (read(fd, &c, 1) != 1)
		return -1;
	return c;
}

// Included here, below io_open, so that the line of its diagnostic stays
// where scripts and peers expect it.
#include "clock.h"
#include "wait.h"

int io_getc_timeout(int fd, int timeout_ms, char *c)
{
	const long start_us = monotonic_us();
	pollfd record{fd, POLLIN | POLLRDNORM, 0};
	const int ready = wait_for(&record, 1, timeout_ms);
	if (ready > 0 && (record.revents & (POLLIN | POLLRDNORM)) != 0) {
		const ssize_t got = read(fd, c, 1);
		if (got != 0)
			return static_cast<int>(got);
		wait_out(start_us, timeout_ms); // readiness, then end of file
		return 0;
	}
	if (ready > 0)
		wait_out(start_us, timeout_ms); // a bare hang-up or error
	return 0;
}

// A peer that has gone makes poll return at once, on every call. Sleeping
// the rest of the time-out keeps a polling caller as quiet as a quiet peer
// would; a time-out of 0 or below is left as it is.
static void wait_out(long start_us, int timeout_ms)
{
	if (timeout_ms > 0)
		sleep_until_us(start_us + timeout_ms * 1000L);
}
