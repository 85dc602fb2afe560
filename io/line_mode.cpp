#include "line_mode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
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

namespace {

struct line_speed {
	long baud;
	speed_t code;
};

constexpr line_speed line_speeds[] = {
        {1200, B1200},     {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
        {38400, B38400},   {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B921600
        {921600, B921600},
#endif
};

} // namespace

bool line_speed_code(long baud, speed_t *code)
{
	const auto *row = std::find_if(std::begin(line_speeds), std::end(line_speeds),
	                               [baud](const line_speed &s) { return s.baud == baud; });
	if (row == std::end(line_speeds))
		return false;
	*code = row->code;
	return true;
}

const char *line_speeds_text()
{
	static char text[128];
	if (text[0] == '\0') {
		size_t used = 0;
		for (const line_speed &s : line_speeds)
			used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "%s%ld",
			                                     used > 0 ? ", " : "", s.baud));
	}
	return text;
}

int apply_line_mode(int fd, long baud)
{
	speed_t code = B0;
	if (!line_speed_code(baud, &code)) {
		errno = EINVAL;
		return -1;
	}
	termios raw{};
	if (tcgetattr(fd, &raw) != 0)
		return -1;
	cfmakeraw(&raw); // 8 bits, no parity, no echo, no line editing or signals
	raw.c_cflag |= CLOCAL | CREAD;
	raw.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
	raw.c_cc[VMIN] = 1;
	raw.c_cc[VTIME] = 0;
	cfsetispeed(&raw, code);
	cfsetospeed(&raw, code);
	if (tcsetattr(fd, TCSANOW, &raw) != 0)
		return -1;
	// tcsetattr succeeds when any part was taken: a speed the driver
	// refused shows only when read back.
	termios now{};
	if (tcgetattr(fd, &now) != 0)
		return -1;
	if (cfgetospeed(&now) != code) {
		errno = EINVAL;
		return -1;
	}
	return 0;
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
