#include "ledctl.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

#include <unistd.h>

#include "line_mode.h"
#include "uucp_lock.h"

struct termios saved_settings;
struct termios work_settings;

// Set once raw mode is in force, cleared before it is given back: a signal
// handler puts back only what was changed. An atomic, since main clears it
// while the handler may run on another thread; lock-free, so the handler
// may read it.
static std::atomic<int> raw_mode_set{0};
static_assert(std::atomic<int>::is_always_lock_free);

// When standard input is not a terminal every call here fails and changes
// nothing, which is what we want, so the results are not looked at.
void set_terminal_mode(bool restore)
{
	if (restore) {
		raw_mode_set = 0;
		tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
		return;
	}
	if (tcgetattr(STDIN_FILENO, &saved_settings) != 0)
		return;
	work_settings = saved_settings;
	cfmakeraw(&work_settings);
	work_settings.c_oflag |= OPOST; // so that "\n" from any thread still returns the carriage
	if (tcsetattr(STDIN_FILENO, TCSANOW, &work_settings) == 0)
		raw_mode_set = 1;
}

void give_terminal_back()
{
	if (raw_mode_set == 0)
		return;
	raw_mode_set = 0;
	tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_settings);
}

// Only async-signal-safe calls, on the two records computed beforehand.
static void on_signal(int sig)
{
	const int saved_errno = errno;
	if (raw_mode_set != 0)
		tcsetattr(STDIN_FILENO, TCSANOW, sig == SIGCONT ? &work_settings : &saved_settings);
	if (sig == SIGTSTP) {
		// A default-action TSTP is discarded in an orphaned process group;
		// SIGSTOP always stops. Sent to this thread, it stops the thread
		// before raise returns, so what follows runs once we are continued:
		// raw mode is set again here as well as in CONT's handler, so that
		// it never hangs on that one signal's delivery to another thread.
		raise(SIGSTOP);
		// cppcheck-suppress unreachableCode ; raise returns once we are continued
		if (raw_mode_set != 0)
			tcsetattr(STDIN_FILENO, TCSANOW, &work_settings);
	} else if (sig != SIGCONT) {
		restore_line_modes();
		release_uucp_locks();
		end_by_signal(sig);
	}
	errno = saved_errno;
}

void restore_terminal_on_signals(bool terminal_line)
{
	if (!isatty(STDIN_FILENO) && !terminal_line)
		return;
	static constexpr int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};
	// SA_RESTART: a handler run on the Keyboard thread must not end its read.
	catch_signals(on_signal, signals, static_cast<int>(std::size(signals)), SA_RESTART);
}
