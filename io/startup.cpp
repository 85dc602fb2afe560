#include "startup.h"

#include "vyx_io_nonblock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

void open_standard_streams()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// open() takes the lowest free number, which is fd itself.
		const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
		if (got != fd && got >= 0)
			return;
	}
}

void block_sigpipe()
{
	sigset_t block;
	sigemptyset(&block);
	sigaddset(&block, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &block, nullptr);
}

int lock_reader(int fd)
{
	// Only a line has one reader: a file or a device such as /dev/null is
	// anybody's, and a lock some other process holds on it is not ours to mind.
	struct stat st {};
	if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || isatty(fd)))
		return 0;
	while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
		if (errno == EINTR)
			continue;
		return errno == EWOULDBLOCK ? -1 : 0;
	}
	return 0;
}

void discard_waiting_input(int fd)
{
	if (isatty(fd)) {
		tcflush(fd, TCIFLUSH);
		return;
	}
	// Bounded, so that a board that never stops writing cannot hold us here.
	char byte = 0;
	for (int n = 0; n < 65536 && io_getc_timeout(fd, 0, &byte) == 1; n++) {
	}
}

int set_nonblocking(int fd)
{
	const int status = fcntl(fd, F_GETFL);
	if (status < 0)
		return -1;
	return fcntl(fd, F_SETFL, status | O_NONBLOCK) < 0 ? -1 : 0;
}
