// What the units of ledcheck's checks share: checks.cpp holds the checks and
// their table, timing.cpp the session's timing rules, greet.cpp the greeting
// before the first check, and run.cpp the run of the table, row by row.
#ifndef LEDCHECK_CHECKS_H
#define LEDCHECK_CHECKS_H

#include <cstddef>

#include "ledcheck.h"
#include "protocol.h"

// timing.cpp: how long the session waits, and for what.
inline constexpr int reply_timeout_ms = 200;
inline constexpr int max_latency_ms = 100;

// How long a reply is followed for a byte right behind it.
inline constexpr int settle_ms = 1;

// How long the line must be quiet, with nothing owed, before a drain ends:
// a reply too many comes within a board's cycle or two.
inline constexpr int quiet_ms = 60;

// How long an idle board is watched: the slowest period and a tenth, so
// that a board that blinks at any period shows an event.
inline constexpr int idle_ms = blink_periods[blink_period_count - 1] * 11 / 10;

// The change goes from the fastest period to the third.
inline constexpr int change_to = blink_period_count > 2 ? 2 : blink_period_count - 1;
static_assert(blink_period_count >= 2, "the change needs two periods");

// How long after a stop the line is watched for an event that should not
// come: a period at the slower rate, and a quarter.
inline constexpr int stop_watch_ms = blink_periods[change_to] * 5 / 4;

// How long the periods take, in whole seconds.
int periods_seconds(const check_options *options);

// checks.cpp: the checks and their table.
// The checks in the order of the report. Each row knows what it needs: the
// farewell ends the board, so it runs last and only when asked; latency and
// alternation are measured from what the checks before them saw, so they run
// after them and keep their verdicts when the board has gone. With
// --replies-last the replies run after the timed checks, still before the
// latency that is measured from them.
struct check_entry {
	const char *name;
	const char *progress; // the progress line
	void (*run)(check_session *, check_row *);
	int run_order;           // its place in the run
	int late_order;          // its place with --replies-last
	bool needs_farewell;     // run only with --farewell
	bool needs_board;        // talks to the board, so cannot be measured once it has gone
	bool uses_event_times;   // reads the log of event times
	const char *skip_reason; // what the report says when it is not run, or nullptr
};
extern const check_entry checks[check_count];
// Says on standard error which check begins, as step n of the run.
void progress(check_session *session, const check_entry &entry);

// What exchange() gives when no reply came.
inline constexpr int no_reply = -1;
// Appends part to text, "; " between parts; an empty part is left out.
void join_part(char *text, size_t size, const char *part);
// Now, from the link's opening: the time of a finding.
long session_now(const board_link *link);
// Keeps the first finding of a check.
void found(check_row *row, long at_us);
// A byte as the texts name it: 'a', or 0x00 for one that does not print.
void describe_byte(char *buf, size_t size, unsigned char b);
// What came back for a command, as the texts name it: the byte, or "nothing".
void describe_reply(char *buf, size_t size, int reply);

// greet.cpp
// The greeting before the first check: an emulated board's line delivers the
// first byte after a reopen up to a second late, or drops it. On a serial
// line and a network link the late answers to the other greetings (or one to
// a host before us) are let pass before the checks begin. A network link
// tries for --wait at most: a server that never answers is the link's fault,
// not the board's.
bool greet(board_link *link, const check_options *options);

#endif
