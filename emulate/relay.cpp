// The relay between QEMU's socket and the link's pseudo-terminal. A host's
// presence is the master's state: it reports a hang-up while no slave is
// open. While a host is there the master is polled; while none is, it is not
// (its hang-up would wake us without end), and inotify's IN_OPEN on the slave
// says when one comes, so that an idle supervisor sleeps in one poll.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include "emulate.h"
#include "greeting.h"
#include "protocol.h"

bool host_present(short master_revents)
{
	return (master_revents & POLLHUP) == 0;
}

static void make_raw(termios *t)
{
	t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
	                                     IXON | IXOFF);
	t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
	t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
	t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
	t->c_cflag |= CS8 | CLOCAL | CREAD;
	t->c_cc[VMIN] = 1;
	t->c_cc[VTIME] = 0;
}

bool open_terminal(emulator *e)
{
	e->master_fd = posix_openpt(O_RDWR | O_NOCTTY);
	const char *name = e->master_fd >= 0 && grantpt(e->master_fd) == 0 && unlockpt(e->master_fd) == 0
	                           ? ptsname(e->master_fd)
	                           : nullptr;
	if (name == nullptr || strlen(name) >= sizeof e->line) {
		fprintf(stderr, "ledlink emulate: cannot make a pseudo-terminal: %s\n", strerror(errno));
		return false;
	}
	strcpy(e->line, name);
	fcntl(e->master_fd, F_SETFD, FD_CLOEXEC);
	fcntl(e->master_fd, F_SETFL, fcntl(e->master_fd, F_GETFL) | O_NONBLOCK);
	// The line starts raw, as a board's serial line is at 8N1; a host sets its own.
	const int slave = open(e->line, O_RDWR | O_NOCTTY | O_CLOEXEC);
	termios t{};
	if (slave < 0 || tcgetattr(slave, &t) != 0) {
		fprintf(stderr, "ledlink emulate: cannot open %s: %s\n", e->line, strerror(errno));
		if (slave >= 0)
			close(slave);
		return false;
	}
	make_raw(&t);
	tcsetattr(slave, TCSANOW, &t);
#ifdef TIOCSCTTY
	// A session leader without a terminal takes the line as its own, so that
	// no host's session takes it at an open and is hung up when we end.
	if (getsid(0) == getpid())
		ioctl(slave, TIOCSCTTY, 0);
#endif
	close(slave);
	return true;
}

// The greeting's reads on the board's socket, waited in poll.
static int board_reply(void *context, int ms, char *c)
{
	const int fd = *static_cast<int *>(context);
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, ms) <= 0)
			return 0;
		if (read(fd, c, 1) != 1)
			return 0;
		if (!is_led_event(*c))
			return 1;
	}
}

bool greet_emulated_board(emulator *e)
{
	const greeting_link through{&e->board_fd,
	                            [](void *context, char c) {
		                            if (write(*static_cast<int *>(context), &c, 1) != 1)
			                            return;
	                            },
	                            board_reply,
	                            [](void *context, int ms) {
		                            char c = 0;
		                            while (board_reply(context, ms, &c) == 1) {
		                            }
	                            },
	                            nullptr,
	                            nullptr};
	// The socket loses nothing once QEMU is up, so late answers come within
	// milliseconds; the first greetings may come before the firmware runs.
	const greeting_plan plan{200, 20, 30, false};
	return greet_board(&through, &plan);
}

// What a host left unread on the line is flushed when it goes, through a
// slave of our own for a moment, so that the next host reads none of it.
static void flush_left_input(const emulator *e)
{
	const int slave = open(e->line, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (slave >= 0) {
		tcflush(slave, TCIFLUSH);
		close(slave);
	}
}

static bool look_for_host(const emulator *e)
{
	pollfd p{e->master_fd, POLLIN, 0};
	poll(&p, 1, 0);
	return host_present(p.revents);
}

// The watch on the slave for a host's open: -1 where there is none, and the
// relay then looks every 50 ms while no host has the line.
static int watch_opens(const emulator *e)
{
#ifdef __linux__
	const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (fd >= 0 && inotify_add_watch(fd, e->line, IN_OPEN) < 0) {
		close(fd);
		return -1;
	}
	return fd;
#else
	(void)e;
	return -1;
#endif
}

static void drain_fd(int fd)
{
	char buf[1024];
	while (read(fd, buf, sizeof buf) > 0) {
	}
}

// Writes all of buf to the board's socket, which QEMU reads at once.
static bool to_board(int fd, const char *buf, size_t n)
{
	while (n > 0) {
		const ssize_t w = write(fd, buf, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		buf += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

int run_relay(emulator *e)
{
	const int opens = watch_opens(e);
	bool present = look_for_host(e);
	// Board bytes the terminal had no room for yet; the socket is not read
	// meanwhile, so the board waits as it would on a full line.
	char pending[4096];
	size_t pending_at = 0, pending_end = 0;
	int result = 0;
	while (result == 0) {
		pollfd p[5] = {{e->signal_pipe[0], POLLIN, 0},
		               {e->qemu_out, POLLIN, 0},
		               {e->board_fd, static_cast<short>(pending_end == 0 ? POLLIN : 0), 0},
		               {opens, POLLIN, 0},
		               {present ? e->master_fd : -1,
		                static_cast<short>(POLLIN | (pending_end > 0 ? POLLOUT : 0)), 0}};
		const int timeout = opens < 0 && !present ? 50 : -1;
		if (poll(p, 5, timeout) < 0 && errno != EINTR)
			break;
		if ((p[0].revents & POLLIN) != 0) {
			unsigned char sig = 0;
			if (read(e->signal_pipe[0], &sig, 1) == 1)
				result = sig;
			break;
		}
		if ((p[1].revents & (POLLIN | POLLHUP)) != 0 && !read_qemu_output(e))
			result = -1;
		if ((p[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
			const ssize_t n = read(e->board_fd, pending, sizeof pending);
			if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
				result = -1;
			else if (n > 0 && present) {
				pending_at = 0;
				pending_end = static_cast<size_t>(n);
				p[4].revents |= POLLOUT;
			}
			// With no host, what the board sent is dropped.
		}
		if (present && (p[4].revents & POLLIN) != 0) {
			char buf[4096];
			const ssize_t n = read(e->master_fd, buf, sizeof buf);
			if (n > 0 && !to_board(e->board_fd, buf, static_cast<size_t>(n)))
				result = -1;
			else if (n < 0 && errno != EAGAIN && errno != EINTR)
				p[4].revents |= POLLHUP;
		}
		if (present && pending_end > 0 && (p[4].revents & POLLOUT) != 0) {
			const ssize_t w = write(e->master_fd, pending + pending_at, pending_end - pending_at);
			if (w > 0)
				pending_at += static_cast<size_t>(w);
			if (pending_at == pending_end)
				pending_at = pending_end = 0;
		}
		if (present && (p[4].revents & (POLLHUP | POLLERR)) != 0 && (p[4].revents & POLLIN) == 0) {
			present = false;
			pending_at = pending_end = 0;
			flush_left_input(e);
		}
		if ((p[3].revents & POLLIN) != 0) {
			drain_fd(opens);
			present = look_for_host(e);
		} else if (opens < 0 && !present) {
			present = look_for_host(e);
		}
	}
	if (opens >= 0)
		close(opens);
	return result;
}
