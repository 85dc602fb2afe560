// A terminal line, a board's serial device or a pseudo-terminal, set up for
// the protocol's bytes and given back as it was.
//
// A line comes up cooked: it echoes what the board sends back to the board,
// holds input until a newline, turns CR into NL and Ctrl-C into a signal.
// The protocol needs every byte as it is, so a host switches the line to raw
// 8N1 without echo (cfmakeraw, CLOCAL and CREAD set, one stop bit, reads of
// one byte), keeping the speed it has. save_line_mode() first records the
// line's settings, with a duplicate of its descriptor, so that they can be
// put back even after the program has closed its own; restore_line_modes()
// puts them all back, on the way out and from the handler of an ending
// signal. A descriptor that is no terminal (a FIFO) is never touched.
// At most line_mode_slots lines are recorded at a time.
#ifndef LEDLINK_LINE_MODE_H
#define LEDLINK_LINE_MODE_H

inline constexpr int line_mode_slots = 4;

// Records fd's settings when fd is a terminal. Returns 1 when recorded, 0
// when fd is no terminal (nothing recorded), -1 with errno when the settings
// cannot be read or no slot is free.
int save_line_mode(int fd);

// Switches the terminal fd to raw 8N1 without echo, its speed kept. Returns
// 0, or -1 with errno (ENOTTY for no terminal, which is left as it is).
int apply_line_mode(int fd);

// Puts back every line's recorded settings, the last recorded first, and
// forgets them (their duplicates closed). Async-signal-safe, and safe to call
// more than once: a line is put back once.
void restore_line_modes();

// Forgets every recorded line without putting anything back: for a line
// that has gone, whose device must not be held open.
void forget_line_modes();

// For a program with no handler of its own: on TERM, INT, HUP and QUIT
// (those not ignored at start) restore_line_modes() and release_uucp_locks()
// run and the process ends by the same signal.
void restore_line_modes_on_signals();

// Sets handler for each of the count signals, each blocked while it runs,
// with flags as sa_flags; a signal ignored at start (a background job's INT
// and QUIT, nohup's HUP) stays ignored.
void catch_signals(void (*handler)(int), const int *signals, int count, int flags);

// Ends the process by sig with its default action, as if no handler had
// caught it, so that the caller sees the usual status. Async-signal-safe.
void end_by_signal(int sig);

#endif
