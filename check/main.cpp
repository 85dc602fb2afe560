// ledcheck: runs a scripted session against a board on two paths and
// reports, check by check, where it departs from the ledlink protocol.
#include <algorithm>
#include <csignal>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "checks.h"
#include "ledcheck.h"
#include "line_mode.h"
#include "open_advice.h"
#include "startup.h"
#include "uucp_lock.h"

static void print_usage()
{
	char periods[2 * blink_period_count + 1];
	list_blink_commands(periods, sizeof periods, blink_period_count);
	printf("usage: ledcheck [options] [reply-path [command-path]]\n"
	       "\n"
	       "Checks a board, simulated or real, against the ledlink protocol: it plays\n"
	       "ledctl's part, reading replies from reply-path (default /tmp/ledlink.out) and\n"
	       "writing commands to command-path (default /tmp/ledlink.in); a serial device\n"
	       "may be given as both, or a network serial server as tcp:HOST:PORT or\n"
	       "rfc2217://HOST:PORT. The board must be running and idle.\n"
	       "\n"
	       "  --tolerance PCT  allowed deviation of the blink periods, in per cent (default 5;\n"
	       "                   decimals too: 2.5)\n"
	       "  --periods LIST   which periods to time, of %s (default all; %c takes %d s)\n"
	       "  --farewell       end with 'b' and check the farewell (this ends the board)\n"
	       "  --replies-last   check the replies after the timed checks, not first (the\n"
	       "                   report's order stays; ledlab gives it to every other board)\n"
	       "  --wait SECONDS   how long to wait for the board to open its end (default 10)\n"
	       "  --greet          only greet the board until it answers, within --wait: no\n"
	       "                   checks, no reports; status 0 when it answered, else 2\n"
	       "  --speed BAUD     the serial line's speed, or the one asked of an rfc2217://\n"
	       "                   server (default %ld; not for named pipes or tcp:)\n"
	       "  --name NAME      the board's name in the reports (default ledcheck)\n"
	       "  --property KEY=VALUE  a property of the JUnit report, such as the firmware's\n"
	       "                   name or hash (may be given more than once)\n",
	       periods, cmd_blink_last, period_seconds(blink_periods[blink_period_count - 1]),
	       default_line_speed);
	for (const report_kind &kind : report_kinds)
		printf("  %s FILE%*s %s\n", kind.option, static_cast<int>(10 - strlen(kind.option)), "",
		       kind.help);
	printf("  -h, --help       this text      --version  the version\n"
	       "\n"
	       "Exit status: 0 when every check passed, 1 when one failed, 2 for a usage\n"
	       "error, a board that could not be reached or a report that could not be written.\n");
}

// Why a report could not be written. A FIFO is opened without waiting for
// its reader: ENXIO says that nobody reads it.
static const char *report_error_text(int error)
{
	if (error == ENXIO)
		return "nobody reads it (a FIFO is written only while a reader has it open)";
	return strerror(error); // NOLINT(concurrency-mt-unsafe): one thread
}

// Writes the reports that were asked for; false, with a message naming the
// file, when one could not be written in full. One that fails does not keep
// the others from being written.
static bool write_reports(const session_report *report)
{
	bool written = true;
	for (int kind = 0; kind < report_kind_count; kind++) {
		const char *path = report->options->report_paths[kind];
		if (write_report(path, report_kinds[kind].write, report) != 0) {
			fprintf(stderr, "ledcheck: cannot write %s: %s\n", path, report_error_text(errno));
			written = false;
		}
	}
	return written;
}

// Checks the report files at the start, so that a path that cannot be
// written is said before a session of twenty seconds; they are written only
// at the end, so that an interrupted run leaves the last ones. Returns false
// after the message.
static bool prepare_reports(const check_options *options)
{
	report_target targets[report_kind_count];
	for (int kind = 0; kind < report_kind_count; kind++) {
		if (prepare_report(&targets[kind], options->report_paths[kind]) != 0) {
			fprintf(stderr, "ledcheck: cannot write %s: %s\n", options->report_paths[kind],
			        strerror(errno)); // NOLINT(concurrency-mt-unsafe): one thread
			return false;
		}
	}
	for (int a = 0; a < report_kind_count; a++)
		for (int b = a + 1; b < report_kind_count; b++)
			if (same_report_file(&targets[a], &targets[b])) {
				fprintf(stderr,
				        "ledcheck: %s and %s name the same file, %s\ntry 'ledcheck --help'\n",
				        report_kinds[a].option, report_kinds[b].option,
				        options->report_paths[b]);
				return false;
			}
	return true;
}

// INT, TERM or HUP (a CI job's time-out, a user's Ctrl-C) end the check
// that runs; the reports are then written with the checks so far, and we end
// by the signal. A second one while they are written ends us at once, the
// line put back; so does QUIT.
static void on_ending_signal(int sig)
{
	if (session_stopped() != 0 || sig == SIGQUIT) {
		restore_line_modes();
		end_by_signal(sig);
	}
	stop_session(sig);
}

static void catch_ending_signals()
{
	static constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
	catch_signals(on_ending_signal, signals, static_cast<int>(std::size(signals)), 0);
}

// Ends us by the signal that stopped the session, if one did.
static void end_if_stopped()
{
	if (const int sig = session_stopped(); sig != 0) {
		restore_line_modes();
		end_by_signal(sig);
	}
}

// Opens the link to the board. Returns true, or false with the reason in
// reason (for the CI report) and said on standard error.
static bool connect(board_link *link, const check_options *options, char *reason, size_t size)
{
	if (refuse_gone_emulator_link(options->reply_path, reason, size) ||
	    (strcmp(options->command_path, options->reply_path) != 0 &&
	     refuse_gone_emulator_link(options->command_path, reason, size)))
		return false;
	int open_error = 0;
	const link_failure failure = connect_board(link, options, &open_error);
	switch (failure) {
	case link_failure::none:
		return true;
	case link_failure::read_path:
	case link_failure::write_path: {
		const char *path =
		        failure == link_failure::read_path ? options->reply_path : options->command_path;
		describe_open_failure(path, open_error, reason, size);
		report_open_failure(path, open_error);
		return false;
	}
	case link_failure::busy:
		snprintf(reason, size, "%s %s is in use: another host already reads it",
		         line_kind(&link->line, true), options->reply_path);
		fprintf(stderr, "%s\n", reason);
		return false;
	case link_failure::locked:
		fprintf(stderr, "%s\n", describe_uucp_lock(&link->line, reason, size));
		return false;
	case link_failure::no_reader:
		snprintf(reason, size, "no board answered on %s within %d s", options->command_path,
		         options->wait_s);
		fprintf(stderr, "ledcheck: %s\n", reason);
		return false;
	case link_failure::no_host:
		snprintf(reason, size, "%s: no such host", options->reply_path);
		fprintf(stderr, "ledcheck: %s\n", reason);
		return false;
	case link_failure::refused:
		snprintf(reason, size, "cannot connect to %s: %s", options->reply_path,
		         strerror(open_error)); // NOLINT(concurrency-mt-unsafe): one thread
		fprintf(stderr, "ledcheck: %s\n", reason);
		return false;
	case link_failure::lookup:
		snprintf(reason, size, "cannot connect to %s: %s", options->reply_path,
		         lookup_failure_text(open_error));
		fprintf(stderr, "ledcheck: %s\n", reason);
		return false;
	case link_failure::closed:
		snprintf(reason, size, "cannot connect to %s: %s", options->reply_path,
		         link_end_reason(&link->line));
		fprintf(stderr, "ledcheck: %s\n", reason);
		return false;
	case link_failure::in_use:
		snprintf(reason, size, "%s is in use: the server said \"Port already in use\"",
		         options->reply_path);
		fprintf(stderr, "ledcheck: %s\n", reason);
		return false;
	case link_failure::ended:
		snprintf(reason, size, "cannot connect to %s: ended by signal %s", options->reply_path,
		         signal_name(session_stopped()));
		fprintf(stderr, "ledcheck: %s\n", reason);
		return false;
	case link_failure::speed:
		fprintf(stderr, "ledcheck: %s\n",
		        describe_speed_failure(&link->line, open_error, reason, size));
		return false;
	}
	return false;
}

// The options and the paths, reply path first as ledctl takes them. Returns
// -1 to go on, or the status to end with after help, the version, or the
// usage error said.
static int take_options(int argc, char *argv[], check_options *options)
{
	const char *error = "";
	switch (parse_check_options(argc, argv, options, &error)) {
	case options_result::help:
		print_usage();
		return 0;
	case options_result::version:
		printf("ledcheck %s\n", LEDLINK_VERSION);
		return 0;
	case options_result::usage_error:
		fprintf(stderr, "ledcheck: %s\ntry 'ledcheck --help'\n", error);
		return 2;
	case options_result::run:
		break;
	}
	return -1;
}

// What kind of line the paths name, once, and its speed: set on a terminal
// line, asked of an rfc2217:// server. False after the usage error said.
static bool choose_line(const check_options *options, board_link *link)
{
	char text[512];
	if (const paths_error wrong =
	            choose_link(options->reply_path, options->command_path, true, &link->line);
	    wrong != paths_error::none) {
		describe_paths_error(wrong, &link->line, text, sizeof text);
		fprintf(stderr, "ledcheck: %s\ntry 'ledcheck --help'\n", text);
		return false;
	}
	if (options->speed != 0) {
		if (!speed_allowed(&link->line, options->speed, text, sizeof text)) {
			fprintf(stderr, "ledcheck: %s\ntry 'ledcheck --help'\n", text);
			return false;
		}
		link->line.speed = options->speed;
	}
	return true;
}

// How a session ended: not reached (rows nullptr, reason why), or reached,
// with its rows when the checks ran (nullptr when the link failed before the
// first: its fault is the reason).
struct session_end {
	bool reached;
	const check_row *rows;
	const char *reason;
};

// Ends the session however it ended, a signal, a failure or the checks' end:
// the line put back and closed, the reports written, and, after a signal,
// ends us by it. Returns the exit status.
static int end_session(session_report *report, board_link *link, long connect_start, const session_end &end)
{
	if (end.rows != nullptr)
		print_report(end.rows);
	if (end.reached) {
		restore_line_modes();
		fflush(stdout); // the table shows while a report FIFO waits for its reader
		report->length_us = monotonic_us() - link->opened_us;
		close_link(link);
		release_uucp_locks();
	}
	report->rows = end.rows;
	if (end.rows == nullptr) {
		report->reason = end.reason;
		report->connect_seconds = static_cast<double>(monotonic_us() - connect_start) / 1e6;
	}
	if (!end.reached)
		report->length_us = monotonic_us() - connect_start;
	const bool written = write_reports(report);
	end_if_stopped();
	if (end.rows == nullptr || !written || link->fault[0] != '\0')
		return 2;
	const bool all_passed =
	        std::all_of(end.rows, end.rows + check_count, [](const check_row &row) { return row.pass; });
	return all_passed ? 0 : 1;
}

// --greet: the greeting alone, for a launcher that waits out a board's start
// before its host opens the line. Returns 0 when the board answered, else 2.
static int greet_only(board_link *link, const check_options *options)
{
	const bool answered = greet(link, options);
	restore_line_modes();
	close_link(link);
	release_uucp_locks();
	end_if_stopped();
	if (!answered)
		fprintf(stderr, "ledcheck: no board answered 'h' on %s within %d s\n", options->reply_path,
		        options->wait_s);
	return answered ? 0 : 2;
}

int main(int argc, char *argv[])
{
	open_standard_streams();

	// The options, the line they name, and the reports, checked before the session.
	check_options options{};
	if (const int status = take_options(argc, argv, &options); status >= 0)
		return status;
	board_link link{};
	if (!choose_line(&options, &link) || (!options.greet_only && !prepare_reports(&options)))
		return 2;

	// A terminal line is set raw and locked as it is opened: it is put back,
	// and its locks removed, at the end or on a signal that ends us.
	if (kind_of(&link.line).terminal)
		restore_line_modes_on_signals();
	catch_ending_signals();

	// The board; without one, the reports say why and the dump holds no changes.
	session_report report{&options, &link, nullptr, "", 0, time(nullptr), 0};
	const long connect_start = monotonic_us();
	char reason[512] = "";
	if (!connect(&link, &options, reason, sizeof reason))
		return end_session(&report, &link, connect_start, {false, nullptr, reason});

	if (options.greet_only)
		return greet_only(&link, &options);

	// The checks, their table, and the reports; a link that failed before
	// the first check is as a board that was not reached.
	printf("ledcheck %s: board on %s (replies) and %s (commands)\n", LEDLINK_VERSION, options.reply_path,
	       options.command_path);
	fflush(stdout);
	check_session session{&link, &options, {}, {}, 0, 0, 0, ""};
	check_row rows[check_count];
	const bool checked = run_checks(&session, rows);
	return end_session(&report, &link, connect_start, {true, checked ? rows : nullptr, link.fault});
}
