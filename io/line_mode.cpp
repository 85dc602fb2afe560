#include "line_mode.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "uucp_lock.h"

namespace {

// A slot is taken when its descriptor is set; the settings are written
// before it is, so that a signal handler that sees the descriptor sees them.
struct saved_line {
	std::atomic<int> fd{-1}; // our duplicate of the line, or -1
	termios settings{};
};
static_assert(std::atomic<int>::is_always_lock_free);

saved_line lines[line_mode_slots];
std::atomic<int> slots_used{0}; // slots below this were taken once, in order

void on_ending_signal(int sig)
{
	restore_line_modes();
	release_uucp_locks();
	end_by_signal(sig);
}

} // namespace

int save_line_mode(int fd)
{
	if (isatty(fd) == 0)
		return 0;
	const int used = slots_used.load();
	if (used >= line_mode_slots) {
		errno = ENOSPC;
		return -1;
	}
	saved_line &line = lines[used];
	if (tcgetattr(fd, &line.settings) != 0)
		return -1;
	const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (copy < 0)
		return -1;
	line.fd.store(copy);
	slots_used.store(used + 1);
	return 1;
}

int apply_line_mode(int fd)
{
	termios raw{};
	if (tcgetattr(fd, &raw) != 0)
		return -1;
	cfmakeraw(&raw); // 8 bits, no parity, no echo, no line editing or signals; the speed is kept
	raw.c_cflag |= CLOCAL | CREAD;
	raw.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
	raw.c_cc[VMIN] = 1;
	raw.c_cc[VTIME] = 0;
	return tcsetattr(fd, TCSANOW, &raw);
}

void restore_line_modes()
{
	for (int i = slots_used.load() - 1; i >= 0; i--) {
		const int fd = lines[i].fd.exchange(-1);
		if (fd < 0)
			continue;
		tcsetattr(fd, TCSANOW, &lines[i].settings);
		close(fd);
	}
	slots_used.store(0);
}

void forget_line_modes()
{
	for (int i = slots_used.load() - 1; i >= 0; i--) {
		const int fd = lines[i].fd.exchange(-1);
		if (fd >= 0)
			close(fd);
	}
	slots_used.store(0);
}

void catch_signals(void (*handler)(int), const int *signals, int count, int flags)
{
	struct sigaction action {};
	action.sa_handler = handler;
	action.sa_flags = flags;
	sigemptyset(&action.sa_mask);
	for (int i = 0; i < count; i++)
		sigaddset(&action.sa_mask, signals[i]);
	for (int i = 0; i < count; i++) {
		struct sigaction old {};
		if (sigaction(signals[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
			continue;
		sigaction(signals[i], &action, nullptr);
	}
}

void restore_line_modes_on_signals()
{
	static constexpr int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
	catch_signals(on_ending_signal, signals, static_cast<int>(std::size(signals)), 0);
}

void end_by_signal(int sig)
{
	struct sigaction defaults {};
	defaults.sa_handler = SIG_DFL;
	sigemptyset(&defaults.sa_mask);
	sigaction(sig, &defaults, nullptr);
	raise(sig);
}
