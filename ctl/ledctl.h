// ledctl: drives the board's LED from a raw-mode terminal.
//
// Four worker threads share one record, app_data, under one mutex. Keyboard
// turns keys into command bytes, Input applies the board's bytes to the
// record, Alarm turns the switch-on count into a period every 5 s, and
// Output redraws the status line after every broadcast of data_cond. Each
// thread source holds its thread function and the pure decision it makes, so
// that the decisions can be tested without threads or pipes.
#ifndef LEDCTL_H
#define LEDCTL_H

#include <cstddef>

#include <pthread.h>
#include <termios.h>

#include "link.h"

struct app_data {
	bool quit;      // the application is to end
	bool led_on;    // the LED state as last reported
	char sent;      // last command byte written to the board
	char received;  // last accepted byte from the board; '?' after a send
	int fd_in;      // reply pipe, read end; fixed before the threads start, closed by Input
	int fd_out;     // command pipe, write end; fixed before the threads start
	int ticker;     // switch-on events since the last Alarm tick
	int period;     // measured blink period in ms; -1 when none was measured
	bool cut;       // the board's line was gone at some moment of this window
	int unanswered; // commands sent whose reply has not come
};

inline constexpr app_data app_data_initial = {false, true, ' ', '?', -1, -1, 0, -1, false, 0};

// Guards every field of app_data but the two descriptors.
extern pthread_mutex_t data_mutex;
// Only ever broadcast; only the Output thread waits on it.
extern pthread_cond_t data_cond;

// state.cpp
// Sets quit under the lock and broadcasts it.
void set_quit(app_data *data);

// terminal.cpp
extern struct termios saved_settings;
extern struct termios work_settings;
// Raw mode on standard input (restore false), or the settings from before.
void set_terminal_mode(bool restore);
// The settings from before, once nothing reads keys any more: what was typed
// and not read is discarded (TCSAFLUSH), and from then on the terminal echoes.
void give_terminal_back();
// While standard input is a terminal, or the board is on a terminal line
// (terminal_line): on TERM, INT, HUP and QUIT the settings of both are put
// back and the process ends by the same signal; on TSTP the terminal's are
// put back and the process stops; on CONT raw mode is set again.
void restore_terminal_on_signals(bool terminal_line);

// keyboard.cpp
bool is_command_key(int key);
// Whether a key typed while the link is waited for ends the wait: q, or
// Ctrl-C, a plain byte on the raw terminal.
bool ends_wait(int key);
// At the end of standard input, with every key sent: whether to end now,
// that is when every command has had its reply, or when the count of those
// still unanswered has not changed for quiet_ms (a second at least).
bool input_drained(int unanswered, long quiet_ms);
void *keyboard_thread(void *arg);

// in_pipe.cpp
// Applies a byte of the board to the record (a reply also counts one
// command answered); false: discard it.
bool apply_reply(app_data *data, unsigned char byte);
// Whether a discarded byte at now_ms is warned about: at most one warning a
// second. *last_ms is the time of the last warning, below 0 before the first.
bool warning_due(long now_ms, long *last_ms);
void *in_pipe_thread(void *arg);

// output.cpp
// Formats the status line into buf (at least status_line_size bytes).
inline constexpr size_t status_line_size = 128;
int format_status_line(const app_data *data, char *buf, size_t size);
void *output_thread(void *arg);

// alarm.cpp
int period_from_ticker(int ticker);
// The end of a window: the period from its count, or none (-1) when the line
// was gone at some moment of it; line_gone says whether it still is, so that
// the next window is cut too. The count starts again.
void alarm_tick(app_data *data, bool line_gone);
void *alarm_thread(void *arg);

// line.cpp
// A board on a line that may come back (a serial line, a network link) is
// waited for when it goes away. Every field but the line's kind, paths and
// settings, which are fixed before the threads start, is guarded by
// data_mutex; the Input thread alone reads through the line.
struct board_line {
	link_line line;
	bool gone;            // the descriptors hold a placeholder until it is back
	bool refused_by_host; // another host had it at the last try (said once)
};
extern board_line serial_board;
// Whether the board may go and come back on this line.
bool line_comes_back();
// Under the lock: a placeholder onto both descriptor numbers, gone and the
// window's cut set, the message said.
void drop_line(app_data *data);
// Outside the lock, since nothing here may keep q waiting: one try at
// opening the line again (an emulator's link only while its supervisor holds
// its lock and the link leads to the terminal it serves); true with the two
// new descriptors in *in and *out when it is back.
bool reopen_line(int *in, int *out);
// Under the lock: the reopened line onto both descriptor numbers, gone
// cleared, "Board back on PATH" said.
void put_line_back(app_data *data, int in, int out);

// thread_exit.cpp
void print_thread_exit(const char *name);

#endif
