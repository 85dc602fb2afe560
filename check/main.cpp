// ledcheck: runs a scripted session against a board on two paths and
// reports, check by check, where it departs from the ledlink protocol.
#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "ledcheck.h"
#include "line_mode.h"
#include "startup.h"

static void print_usage()
{
	char periods[2 * blink_period_count + 1];
	list_blink_commands(periods, sizeof periods, blink_period_count);
	printf("usage: ledcheck [options] [reply-path [command-path]]\n"
	       "\n"
	       "Checks a board, simulated or real, against the ledlink protocol: it plays\n"
	       "ledctl's part, reading replies from reply-path (default /tmp/ledlink.out) and\n"
	       "writing commands to command-path (default /tmp/ledlink.in); a serial device\n"
	       "may be given as both. The board must be running and idle.\n"
	       "\n"
	       "  --tolerance PCT  allowed deviation of the blink periods (default 5)\n"
	       "  --periods LIST   which periods to time, of %s (default all; %c takes %d s)\n"
	       "  --farewell       end with 'b' and check the farewell (this ends the board)\n"
	       "  --wait SECONDS   how long to wait for the board to open its end (default 10)\n"
	       "  --junit FILE     also write a JUnit XML report, for CI\n"
	       "  --vcd FILE       also write the session as a Value Change Dump, for a waveform viewer\n"
	       "  -h, --help       this text      --version  the version\n"
	       "\n"
	       "Exit status: 0 when every check passed, 1 when one failed, 2 for a usage\n"
	       "error, a board that could not be reached or a report that could not be written.\n",
	       periods, cmd_blink_last, period_seconds(blink_periods[blink_period_count - 1]));
}

// What the JUnit writer needs beside the stream.
struct junit_context {
	const check_options *options;
	const check_row *rows; // nullptr: no session, for reason
	const char *reason;
	double seconds; // how long the attempt to connect took
};

static void junit_writer(FILE *to, const void *context)
{
	const auto *c = static_cast<const junit_context *>(context);
	write_junit(to, c->options, c->rows, c->reason, c->seconds);
}

static void vcd_writer(FILE *to, const void *context)
{
	write_vcd(to, static_cast<const board_link *>(context));
}

// Writes the reports that were asked for; false, with a message naming the
// file, when one could not be written in full.
static bool write_reports(const report_target reports[2], const junit_context *junit, const board_link *link)
{
	bool written = true;
	for (int i = 0; i < 2; i++) {
		const int result = i == 0 ? write_report(&reports[i], junit_writer, junit)
		                          : write_report(&reports[i], vcd_writer, link);
		if (result != 0) {
			fprintf(stderr, "ledcheck: cannot write %s: %s\n", reports[i].path,
			        strerror(errno)); // NOLINT(concurrency-mt-unsafe): one thread
			written = false;
		}
	}
	return written;
}

// Checks the report files at the start, so that a path that cannot be
// written is said before a session of twenty seconds; they are written only
// at the end, so that an interrupted run leaves the last ones. Returns false
// after the message.
static bool prepare_reports(const check_options *options, report_target reports[2])
{
	const char *report_paths[2] = {options->junit_path, options->vcd_path};
	for (int i = 0; i < 2; i++) {
		if (prepare_report(&reports[i], report_paths[i]) != 0) {
			fprintf(stderr, "ledcheck: cannot write %s: %s\n", report_paths[i],
			        strerror(errno)); // NOLINT(concurrency-mt-unsafe): one thread
			return false;
		}
	}
	if (same_report_file(&reports[0], &reports[1])) {
		fprintf(stderr, "ledcheck: --junit and --vcd name the same file, %s\ntry 'ledcheck --help'\n",
		        options->vcd_path);
		return false;
	}
	return true;
}

// Opens the link to the board. Returns true, or false with the reason in
// reason (for the CI report) and said on standard error.
static bool connect(board_link *link, const check_options *options, char *reason, size_t size)
{
	int open_error = 0;
	const link_failure failure = connect_board(link, options, &open_error);
	switch (failure) {
	case link_failure::none:
		return true;
	case link_failure::read_path:
	case link_failure::write_path: {
		const char *path =
		        failure == link_failure::read_path ? options->reply_path : options->command_path;
		snprintf(reason, size, "Cannot open %s %s: %s", line_kind(path, false), path,
		         strerror(open_error)); // NOLINT(concurrency-mt-unsafe): one thread
		fprintf(stderr, "Cannot open %s %s\n%s\n", line_kind(path, false), path,
		        strerror(open_error)); // NOLINT(concurrency-mt-unsafe): one thread
		return false;
	}
	case link_failure::busy:
		snprintf(reason, size, "%s %s is in use: another host already reads it",
		         line_kind(options->reply_path, true), options->reply_path);
		fprintf(stderr, "%s\n", reason);
		return false;
	case link_failure::no_reader:
		snprintf(reason, size, "no board answered on %s within %d s", options->command_path,
		         options->wait_s);
		fprintf(stderr, "ledcheck: %s\n", reason);
		return false;
	}
	return false;
}

int main(int argc, char *argv[])
{
	open_standard_streams();

	// Take the options and the paths: reply path first, as ledctl does.
	check_options options{};
	const char *error = "";
	switch (parse_check_options(argc, argv, &options, &error)) {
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

	static report_target reports[2];
	if (!prepare_reports(&options, reports))
		return 2;

	// The board; without one, the CI report says why and the dump holds no changes.
	static board_link link;
	const long connect_start = monotonic_us();
	char reason[512] = "";
	if (!connect(&link, &options, reason, sizeof reason)) {
		const junit_context junit{&options, nullptr, reason,
		                          static_cast<double>(monotonic_us() - connect_start) / 1e6};
		write_reports(reports, &junit, &link);
		return 2;
	}

	// A terminal line was set raw as it was opened: it is put back at the
	// end, or on a signal that ends us.
	if (isatty(link.fd_in) != 0 || isatty(link.fd_out) != 0)
		restore_line_modes_on_signals();

	// The checks, their table, and the reports.
	printf("ledcheck %s: board on %s (replies) and %s (commands)\n", LEDLINK_VERSION, options.reply_path,
	       options.command_path);
	fflush(stdout);
	check_row rows[check_count];
	run_checks(&link, &options, rows);
	print_report(rows);
	restore_line_modes();
	close_link(&link);
	const junit_context junit{&options, rows, nullptr, 0};
	if (!write_reports(reports, &junit, &link))
		return 2;

	const bool all_passed =
	        std::all_of(std::begin(rows), std::end(rows), [](const check_row &row) { return row.pass; });
	return all_passed ? 0 : 1;
}
