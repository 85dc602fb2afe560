// ledcheck: checks a board, simulated or real, against the ledlink protocol
// from the host's side. It plays ledctl's part on the two paths, runs a
// scripted session and reports one row per check.
//
// session.cpp holds the link and the byte log: every byte the board sends is
// read through next_byte(), which keeps LED events apart from the replies the
// board owes and from bytes outside the protocol, checks the events'
// alternation across the whole session and keeps their times.
// checks.cpp holds the checks, each filling one report row, and their
// table; run.cpp runs it, timing.cpp holds the session's timing rules and
// greet.cpp the greeting before the first check. The reports
// (report.cpp, page.cpp) are one table of kinds, each an option and a
// writer over what the session recorded; report_file.cpp puts them in place.
#ifndef LEDCHECK_H
#define LEDCHECK_H

#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>

#include <sys/types.h>

#include "clock.h"
#include "link.h"
#include "protocol.h"

// The report kinds, in the order of the table in report.cpp.
inline constexpr int report_kind_count = 4;

// options.cpp
inline constexpr int max_properties = 16;
struct check_options {
	const char *reply_path;                      // read, as ledctl does; first argument
	const char *command_path;                    // written; second argument
	double tolerance_pct;                        // for the periods
	bool periods[blink_period_count];            // which blink commands to time
	bool farewell;                               // end with 'b' and check the farewell
	int wait_s;                                  // how long to wait for the board to open its end
	long speed;                                  // --speed BAUD, or 0: the line's default
	const char *report_paths[report_kind_count]; // by kind, or nullptr for none
	const char *name;                            // the reports' name for the board: --name, or "ledcheck"
	const char *properties[max_properties];      // --property KEY=VALUE, as given
	int property_count;
	bool greet_only;   // --greet: greet until answered within wait_s, no checks
	bool replies_last; // --replies-last: the replies after the timed checks
};
enum class options_result { run, help, version, usage_error };
// Fills *options from argv; on a usage error *error says what is wrong.
options_result parse_check_options(int argc, char *const argv[], check_options *options, const char **error);
// Writes the first count blink commands as a list, "1,2,3".
void list_blink_commands(char *to, size_t size, int count);

// session.cpp
inline constexpr size_t max_events = 1024;
inline constexpr size_t max_wire = 16384;
// What the periods check saw of one timed period: times from the link's
// opening, in us; gaps 0 when no event came after the first.
struct timed_period {
	char command;
	int nominal_ms;
	long first_us, last_us; // the first and the last event timed
	int gaps;               // intervals between them
	int wanted;             // intervals the check asked for
	double mean_ms, min_ms, max_ms;
	bool within;   // all the intervals came, and the mean is within tolerance
	bool answered; // the command was answered 'a'
	int reply;     // what came for the command (0 to 255), or -1 for nothing
};
// Why a byte from the board was outside the protocol.
enum class outside_rule : unsigned char {
	none,
	unasked,        // nothing was owed, and no reply had just come
	reply_too_many, // right after a command's reply, with nothing more owed
	after_give_up,  // a reply that came after its check had given up on it
	unasked_info,   // 'i', which no board sends unasked
	after_bye,      // after the farewell's answer and its one event
};
// Bytes from the board outside the protocol during one check: how many, and
// the first of them.
struct outside_bytes {
	int count;
	unsigned char first;
	long first_us;    // from the link's opening
	int blink_period; // what the board was to do then, in ms; 0 for idle
	outside_rule rule;
};
// What a byte on the line was, decided once, as it came. The checks, the
// console table and every report read this; nothing else sorts the bytes.
enum class wire_kind : unsigned char {
	command,       // sent to the board
	reply,         // the reply owed to a command (wire_byte::answers)
	event,         // an LED event
	start,         // the board's start: before its first answer to the greeting
	late_greeting, // the answer to a greeting sent before the one answered
	outside,       // outside the protocol, for wire_byte::rule
};
// One byte on the line, with its time from the link's opening.
struct wire_byte {
	long us;
	char byte;
	wire_kind kind;
	outside_rule rule; // for an outside byte
	signed char check; // the row of the check during which it came, or -1 before the checks
	int answers;       // for a reply: the place in the log of its command, or -1
};
// The record's counts, by kind.
struct wire_counts {
	int commands, replies, events, start, late_greetings, outside;
};
// Replies owed at once, at most: the burst's and a few more.
inline constexpr int max_owed = 32;
struct board_link {
	link_line line; // the kind chosen from the paths, before the connect
	int fd_in;
	int fd_out;
	int events; // LED events seen so far
	long event_us[max_events];
	char first_event; // 0 until the first event
	char last_event;
	int alternation_errors; // an event equal to the one before
	int first_error_at;     // the event number of the first such error, or -1
	long log_full_us;       // monotonic_us() of the first event the log had no room for, or 0
	int unanswered;         // commands in a row that got no answer
	int missing;            // commands that got no answer, in all
	int events_at_reply;    // LED events seen when the last exchange's reply came
	bool gone;              // two of them, or the line hung up: the board has gone
	bool flooding;          // it sent more events than any period allows
	bool opening;           // before the checks: the greeting
	bool greeted;           // the board has answered a greeting: its start is over
	int late_greetings;     // greetings sent before the one answered, whose answers may still come
	int check;              // the row of the check running, or -1
	// The commands owed a reply, oldest first, as their places in the log (-1
	// for one the full log did not keep).
	int owed_at[max_owed];
	int owed_first;        // where the oldest is in owed_at
	int owed;              // replies owed: commands sent, neither answered nor given up on
	int given_up;          // replies given up on that may still come
	long last_reply_us;    // monotonic_us() of the last reply, or 0
	int sent;              // commands sent so far
	int blink_period;      // the period the last command set, 0 after a stop
	bool bye_answered;     // 'b' was answered: one more event may come, then nothing
	int events_after_bye;  //
	outside_bytes outside; // since the check began
	long opened_us;        // monotonic_us() when the link was opened: time 0 of the log
	char fault[256];       // the link's fault, when it failed: the run then ends in an error
	size_t logged;         // bytes in wire; later ones are not logged
	wire_counts counts;    // of every byte, logged or not
	wire_byte wire[max_wire];
	int periods_timed; // in periods, in the order they were timed
	timed_period periods[blink_period_count];
};
// Ends the session at the next wait: every read and wait returns at once,
// nothing more is sent. Async-signal-safe: for the handler of an ending
// signal.
void stop_session(int sig);
// The signal that stopped the session, or 0.
int session_stopped();
// Its name, as the reports give it: "INT", "TERM", "HUP", "QUIT".
const char *signal_name(int sig);
// Says on standard error what the session waits for on a terminal or a
// network link (describe_wait), and that Ctrl-C ends it.
void say_wait(const link_line *line, bool connected);
// Opens link->line as a host does (the reply path first, locked, what it
// holds discarded), then the command path, waiting up to wait_s for its
// reader or a connection. Returns none, or what failed, with *error the
// errno of a failed open.
link_failure connect_board(board_link *link, const check_options *options, int *error);
void close_link(board_link *link);
// Whether the board's end of the line has hung up (a FIFO whose writer has
// closed it, a terminal whose other side is gone, a connection closed).
bool link_hung_up(board_link *link);
// Sends c, a command that the board owes one reply. What the board sent
// before it is read first: a byte that was waiting before a command was sent
// is never its reply.
void send_byte(board_link *link, char c);
// Reads the next byte within timeout_ms into *c, records it and says what it
// was (no byte: false). Events are logged, replies paid off, bytes outside
// the protocol counted in link->outside.
struct read_byte {
	bool got;
	wire_kind kind;
};
read_byte next_byte(board_link *link, int timeout_ms, char *c);
// Reads until a reply the board owed: returns 1 and it, whatever its value, or 0.
int next_reply(board_link *link, int timeout_ms, char *reply);
// The replies still owed are waited for no more: one that comes later is
// outside the protocol.
void give_up_replies(board_link *link);
// The opening is over: from here on every byte is an event, an owed reply,
// or outside the protocol.
void end_opening(board_link *link);
// From here on the bytes are check row's (0 to check_count - 1).
void begin_check(board_link *link, int row);
// Bytes of the board's start, the first max_bytes of them quoted into to as
// text ("Boot v1.2\r\n"), non-printing bytes escaped; returns how many there were.
int describe_start(const board_link *link, char *to, size_t size);
// What an outside byte broke, in words: "a reply too many".
const char *outside_rule_text(outside_rule rule);
// Reads for ms, logging events and counting what is outside the protocol.
void drain(board_link *link, int ms);
// Reads until nothing is owed and the line has been quiet for quiet_ms, or
// for max_ms at most.
void drain_until_quiet(board_link *link, int max_ms, int quiet_ms);

// checks.cpp
struct check_row {
	const char *name;
	bool pass;
	const char *skipped;   // why the check was not run, or nullptr when it was
	const char *error;     // the link's fault during the check, or nullptr: then no verdict
	double seconds;        // how long the check took
	long start_us, end_us; // from the link's opening; 0 for a check not run
	long finding_us;       // from the link's opening: the byte or the gap that failed it, or -1
	char measured[768];    // room for the periods text when all five fail
	char expected[128];
};
inline constexpr int check_count = 8;
// The name of check i (0 to check_count - 1), whether or not it was run.
const char *check_name(int i);

// timing.cpp
// How many intervals between events the periods check times at period ms,
// and how long that takes, in whole seconds.
int intervals_for(int period);
int period_seconds(int period);
// Whether a period's mean is within tolerance_pct of its nominal value.
bool period_within(double mean_ms, int nominal_ms, double tolerance_pct);
// The least time the timed phases of a session with these options take, in
// ms: each period's intervals with its phase, an idle of the slowest period,
// the change and the stops; the round trips to the board come on top.
int timed_phases_ms(const check_options *options);
// The periods row's measured text, from what each period saw.
// Each with its mean and the limits it was held to, at a precision at
// which the verdict follows from the figures.
void describe_periods(char *to, size_t size, const timed_period *periods, int count, double tolerance_pct);

// run.cpp
// What the checks share in one run: the link, the options, the reply
// latencies that the first check gathers for a later one, and the progress.
// Its holder keeps it as long as the rows, whose texts may point into it.
struct check_session {
	board_link *link;
	const check_options *options;
	std::array<long, 256> latency_us;
	std::array<long, 256> latency_at_us; // when each reply came, from the link's opening
	int latency_samples;
	int steps;        // progress lines this run prints
	int steps_done;   // printed so far
	char not_run[64]; // the rows' text after a signal: "not run: ended by signal TERM"
};
// Runs every check in its order over session->link, printing progress on
// standard error; a row that is not run (the farewell without --farewell)
// keeps pass true and says why in skipped. Once the board has gone, the
// checks that need it fail. A network link that fails puts its fault
// (link->fault) on the check it failed in, and the checks after it are not
// run. Returns false when it failed before the first check: the rows are
// then not filled.
bool run_checks(check_session *session, check_row rows[check_count]);
// The rows as the console's table, and the counts under it.
void print_report(const check_row rows[check_count]);

// report.cpp
// What every report is written from: the options, the link with its log,
// and the rows; rows nullptr when the board could not be reached, with
// reason and how long the attempt took.
struct session_report {
	const check_options *options;
	const board_link *link;
	const check_row *rows;
	const char *reason;
	double connect_seconds;
	long started;   // time(nullptr) at the start
	long length_us; // the session's length, from the link's opening
};
// A kind of report: its option, what the help says of it, and its writer.
struct report_kind {
	const char *option;
	const char *help;
	void (*write)(FILE *, const session_report *);
};
extern const report_kind report_kinds[report_kind_count];
// Writes text with the XML and HTML special characters escaped; bytes that
// are not valid UTF-8, and control bytes but tab and newline, as U+FFFD, so
// that the file stays well-formed whatever the paths and the board's bytes
// hold.
void write_markup_text(FILE *to, const char *text);
// The rows every report shows: report->rows, or, when the board could not
// be reached, each check by its name, the first in error with the reason
// and the others not run, filled into unreached.
const check_row *session_rows(const session_report *report, check_row unreached[check_count]);
// The board's start in words into to: "9 bytes before its first answer,
// \"Boot v1.2\"", or "none"; returns how many bytes there were.
int describe_start_bytes(const board_link *link, char *to, size_t size);
// Writes a JUnit XML report: one testsuite named for the board, with its
// timestamp and hostname, the paths, the version and each --property as
// properties; one testcase per check, in every report (a failure with the
// measured and the expected text, an error with the link's fault, skipped
// for a check not run), each with a system-out: the measured and expected
// texts of a check that ran, the board's start with the first, and an
// [[ATTACHMENT|PATH]] line for the page and the dump when they are written.
void write_junit(FILE *to, const session_report *report);
// Writes the link's log as a VCD (IEEE 1364 18), timescale 100 ns, bytes
// of one microsecond spaced two steps apart: led,
// command[7:0] and command_strobe, reply[7:0] and reply_strobe (bytes as
// eight 1-bit wires), event_gap_us (a real, in us).
void write_vcd(FILE *to, const session_report *report);

// page.cpp
// Writes the session as one self-contained HTML page: the verdict and the
// failed checks' texts first, then the paths, the record's counts and the
// board's start; the checks' phases (a failed one on top, with a mark at its
// first finding), the LED, commands and the board's bytes along the time
// axis, the gaps between events against each period's band, and the tables.
void write_html(FILE *to, const session_report *report);

// summary.cpp
// Writes the verdicts in a few lines of text (summary.h says which), for
// ledlab, which gathers many boards' results.
void write_summary(FILE *to, const session_report *report);

// report_file.cpp
struct report_target {
	const char *path; // as given, or nullptr for no report
	bool in_place;    // written where it is: a device, a FIFO, or a folder we may not write
	bool exists;      // at the start, with dev and ino
	dev_t dev;
	ino_t ino;
	mode_t mode;             // of the file it replaces, or 0666 less the umask
	char resolved[PATH_MAX]; // the path with symbolic links resolved
	char folder[PATH_MAX];   // its folder, where the temporary file goes
};
// Fills *target for path (nullptr: no report) and checks that it can be
// written: the folder and the name for a new path, the path itself
// otherwise. Returns 0, or -1 with errno.
int prepare_report(report_target *target, const char *path);
// Whether two targets are the same file: by device and inode when both
// exist, else by resolved path.
bool same_report_file(const report_target *a, const report_target *b);
// Writes the report at path with write(to, report), the path looked at
// afresh (a symbolic link is followed to where it points now): in place for a
// device or a FIFO, else to a temporary file beside the target renamed over
// it once whole. Returns 0, or -1 with errno; a failure leaves no temporary
// file and the old report as it was.
int write_report(const char *path, void (*write)(FILE *, const session_report *),
                 const session_report *report);

#endif
