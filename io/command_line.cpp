#include "command_line.h"

#include <cstdio>
#include <cstring>

#include <sys/stat.h>

command_line_action parse_command_line(int argc, char *const argv[], const char *read_default,
                                       const char *write_default, link_paths *paths)
{
	paths->read_path = argc > 1 ? argv[1] : read_default;
	paths->write_path = argc > 2 ? argv[2] : write_default;
	paths->given = argc > 2 ? 2 : (argc > 1 ? 1 : 0);

	command_line_action action = command_line_action::run;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)
			return command_line_action::help;
		if (strcmp(argv[i], "--version") == 0)
			action = command_line_action::version;
	}
	return action;
}

bool taken_for_a_path(const char *path)
{
	struct stat st {};
	return path[0] == '-' && lstat(path, &st) != 0;
}

void report_paths_taken_for_options(const char *program, const link_paths *paths)
{
	for (int i = 0; i < paths->given; i++) {
		const char *path = i == 0 ? paths->read_path : paths->write_path;
		if (taken_for_a_path(path) && (i == 0 || strcmp(path, paths->read_path) != 0))
			fprintf(stderr,
			        "%s: %s was taken as a path: %s has no such option; its options are %s\n",
			        program, path, program, command_line_options);
	}
}
