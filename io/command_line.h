// The command line the three programs share: two optional paths, each
// program naming first the pipe it reads, and the words for help and version.
#ifndef LEDLINK_COMMAND_LINE_H
#define LEDLINK_COMMAND_LINE_H

// The two paths of one program: each program names the pipe it reads first.
struct link_paths {
	const char *read_path;
	const char *write_path;
};

enum class command_line_action { run, help, version };

// Takes the paths from argv: the first argument replaces read_default, the
// second write_default, any further ones are ignored; an empty argument is a
// path. The exact words "-h", "--help" and "--version" anywhere ask for help
// or the version instead. Fills *paths in every case.
command_line_action parse_command_line(int argc, char *const argv[], const char *read_default,
                                       const char *write_default, link_paths *paths);

#endif
