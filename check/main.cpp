// ledcheck: runs a scripted session against a board on two paths and
// reports, check by check, where it departs from the ledlink protocol.
#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ledcheck.h"
#include "startup.h"

static void print_usage()
{
	printf("usage: ledcheck [options] [reply-path [command-path]]\n"
	       "\n"
	       "Checks a board, simulated or real, against the ledlink protocol: it plays\n"
	       "ledctl's part, reading replies from reply-path (default /tmp/ledlink.out) and\n"
	       "writing commands to command-path (default /tmp/ledlink.in); a serial device\n"
	       "may be given as both. The board must be running and idle.\n"
	       "\n"
	       "  --tolerance PCT  allowed deviation of the blink periods (default 5)\n"
	       "  --periods LIST   which periods to time, of 1,2,3,4,5 (default all; 5 takes 4 s)\n"
	       "  --farewell       end with 'b' and check the farewell (this ends the board)\n"
	       "  --wait SECONDS   how long to wait for the board to open its end (default 10)\n"
	       "  --junit FILE     also write a JUnit XML report, for CI\n"
	       "  --vcd FILE       also write the session as a Value Change Dump, for a waveform viewer\n"
	       "  -h, --help       this text      --version  the version\n"
	       "\n"
	       "Exit status: 0 when every check passed, 1 when one failed, 2 for a usage\n"
	       "error or a board that could not be reached.\n");
}

// Opens a report file for writing; nullptr without a path, or with a message
// when it cannot be written.
static FILE *open_report(const char *path)
{
	if (path == nullptr)
		return nullptr;
	FILE *to = fopen(path, "w");
	if (to == nullptr)
		fprintf(stderr, "ledcheck: cannot write %s: %s\n", path,
		        strerror(errno)); // NOLINT(concurrency-mt-unsafe): one thread
	return to;
}

// Writes a report with write and closes it; a failed write is said.
template <typename Write> static void close_report(FILE *to, Write write)
{
	if (to == nullptr)
		return;
	write(to);
	if (ferror(to) != 0 || fclose(to) != 0)
		fputs("ledcheck: a report file could not be written in full\n", stderr);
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

	// The report files are opened first, so that a path that cannot be
	// written is said before a session of twenty seconds.
	FILE *junit = open_report(options.junit_path);
	FILE *vcd = open_report(options.vcd_path);
	if ((options.junit_path != nullptr && junit == nullptr) ||
	    (options.vcd_path != nullptr && vcd == nullptr))
		return 2;

	// A board that goes away must fail a check, not end us.
	block_sigpipe();

	static board_link link;
	int open_error = 0;
	char reason[512] = "";
	const link_failure failure = open_link(&link, &options, &open_error);
	switch (failure) {
	case link_failure::none:
		break;
	case link_failure::reply_path:
	case link_failure::command_path: {
		const char *path =
		        failure == link_failure::reply_path ? options.reply_path : options.command_path;
		report_open_failure(path, open_error);
		snprintf(reason, sizeof reason, "Cannot open named pipe port %s: %s", path,
		         strerror(open_error)); // NOLINT(concurrency-mt-unsafe): one thread
		break;
	}
	case link_failure::busy:
		snprintf(reason, sizeof reason, "Named pipe port %s is in use: another host already reads it",
		         options.reply_path);
		fprintf(stderr, "%s\n", reason);
		break;
	case link_failure::no_board:
		snprintf(reason, sizeof reason, "no board answered on %s within %d s", options.command_path,
		         options.wait_s);
		fprintf(stderr, "ledcheck: %s\n", reason);
		break;
	}
	if (reason[0] != '\0') {
		// No session: the CI report says why, the dump holds no changes.
		close_report(junit, [&](FILE *to) { write_junit(to, &options, nullptr, reason); });
		close_report(vcd, [&](FILE *to) { write_vcd(to, &link); });
		return 2;
	}

	printf("ledcheck %s: board on %s (replies) and %s (commands)\n", LEDLINK_VERSION, options.reply_path,
	       options.command_path);
	fflush(stdout);
	check_row rows[check_count];
	run_checks(&link, &options, rows);
	print_report(rows);
	close_link(&link);
	close_report(junit, [&](FILE *to) { write_junit(to, &options, rows, nullptr); });
	close_report(vcd, [&](FILE *to) { write_vcd(to, &link); });

	const bool all_passed =
	        std::all_of(std::begin(rows), std::end(rows), [](const check_row &row) { return row.pass; });
	return all_passed ? 0 : 1;
}
