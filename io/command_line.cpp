#include "command_line.h"

#include <cstring>

command_line_action parse_command_line(int argc, char *const argv[], const char *read_default,
                                       const char *write_default, link_paths *paths)
{
	paths->read_path = argc > 1 ? argv[1] : read_default;
	paths->write_path = argc > 2 ? argv[2] : write_default;

	command_line_action action = command_line_action::run;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)
			return command_line_action::help;
		if (strcmp(argv[i], "--version") == 0)
			action = command_line_action::version;
	}
	return action;
}
