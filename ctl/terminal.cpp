#include "ledctl.h"

#include <unistd.h>

struct termios saved_settings;
struct termios work_settings;

// When standard input is not a terminal every call here fails and changes
// nothing, which is what we want, so the results are not looked at.
void set_terminal_mode(bool restore)
{
	tcgetattr(STDIN_FILENO, &work_settings);
	if (restore) {
		tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
		return;
	}
	saved_settings = work_settings;
	cfmakeraw(&work_settings);
	work_settings.c_oflag |= OPOST; // so that "\n" from any thread still returns the carriage
	tcsetattr(STDIN_FILENO, TCSANOW, &work_settings);
}
