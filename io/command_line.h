// The command line the three programs share: two optional paths, each
// program naming first the pipe it reads, and the words for help and version.
#ifndef LEDLINK_COMMAND_LINE_H
#define LEDLINK_COMMAND_LINE_H

// The two paths of one program: each program names the pipe it reads first.
struct link_paths {
	const char *read_path;
	const char *write_path;
	int given;  // how many of the two the command line gave, 0 to 2
	long speed; // --speed BAUD, or 0 when not given (a program that takes it)
};

enum class command_line_action { run, help, version, usage_error };

// Takes the paths from argv: the first argument replaces read_default, the
// second write_default, any further ones are ignored; an empty argument is a
// path. The exact words "-h", "--help" and "--version" anywhere ask for help
// or the version instead. With takes_speed (ledctl), "--speed BAUD"
// anywhere is no path but the line's speed, in paths->speed: a BAUD that
// is no number above 0, or none, is a usage_error. Fills *paths in every
// case.
command_line_action parse_command_line(int argc, char *const argv[], const char *read_default,
                                       const char *write_default, bool takes_speed, link_paths *paths);

// The options they know, as the messages name them.
inline constexpr const char *command_line_options = "-h, --help and --version";
inline constexpr const char *command_line_options_with_speed = "-h, --help, --speed BAUD and --version";

// Whether a path that could not be opened was more likely meant as an
// option: one that begins with '-' and is not there.
bool taken_for_a_path(const char *path);

// After an open failed: for each given path that taken_for_a_path, says on
// standard error "PROGRAM: PATH was taken as a path: PROGRAM has no such
// option; its options are OPTIONS". Nothing is said of the defaults.
void report_paths_taken_for_options(const char *program, const char *options, const link_paths *paths);

#endif
