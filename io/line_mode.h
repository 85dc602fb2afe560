// A terminal line, a board's serial device or a pseudo-terminal, set up for
// the protocol's bytes and given back as it was.
//
// A line comes up cooked: it echoes what the board sends back to the board,
// holds input until a newline, turns CR into NL and Ctrl-C into a signal.
// The protocol needs every byte as it is, so a host switches the line to raw
// 8N1 without echo (cfmakeraw, CLOCAL and CREAD set, one stop bit, reads of
// one byte) at the speed the host asks (115200 baud unless --speed says
// otherwise: every board of fw/boards.txt talks at it). save_line_mode() first records the
// line's settings, with a duplicate of its descriptor, so that they can be
// put back even after the program has closed its own; restore_line_modes()
// puts them all back, on the way out and from the handler of an ending
// signal. A descriptor that is no terminal (a FIFO) is never touched.
// At most line_mode_slots lines are recorded at a time.
#ifndef LEDLINK_LINE_MODE_H
#define LEDLINK_LINE_MODE_H

#include <termios.h>

inline constexpr int line_mode_slots = 4;

// Records fd's settings when fd is a terminal. Returns 1 when recorded, 0
// when fd is no terminal (nothing recorded), -1 with errno when the settings
// cannot be read or no slot is free.
int save_line_mode(int fd);

// The speed a line talks at unless told otherwise.
inline constexpr long default_line_speed = 115200;

// Whether baud is a speed a serial line may be set to (one of the termios
// table's from 1200 up, to 921600 where the system has it); with its code in
// *code.
bool line_speed_code(long baud, speed_t *code);

// The speeds line_speed_code knows, as a list for messages: "1200, 2400,
// ..., 921600".
const char *line_speeds_text();

// Switches the terminal fd to raw 8N1 without echo at baud (a speed
// line_speed_code knows). Returns 0, or -1 with errno: ENOTTY for no
// terminal (left as it is), EINVAL when the line does not take the speed
// (its settings read back differ).
int apply_line_mode(int fd, long baud);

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
