// Opening a link: the two paths of one program, in the order that lets either
// end start first. The read end is opened first, without waiting for a writer,
// and locked, so that a second reader of the same line is refused; a host
// then reads away what the line still holds for an earlier host; last comes
// the write end, whose open waits until the other end reads (ledctl, ledsim),
// or is tried again and again until a deadline (ledcheck, which reports a
// board that never comes instead of waiting for it). SIGPIPE is blocked first,
// so that a write to a peer that has gone fails instead of ending us. A host
// switches an end that is a terminal line to raw mode (line_mode.h); it puts
// the line back with restore_line_modes() on its way out.
#ifndef LEDLINK_LINK_H
#define LEDLINK_LINK_H

enum class link_role : unsigned char { host, board };

struct link_request {
	const char *read_path;
	const char *write_path;
	link_role role; // a host discards old input; the busy message names the other reader
	int wait_s;     // < 0: wait for a reader of write_path as long as it takes; else at most wait_s s
};

enum class link_failure : unsigned char { none, read_path, busy, write_path, no_reader };

struct link_ends {
	int fd_in;  // read end, or -1
	int fd_out; // write end, or -1
};

// Opens both ends. Returns none with both descriptors in *ends, or what
// failed, with *error the errno of a failed open and nothing left open.
link_failure open_link(const link_request *request, link_ends *ends, int *error);

// open_link as ledctl and ledsim use it: the two descriptors into *fd_in and
// *fd_out, or false after saying on standard error why: "Cannot open named
// pipe port PATH" and the reason on a line of its own, or "Named pipe port
// PATH is in use: another host already reads it" (board, for a board;
// "Serial line" for a terminal).
bool open_link_or_report(const link_request *request, int *fd_in, int *fd_out);

#endif
