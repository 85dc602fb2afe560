#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

// A speed in baud: digits only, above 0, at most 10 000 000.
static long parse_speed(const char *text)
{
	char *end = nullptr;
	const long value = text[0] >= '0' && text[0] <= '9' ? strtol(text, &end, 10) : 0;
	return end != nullptr && *end == '\0' && value > 0 && value <= 10000000 ? value : 0;
}

command_line_action parse_command_line(int argc, char *const argv[], const char *read_default,
                                       const char *write_default, bool takes_speed, link_paths *paths)
{
	*paths = {read_default, write_default, 0, 0};
	command_line_action action = command_line_action::run;
	bool bad_speed = false;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)
			return command_line_action::help;
		if (strcmp(argv[i], "--version") == 0)
			action = command_line_action::version;
		if (takes_speed && strcmp(argv[i], "--speed") == 0) {
			paths->speed = i + 1 < argc ? parse_speed(argv[++i]) : 0;
			bad_speed = bad_speed || paths->speed == 0;
			continue;
		}
		if (paths->given == 0)
			paths->read_path = argv[i];
		else if (paths->given == 1)
			paths->write_path = argv[i];
		if (paths->given < 2)
			paths->given++;
	}
	return bad_speed && action == command_line_action::run ? command_line_action::usage_error : action;
}

bool taken_for_a_path(const char *path)
{
	struct stat st {};
	return path[0] == '-' && lstat(path, &st) != 0;
}

void report_paths_taken_for_options(const char *program, const char *options, const link_paths *paths)
{
	for (int i = 0; i < paths->given; i++) {
		const char *path = i == 0 ? paths->read_path : paths->write_path;
		if (taken_for_a_path(path) && (i == 0 || strcmp(path, paths->read_path) != 0))
			fprintf(stderr,
			        "%s: %s was taken as a path: %s has no such option; its options are %s\n",
			        program, path, program, options);
	}
}
