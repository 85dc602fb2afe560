#include "startup.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pthread.h>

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
