// ledcheck against ledsim, and against faulty boards made here from the
// simulator's own decisions with one fault each.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.h"
#include "harness.h"
#include "ledcheck.h"
#include "ledsim.h"
#include "require.h"
#include "scripted_board.h"
#include "servers.h"
#include "vyx_io_nonblock.h"

namespace {

// Whether the report shows check `name` with `result`.
bool reports(const std::string &out, const std::string &name, const std::string &result)
{
	return std::regex_search(out, std::regex("\\n *[0-9]+  " + name + " +" + result + " "));
}

TEST(ledcheck, passes_ledsim_over_fifos)
{
	fifo_dir pipes;
	process sim, check;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes));
	ASSERT_TRUE(check.start(LEDCHECK_PATH, with_ledsim_slack({"--farewell", pipes.reply, pipes.command}),
	                        stdio_mode::pipes));
	EXPECT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
	EXPECT_EQ(count_of(check.out, " PASS "), 8) << check.out;
	EXPECT_NE(check.out.find("the first seen was 'o'"), std::string::npos) << check.out;
	// The steps counted one by one, every check that runs, the farewell the last of eight.
	EXPECT_NE(check.err.find("[3/8] periods, about"), std::string::npos) << check.err;
	EXPECT_NE(check.err.find("[8/8] farewell"), std::string::npos) << check.err;
	EXPECT_EQ(sim.wait_exit(2000), 0) << "the farewell did not end the board";
}

TEST(ledcheck, passes_ledsim_over_a_serial_line)
{
	null_modem line;
	ASSERT_TRUE(line.open_line());
	line.set_raw(0);
	line.set_raw(1);
	process sim, check;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {line.name[0], line.name[0]}, stdio_mode::pipes));
	ASSERT_TRUE(check.start(LEDCHECK_PATH,
	                        with_ledsim_slack({"--periods", "1,2,3,4", line.name[1], line.name[1]}),
	                        stdio_mode::pipes));
	EXPECT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
	EXPECT_EQ(count_of(check.out, " PASS "), 7) << check.out;
	// The farewell not asked for is shown, as skipped, and counted so.
	EXPECT_TRUE(reports(check.out, "farewell", "SKIP")) << check.out;
	EXPECT_NE(check.out.find("7 checks passed, 0 failed, 1 skipped\n"), std::string::npos) << check.out;
	EXPECT_NE(check.err.find("[1/7] replies to 255 byte values"), std::string::npos) << check.err;
}

// A second reader on the line (a cat left running) takes replies meant for
// ledcheck: the verdict is then the link's, naming that program, status 2,
// and never a board's failure.
TEST(ledcheck, replies_taken_by_another_reader_are_the_links_fault)
{
	null_modem line;
	ASSERT_TRUE(line.open_line());
	line.set_raw(0);
	line.set_raw(1);
	process sim, other, check;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {line.name[0], line.name[0]}, stdio_mode::pipes));
	ASSERT_TRUE(other.start("cat", {line.name[1]}, stdio_mode::pipes));
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--periods", "1", line.name[1], line.name[1]},
	                        stdio_mode::pipes));
	EXPECT_EQ(check.wait_exit(60000), 2) << check.out << check.err;
	EXPECT_TRUE(std::regex_search(check.err,
	                              std::regex("another program \\([0-9]+ [^)]+\\) has the line open")))
	        << check.err;
	EXPECT_EQ(check.out.find(" FAIL "), std::string::npos)
	        << "a board failed for another reader: " << check.out;
	EXPECT_TRUE(std::regex_search(check.out, std::regex("replies +ERROR +another program"))) << check.out;
}

// Runs ledcheck, timing periods 1 and 2, against a harness board with the
// given fault; returns its exit status and its report in *report. The board
// is on pipes when given (their paths may be changed), else on its own.
int check_board(const fault &f, std::string *report, const std::vector<std::string> &extra = {},
                const fifo_dir *on = nullptr)
{
	const fifo_dir own;
	const fifo_dir &pipes = on != nullptr ? *on : own;
	std::atomic<bool> stop{false};
	std::thread board([&] { run_faulty_board(pipes, f, stop); });
	process check;
	std::vector<std::string> args = {"--periods", "1,2"};
	args.insert(args.end(), extra.begin(), extra.end());
	args.push_back(pipes.reply);
	args.push_back(pipes.command);
	const bool started = check.start(LEDCHECK_PATH, args, stdio_mode::pipes);
	const int status = started ? check.wait_exit(60000) : -1;
	stop = true;
	board.join();
	*report = check.out + check.err;
	return status;
}

class faulty_board : public testing::TestWithParam<fault> {};

// Boards that send what the protocol does not have, beside what it has: no
// such board passes, and the failing row names what came.
class hostile_board : public testing::TestWithParam<fault> {};

TEST_P(hostile_board, fails_naming_what_came)
{
	std::string report;
	EXPECT_EQ(check_board(GetParam(), &report), 1) << report;
	EXPECT_TRUE(reports(report, GetParam().failing_check, "FAIL")) << report;
	const std::string row = GetParam().failing_check;
	const size_t at = report.find("  " + row + " ");
	ASSERT_NE(at, std::string::npos) << report;
	const std::string text = report.substr(at, report.find('\n', at) - at);
	EXPECT_NE(text.find(GetParam().names), std::string::npos)
	        << "the row does not say what came: " << text;
	EXPECT_EQ(text.find("answered nothing"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(stray_bytes, hostile_board,
                         testing::Values(fault{.name = "zero_while_blinking",
                                               .failing_check = "periods",
                                               .stray_ms = 500,
                                               .stray = '\0',
                                               .stray_while_blinking = true,
                                               .names = "bytes outside the protocol (first 0x00 at "},
                                         fault{.name = "a_while_blinking",
                                               .failing_check = "periods",
                                               .stray_ms = 500,
                                               .stray = 'a',
                                               .stray_while_blinking = true,
                                               .names = "outside the protocol (first 'a' at "},
                                         fault{.name = "Z_while_idle",
                                               .failing_check = "idle is quiet",
                                               .stray_ms = 700,
                                               .stray = 0x5a,
                                               .names = "outside the protocol (first 'Z' at "},
                                         fault{.name = "i_while_idle",
                                               .failing_check = "idle is quiet",
                                               .stray_ms = 700,
                                               .stray = 'i',
                                               .names = "outside the protocol (first 'i' at "},
                                         fault{.name = "e_answered_twice",
                                               .failing_check = "idle is quiet",
                                               .twice = 'e',
                                               .names = "1 byte outside the protocol (first 'a' at "},
                                         fault{.name = "every_reply_0x00",
                                               .failing_check = "replies",
                                               .zero_replies = true,
                                               .names = "first: 0x00 answered 0x00, not 'f'"},
                                         fault{
                                                 .name = "late_reply_to_3",
                                                 .failing_check = "change and stop",
                                                 .late = '3',
                                                 .names = "1 byte outside the protocol (first 'a' at ",
                                         }),
                         [](const auto &p) { return p.param.name; });

// What the session made of each byte decides the verdict: a reply too many
// is never the next command's reply, and a board's start is shown, never
// judged.
struct record_case {
	const char *name;
	fault board;
	int status;                    // ledcheck's
	const char *failing_check;     // or nullptr when every check passes
	std::vector<std::string> says; // each in the report
};

void PrintTo(const record_case &c, std::ostream *os)
{
	*os << c.name;
}

class session_record : public testing::TestWithParam<record_case> {};

TEST_P(session_record, decides_the_verdict)
{
	std::string report;
	EXPECT_EQ(check_board(GetParam().board, &report), GetParam().status) << report;
	if (GetParam().failing_check != nullptr) {
		EXPECT_TRUE(reports(report, GetParam().failing_check, "FAIL")) << report;
	}
	for (const std::string &text : GetParam().says)
		EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
}

INSTANTIATE_TEST_SUITE_P(
        recorded_sessions, session_record,
        testing::Values(
                record_case{"reply_too_many_then_none",
                            fault{.name = "A_twice_B_never",
                                  .failing_check = "replies",
                                  .twice = 'A',
                                  .silent = 'B'},
                            1,
                            "replies",
                            {"first: 'B' answered nothing, not 'f'",
                             "254 of 255 answered right, 0 wrong, 1 missing", "(first 'f' at ",
                             "a reply too many)"}},
                record_case{"start_banner_with_events",
                            fault{.name = "boot", .failing_check = "", .banner = "Boot v1.2\r\n"},
                            0,
                            nullptr,
                            {"the board's start: 11 bytes before its first answer, \"Boot v1.2\\r\\n\""}},
                record_case{"start_banner_without_events",
                            fault{.name = "build", .failing_check = "", .banner = "BUILD 17 READY"},
                            0,
                            nullptr,
                            {"the board's start: 14 bytes before its first answer, \"BUILD 17 READY\""}}),
        [](const auto &p) { return p.param.name; });

// A board behind a network server that boots for 150 ms after the connect
// and then prints a banner: the banner is its start, never an answer to a
// greeting, and the session goes on to pass.
TEST(ledcheck, a_network_board_that_boots_with_a_banner_passes)
{
	listener server;
	ASSERT_GE(server.fd, 0);
	const std::string link = "tcp:127.0.0.1:" + std::to_string(server.port);
	const fault booting{.name = "booting",
	                    .failing_check = "",
	                    .banner = "ledlink board v1.0 ready\r\n",
	                    .banner_after_ms = 150};
	std::atomic<bool> stop{false};
	std::thread board([&] {
		const int peer = server.accept_within(10000);
		if (peer < 0)
			return;
		run_board_on(peer, peer, booting, stop);
		close(peer);
	});
	process check;
	ASSERT_TRUE(
	        check.start(LEDCHECK_PATH, {"--periods", "1", "--wait", "3", link, link}, stdio_mode::pipes));
	const int status = check.wait_exit(60000);
	stop = true;
	board.join();
	EXPECT_EQ(status, 0) << check.out << check.err;
	EXPECT_NE(check.err.find("the board's start: 26 bytes before its first answer, \"ledlink board v1.0 "
	                         "ready\\r\\n\""),
	          std::string::npos)
	        << check.err;
}

TEST_P(faulty_board, fails_naming_the_check)
{
	std::string report;
	EXPECT_EQ(check_board(GetParam(), &report), 1) << report;
	EXPECT_TRUE(reports(report, GetParam().failing_check, "FAIL")) << report;
}

INSTANTIATE_TEST_SUITE_P(board_faults, faulty_board,
                         testing::Values(fault{"h_answered_a", "replies", true, false, false, false, 0},
                                         fault{"slow", "periods", false, true, false, false, 0},
                                         fault{"double_events", "alternation", false, false, true, false, 0},
                                         fault{"blinks_after_s", "change and stop", false, false, false, true,
                                               0},
                                         fault{"drops_replies", "replies", false, false, false, false, 40}),
                         [](const auto &p) { return p.param.name; });

// A board that floods events fills the log of event times: the check during
// which it filled fails and says so, the session goes on, and ledcheck ends
// as for any failing board, with both reports written.
TEST(ledcheck, a_board_that_floods_events_fails_and_the_reports_are_written)
{
	fifo_dir dir;
	const std::string junit = dir.path("flood.xml"), vcd = dir.path("flood.vcd");
	fault flood{"flood", "", false, false, false, false, 0};
	flood.flood = true;
	std::string report;
	EXPECT_EQ(check_board(flood, &report, {"--junit", junit, "--vcd", vcd}), 1) << report;
	EXPECT_TRUE(std::regex_search(report, std::regex("more than 1024 events in [0-9.]+ s"))) << report;
	// Named as flooding, never as idle or gone.
	EXPECT_TRUE(std::regex_search(report,
	                              std::regex("[0-9]+ events in [0-9.]+ s, more than its period allows")))
	        << report;
	EXPECT_EQ(report.find("it has gone"), std::string::npos) << report;
	EXPECT_TRUE(reports(report, "periods", "FAIL")) << report;
	EXPECT_GT(file_bytes(vcd).size(), 0U);
	if (on_path("xmllint")) {
		std::string out;
		EXPECT_EQ(run_command("xmllint --noout '" + junit + "'", &out), 0) << out;
		EXPECT_EQ(run_command("xmllint --xpath 'count(//failure)' '" + junit + "'", &out), 0) << out;
		EXPECT_EQ(out, std::to_string(count_of(report, " FAIL ")) + "\n") << report;
	}
}

// A board that stops answering halfway is named once as gone; the checks
// that need it fail and say so, in the table and in the JUnit file.
TEST(ledcheck, a_board_that_goes_quiet_is_named_as_gone)
{
	fifo_dir dir;
	const std::string junit = dir.path("gone.xml");
	fault quiet{"goes_quiet", "", false, false, false, false, 0};
	quiet.answers = 100;
	std::string report;
	const long start = now_ms();
	EXPECT_EQ(check_board(quiet, &report, {"--junit", junit}), 1) << report;
	EXPECT_LT(now_ms() - start, 20000) << "waited on a board that had gone";
	EXPECT_EQ(
	        count_of(report, "ledcheck: no answer from the board after replies (check 1): it has gone\n"),
	        1)
	        << report;
	EXPECT_TRUE(reports(report, "replies", "FAIL")) << report;
	for (const char *check : {"idle is quiet", "periods", "change and stop", "burst"})
		EXPECT_TRUE(std::regex_search(
		        report, std::regex(std::string(check) + " +FAIL +not measured: the board has gone")))
		        << check << ": " << report;
	const std::vector<char> xml = file_bytes(junit);
	EXPECT_NE(std::string(xml.begin(), xml.end()).find("not measured: the board has gone"),
	          std::string::npos);
}

// The periods row holds the whole text when every period fails with the
// widest figures.
TEST(ledcheck, the_periods_text_is_never_cut)
{
	timed_period worst[blink_period_count];
	for (int i = 0; i < blink_period_count; i++)
		worst[i] = {blink_command(i), blink_periods[i], 0,      0,     99998, 99999,
		            -99999.5,         -99999,           999999, false, true,  reply_ack};
	check_row row{};
	describe_periods(row.measured, sizeof row.measured, worst, blink_period_count, 99.99);
	const std::string text = row.measured;
	EXPECT_EQ(count_of(text, " FAIL"), blink_period_count) << text;
	EXPECT_EQ(text.substr(text.size() - 5), " FAIL") << text;
	EXPECT_LT(text.size() + 1, sizeof row.measured) << "no room left to tell it was not cut";
}

// At the tolerance's edge the figures printed show the verdict: the mean
// is printed with as many decimals as it takes to fall on the side of the
// limit it was judged on.
TEST(ledcheck, a_period_at_the_limit_prints_figures_that_give_its_verdict)
{
	for (const double mean : {55.5, 55.4996, 55.5004, 55.49, 55.51, 44.4996, 44.5004, 50.0}) {
		timed_period p{'1', 50, 0, 1, 40, 40, mean, 50, 61, period_within(mean, 50, 11), true, 'a'};
		char text[256];
		describe_periods(text, sizeof text, &p, 1, 11);
		std::cmatch m;
		ASSERT_TRUE(std::regex_search(
		        text, m, std::regex("mean ([0-9.]+) ms \\(limits ([0-9.]+)-([0-9.]+)\\)")))
		        << text;
		const double shown = std::stod(m[1]), low = std::stod(m[2]), high = std::stod(m[3]);
		EXPECT_EQ(shown >= low && shown <= high, p.within) << text;
		EXPECT_EQ(std::string(text).find("FAIL") == std::string::npos, p.within) << text;
		EXPECT_NE(std::string(text).find("gaps min 50 max 61 ms"), std::string::npos) << text;
	}
	EXPECT_TRUE(period_within(55.5, 50, 11)) << "the limit itself is within";
	EXPECT_FALSE(period_within(55.5004, 50, 11));
}

// --tolerance takes decimals, and nothing that is not a plain number.
TEST(ledcheck, the_tolerance_takes_decimals)
{
	struct tolerance_case {
		const char *value;
		bool taken;
		double pct;
	};
	for (const tolerance_case &c : {tolerance_case{"2.5", true, 2.5}, tolerance_case{"10.5", true, 10.5},
	                                tolerance_case{"5", true, 5}, tolerance_case{"100", true, 100},
	                                tolerance_case{"0", false, 0}, tolerance_case{"1e1", false, 0},
	                                tolerance_case{"100.5", false, 0}, tolerance_case{".", false, 0},
	                                tolerance_case{"nan", false, 0}, tolerance_case{"-2", false, 0}}) {
		std::vector<std::string> args = {"ledcheck", "--tolerance", c.value};
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		check_options options{};
		const char *error = "";
		const options_result result =
		        parse_check_options(static_cast<int>(argv.size()), argv.data(), &options, &error);
		EXPECT_EQ(result == options_result::run, c.taken) << c.value << ": " << error;
		if (c.taken) {
			EXPECT_DOUBLE_EQ(options.tolerance_pct, c.pct) << c.value;
		}
	}
}

// A run ended from outside (a CI job's time-out, a user's Ctrl-C) still
// leaves its reports: the check it was in is an error, the rest not run,
// and ledcheck ends by the signal, within a moment.
TEST(ledcheck, a_signal_ends_the_check_and_the_reports_are_written)
{
	for (const int sig : {SIGTERM, SIGINT}) {
		fifo_dir pipes;
		const std::string junit = pipes.path("ended.xml"), page = pipes.path("ended.html"),
		                  vcd = pipes.path("ended.vcd");
		std::atomic<bool> stop{false};
		std::thread board([&] {
			run_faulty_board(pipes, fault{"none", "", false, false, false, false, 0}, stop);
		});
		process check;
		ASSERT_TRUE(check.start(
		        LEDCHECK_PATH,
		        {"--junit", junit, "--html", page, "--vcd", vcd, pipes.reply, pipes.command},
		        stdio_mode::pipes));
		EXPECT_TRUE(check.wait_err("] periods", 20000)) << check.err;
		sleep_ms(300);
		const long sent = now_ms();
		kill(check.pid, sig);
		const int status = check.wait_exit(5000);
		const long took = now_ms() - sent;
		stop = true;
		board.join();
		EXPECT_EQ(status, 128 + sig) << check.out << check.err;
		EXPECT_LT(took, 3000) << "the check ran on after the signal";
		const std::string name = sig == SIGTERM ? "TERM" : "INT";
		EXPECT_NE(check.err.find("ledcheck: ended by signal " + name), std::string::npos)
		        << check.err;
		EXPECT_TRUE(
		        std::regex_search(check.out, std::regex("periods +ERROR +ended by signal " + name)))
		        << check.out;
		const std::vector<char> bytes = file_bytes(junit);
		const std::string xml(bytes.begin(), bytes.end());
		EXPECT_NE(xml.find("<error message=\"ended by signal " + name + "\""), std::string::npos)
		        << xml;
		EXPECT_NE(xml.find("<skipped message=\"not run: ended by signal " + name + "\""),
		          std::string::npos)
		        << xml;
		EXPECT_GT(file_bytes(page).size(), 0U);
		EXPECT_GT(file_bytes(vcd).size(), 0U);
	}
}

TEST(ledcheck, the_harness_board_without_a_fault_passes)
{
	// So that what fails above is the fault, not the harness board.
	std::string report;
	EXPECT_EQ(check_board(fault{"none", "", false, false, false, false, 0}, &report), 0) << report;
}

struct usage_case {
	const char *name;
	std::vector<std::string> args;
};

void PrintTo(const usage_case &c, std::ostream *os)
{
	*os << c.name;
}

class usage_error : public testing::TestWithParam<usage_case> {};

TEST_P(usage_error, exits_2_with_one_line_and_a_pointer_to_the_help)
{
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, GetParam().args, stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(3000), 2);
	EXPECT_TRUE(std::regex_match(check.err, std::regex("ledcheck: [^\n]+\ntry 'ledcheck --help'\n")))
	        << check.err;
	if (GetParam().args[0] == std::string("--bogus")) {
		EXPECT_NE(check.err.find("unknown option --bogus"), std::string::npos) << check.err;
	}
	EXPECT_EQ(check.out, "");
}

INSTANTIATE_TEST_SUITE_P(
        bad_arguments, usage_error,
        testing::Values(usage_case{"tolerance_without_value", {"--tolerance"}},
                        usage_case{"tolerance_zero", {"--tolerance", "0"}},
                        usage_case{"tolerance_not_a_number", {"--tolerance", "5%"}},
                        usage_case{"period_six", {"--periods", "1,6"}},
                        usage_case{"periods_empty", {"--periods", ","}},
                        usage_case{"unknown_option", {"--bogus"}}, usage_case{"three_paths", {"a", "b", "c"}},
                        usage_case{"name_empty", {"--name", ""}},
                        usage_case{"name_without_value", {"--name"}},
                        usage_case{"network_without_port", {"tcp:127.0.0.1", "tcp:127.0.0.1"}},
                        usage_case{"network_port_over_65535",
                                   {"rfc2217://127.0.0.1:65536", "rfc2217://127.0.0.1:65536"}},
                        usage_case{"network_as_one_path", {"tcp:127.0.0.1:1"}},
                        usage_case{"network_beside_a_file", {"tcp:127.0.0.1:1", "./tcp:127.0.0.1:1"}},
                        usage_case{"speed_without_value", {"--speed"}},
                        usage_case{"speed_not_a_number", {"--speed", "fast"}},
                        usage_case{"speed_on_named_pipes", {"--speed", "9600", "a", "b"}},
                        usage_case{"speed_on_raw_tcp",
                                   {"--speed", "9600", "tcp:127.0.0.1:1", "tcp:127.0.0.1:1"}},
                        usage_case{"speed_no_line_takes",
                                   {"--speed", "12345", "rfc2217://127.0.0.1:1", "rfc2217://127.0.0.1:1"}}),
        [](const auto &p) { return p.param.name; });

TEST(ledcheck, unreachable_board_exits_2_naming_the_path)
{
	fifo_dir pipes;
	process check;
	const long start = now_ms();
	ASSERT_TRUE(
	        check.start(LEDCHECK_PATH, {"--wait", "1", pipes.reply, pipes.command}, stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(5000), 2);
	EXPECT_GE(now_ms() - start, 900);
	EXPECT_EQ(check.err, "ledcheck: no board answered on " + pipes.command + " within 1 s\n");

	process missing;
	ASSERT_TRUE(missing.start(LEDCHECK_PATH, {pipes.path("none"), pipes.command}, stdio_mode::null_in));
	EXPECT_EQ(missing.wait_exit(15000), 2);
	EXPECT_EQ(missing.err.find("Cannot open named pipe port " + pipes.path("none")), 0U) << missing.err;
}

// On a terminal ledcheck speaks of a serial line, not a named pipe port.
TEST(ledcheck, calls_a_terminal_a_serial_line)
{
	int master = -1, slave = -1;
	std::string name;
	if (!open_pty(&master, &slave, &name, nullptr))
		GTEST_SKIP() << "no pseudo-terminal here";
	fcntl(master, F_SETFD, FD_CLOEXEC);
	fcntl(slave, F_SETFD, FD_CLOEXEC);
	ASSERT_EQ(flock(slave, LOCK_EX | LOCK_NB), 0); // another host has the line
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--wait", "1", name, name}, stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(5000), 2);
	EXPECT_EQ(check.err, "Serial line " + name + " is in use: another host already reads it\n");
	close(slave);
	close(master);
}

// A board that keeps silent on a serial line is said after a second, with
// what ends the wait; Ctrl-C then ends ledcheck by the signal.
TEST(ledcheck, says_what_it_waits_for_on_a_terminal)
{
	int master = -1, slave = -1;
	std::string name;
	if (!open_pty(&master, &slave, &name, nullptr))
		GTEST_SKIP() << "no pseudo-terminal here";
	fcntl(master, F_SETFD, FD_CLOEXEC);
	fcntl(slave, F_SETFD, FD_CLOEXEC);
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {name, name}, stdio_mode::null_in));
	const std::string said = "ledcheck: waiting for the board on " + name + "... (Ctrl-C ends it)\n";
	ASSERT_TRUE(check.wait_err(said, 5000)) << check.err;
	check.pump(500);
	EXPECT_EQ(check.err, said) << "said more than once";
	kill(check.pid, SIGINT);
	EXPECT_EQ(check.wait_exit(5000), 128 + SIGINT) << check.err;
	close(slave);
	close(master);
}

TEST(ledcheck, help_and_version)
{
	process help, version;
	ASSERT_TRUE(help.start(LEDCHECK_PATH, {"--help"}, stdio_mode::null_in));
	EXPECT_EQ(help.wait_exit(3000), 0);
	EXPECT_EQ(help.out.find("usage: ledcheck [options] [reply-path [command-path]]\n"), 0U);
	ASSERT_TRUE(version.start(LEDCHECK_PATH, {"--version"}, stdio_mode::null_in));
	EXPECT_EQ(version.wait_exit(3000), 0);
	EXPECT_EQ(version.out, std::string("ledcheck ") + LEDLINK_VERSION + "\n");
}

// The reports for a firmware author's tools, read back by the real readers:
// xmllint and python3-junitparser for the JUnit file, sigrok-cli and
// GTKWave's vcd2fst and fst2vcd for the dump.
struct reader_check {
	const char *program;
	const char *package;
};

// Why the readers' tests cannot run here, or "".
std::string missing_readers()
{
	const reader_check readers[] = {{"xmllint", "libxml2-utils"},
	                                {"sigrok-cli", "sigrok-cli"},
	                                {"vcd2fst", "gtkwave"},
	                                {"fst2vcd", "gtkwave"}};
	for (const reader_check &r : readers)
		if (system((std::string("command -v ") + r.program + " >/dev/null 2>&1").c_str()) != 0)
			return std::string("no ") + r.program + " (Debian: " + r.package + ")";
	if (system("/usr/bin/python3 -c 'import junitparser' >/dev/null 2>&1") != 0)
		return "no junitparser for /usr/bin/python3 (Debian: python3-junitparser)";
	return "";
}

#define NEED_READERS()                                                                                       \
	SKIP_OR_FAIL_WITHOUT(missing_readers(), "the report readers' tests", "LEDLINK_REQUIRE_READERS")

// "cases failures errors skipped", counted from the elements by junitparser.
std::string junit_counts(const std::string &path, std::string *failure_texts)
{
	const std::string script =
	        "import sys\n"
	        "from junitparser import JUnitXml, Failure, Error, Skipped\n"
	        "xml = JUnitXml.fromfile(sys.argv[1])\n"
	        "cases = [c for suite in xml for c in suite]\n"
	        "kinds = [type(r) for c in cases for r in c.result]\n"
	        "print(len(cases), kinds.count(Failure), kinds.count(Error), kinds.count(Skipped))\n"
	        "for c in cases:\n"
	        "    for r in c.result:\n"
	        "        print(c.name + ': ' + (r.message or ''))\n";
	std::string out;
	const int status = run_command(
	        "/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" '" + path + "'", &out);
	if (status != 0)
		return "junitparser failed: " + out;
	const size_t eol = out.find('\n');
	*failure_texts = eol == std::string::npos ? "" : out.substr(eol + 1);
	return out.substr(0, eol);
}

TEST(ledcheck, names_as_expected_only_the_periods_it_timed)
{
	fifo_dir pipes;
	process sim, check;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes));
	ASSERT_TRUE(check.start(LEDCHECK_PATH,
	                        with_ledsim_slack({"--periods", "3", pipes.reply, pipes.command}),
	                        stdio_mode::pipes));
	EXPECT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
	EXPECT_NE(check.out.find("expected: mean time between events within 25% of 200 ms\n"),
	          std::string::npos)
	        << check.out;
}

TEST(ledcheck_reports, a_passing_board_gives_files_the_readers_take)
{
	NEED_READERS();
	fifo_dir pipes;
	const std::string junit = pipes.path("ledcheck.xml"), vcd = pipes.path("session.vcd");
	process sim, check;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes));
	// A name of the board's own, with the characters XML escapes.
	const std::string name = "bench <A> & \"1\"";
	ASSERT_TRUE(check.start(
	        LEDCHECK_PATH,
	        with_ledsim_slack({"--periods", "3", "--name", name, "--junit", junit, "--vcd", vcd, "--html",
	                           pipes.path("page.html"), pipes.reply, pipes.command}),
	        stdio_mode::pipes));
	ASSERT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
	// The page's title and heading name the board too.
	const std::vector<char> page = file_bytes(pipes.path("page.html"));
	const std::string html(page.begin(), page.end());
	EXPECT_NE(html.find("<title>bench &lt;A&gt; &amp; &quot;1&quot; PASS: "), std::string::npos) << html;
	EXPECT_NE(html.find("PASS</span> bench &lt;A&gt; &amp; &quot;1&quot;</h1>"), std::string::npos);

	std::string out, failures;
	EXPECT_EQ(run_command("xmllint --noout '" + junit + "'", &out), 0) << out;
	EXPECT_EQ(run_command("xmllint --xpath 'string(/testsuites/testsuite/@name)' '" + junit + "'", &out),
	          0);
	EXPECT_EQ(out, name + "\n");
	// Every case's class is the suite's name.
	EXPECT_EQ(
	        run_command("xmllint --xpath 'count(//testcase[@classname=/testsuites/testsuite/@name])' '" +
	                            junit + "'",
	                    &out),
	        0)
	        << out;
	EXPECT_EQ(out, "8\n");
	EXPECT_EQ(junit_counts(junit, &failures), "8 0 0 1") << "cases, failures, errors, skips";
	EXPECT_NE(failures.find("farewell: not run"), std::string::npos) << failures;
	// The figures of every check that ran, passed ones included.
	EXPECT_EQ(run_command(
	                  "xmllint --xpath 'count(//testcase/system-out[starts-with(., \"measured: \")])' '" +
	                          junit + "'",
	                  &out),
	          0)
	        << out;
	EXPECT_EQ(out, "7\n");
	// Every case links the dump and the page.
	EXPECT_EQ(run_command("xmllint --xpath 'count(//testcase/system-out[contains(., \"[[ATTACHMENT|" +
	                              vcd + "]]\n[[ATTACHMENT|" + pipes.path("page.html") + "]]\")])' '" +
	                              junit + "'",
	                      &out),
	          0)
	        << out;
	EXPECT_EQ(out, "8\n");
	EXPECT_EQ(run_command("xmllint --xpath 'string(//testcase[@name=\"periods\"]/system-out)' '" + junit +
	                              "'",
	                      &out),
	          0)
	        << out;
	EXPECT_TRUE(std::regex_search(
	        out, std::regex("^measured: '3' mean [0-9.]+ ms \\(limits [0-9.]+-[0-9.]+\\), gaps min "
	                        "[0-9]+ max [0-9]+ ms\nexpected: mean "
	                        "time between events within 25% of 200 ms")))
	        << out;

	// sigrok: the led channel, with every event but the first 'o' (x reads as 0 there).
	std::smatch m;
	ASSERT_TRUE(std::regex_search(check.out, m, std::regex("alternation +PASS +([0-9]+) events")))
	        << check.out;
	const int events = std::stoi(m[1]);
	ASSERT_EQ(run_command("sigrok-cli -I vcd -i '" + vcd + "' -C led -O vcd", &out), 0) << out;
	int rises = 0, falls = 0;
	const std::regex change("#([0-9]+) ([01])!");
	for (auto it = std::sregex_iterator(out.begin(), out.end(), change); it != std::sregex_iterator();
	     ++it) {
		if ((*it)[1] == "0")
			continue;
		((*it)[2] == "1" ? rises : falls)++;
	}
	EXPECT_EQ(rises + falls, events - 1) << out;
	EXPECT_EQ(rises, events / 2) << "one rise for each 'x': " << out;

	// GTKWave: converted without a word, and the gaps read back from it.
	const std::string fst = pipes.path("session.fst");
	ASSERT_EQ(run_command("vcd2fst '" + vcd + "' '" + fst + "'", &out), 0) << out;
	EXPECT_EQ(out.find("rror"), std::string::npos) << out;
	EXPECT_EQ(out.find("arning"), std::string::npos) << out;
	ASSERT_EQ(run_command("fst2vcd '" + fst + "'", &out), 0) << out;
	const std::string gap_id = [&] {
		std::smatch id;
		std::regex_search(out, id, std::regex("\\$var real 64 (\\S+) event_gap_us \\$end"));
		return id.empty() ? std::string("?") : id[1].str();
	}();
	std::vector<double> near_200;
	const std::regex real_value("\\nr([0-9.e+]+) (\\S+)");
	for (auto it = std::sregex_iterator(out.begin(), out.end(), real_value); it != std::sregex_iterator();
	     ++it)
		if ((*it)[2] == gap_id && std::stod((*it)[1]) > 150000 && std::stod((*it)[1]) < 250000)
			near_200.push_back(std::stod((*it)[1]) / 1000.0);
	ASSERT_GE(near_200.size(), 10U) << out.substr(0, 2000);
	double sum = 0;
	for (double g : near_200)
		sum += g;
	ASSERT_TRUE(std::regex_search(check.out, m, std::regex("'3' mean ([0-9.]+) ms"))) << check.out;
	EXPECT_NEAR(sum / static_cast<double>(near_200.size()), std::stod(m[1]), 200 * 0.05)
	        << "the dump's gaps and the periods row disagree";
}

TEST(ledcheck_reports, a_failing_board_shows_its_failure_in_the_junit_file)
{
	NEED_READERS();
	fifo_dir dir; // for the files
	const std::string junit = dir.path("ledcheck.xml"), vcd = dir.path("session.vcd");
	std::string report;
	EXPECT_EQ(check_board(fault{"h_answered_a", "replies", true, false, false, false, 0}, &report,
	                      {"--junit", junit, "--vcd", vcd}),
	          1)
	        << report;
	std::string out, failures;
	EXPECT_EQ(run_command("xmllint --noout '" + junit + "'", &out), 0) << out;
	// As many failures as the report has FAIL rows (this fault fails the burst too).
	EXPECT_EQ(junit_counts(junit, &failures), "8 " + std::to_string(count_of(report, " FAIL ")) + " 0 1")
	        << report;
	EXPECT_NE(failures.find("replies: first: 'h' answered 'a', not 'h'"), std::string::npos) << failures;
	EXPECT_EQ(run_command("sigrok-cli -I vcd -i '" + vcd + "' -C led -O vcd", &out), 0) << out;
	EXPECT_EQ(run_command("vcd2fst '" + vcd + "' '" + dir.path("s.fst") + "'", &out), 0) << out;
}

// Every check is a case whether or not the board was reached, so that a CI
// keeps each check's history: here the first in error with the reason, the
// others skipped; the suite says when and where, and each case links the
// page.
TEST(ledcheck_reports, an_unreachable_board_gives_every_check_a_case)
{
	NEED_READERS();
	fifo_dir pipes;
	const std::string junit = pipes.path("ledcheck.xml"), page = pipes.path("page.html");
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH,
	                        {"--wait", "1", "--junit", junit, "--html", page, "--property",
	                         "firmware=fw <1.2>", "--property", "hash=a=b", pipes.reply, pipes.command},
	                        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(5000), 2);
	std::string out, failures;
	EXPECT_EQ(run_command("xmllint --noout '" + junit + "'", &out), 0) << out;
	EXPECT_EQ(junit_counts(junit, &failures), "8 0 1 7") << "cases, failures, errors, skips";
	std::string expected =
	        std::string(check_name(0)) + ": no board answered on " + pipes.command + " within 1 s\n";
	for (int i = 1; i < check_count; i++)
		expected += std::string(check_name(i)) + ": not run: the board could not be reached\n";
	EXPECT_EQ(failures, expected);
	const auto xpath = [&](const std::string &query) {
		std::string value;
		run_command("xmllint --xpath '" + query + "' '" + junit + "'", &value);
		return value;
	};
	// The first case took the time it waited for the board, not 0.
	EXPECT_GT(std::stod(xpath("string(//testcase[1]/@time)")), 0.9);
	EXPECT_TRUE(std::regex_match(
	        xpath("string(//testsuite/@timestamp)"),
	        std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}\n")))
	        << xpath("string(//testsuite/@timestamp)");
	char host[256] = "";
	gethostname(host, sizeof host - 1);
	EXPECT_EQ(xpath("string(//testsuite/@hostname)"), std::string(host) + "\n");
	EXPECT_EQ(xpath("string(//property[@name=\"firmware\"]/@value)"), "fw <1.2>\n");
	EXPECT_EQ(xpath("string(//property[@name=\"hash\"]/@value)"), "a=b\n");
	EXPECT_EQ(xpath("count(//testcase[contains(system-out, \"[[ATTACHMENT|" + page + "]]\")])"), "8\n");
}

// The reports are written only when whole: a file that cannot take them
// gives status 2 naming it, the last report is left as it was, an
// interrupted run writes its own whole, and nothing is left beside it.
enum class happening {
	none,
	interrupt,     // SIGINT during the session
	retarget_link, // link.xml pointed at new.xml during the session
	refused_first, // refused before the session: no check runs
};

struct report_case {
	const char *name;
	std::vector<std::string> options; // {} in a path: the folder of the case
	int status;
	std::string message; // on standard error, with {} for the folder
	happening what = happening::none;
	std::string made = ""; // a file the case leaves in the folder besides the fixture's
};

void PrintTo(const report_case &c, std::ostream *os)
{
	*os << c.name;
}

std::string in_folder(std::string text, const std::string &folder)
{
	for (size_t at; (at = text.find("{}")) != std::string::npos;)
		text.replace(at, 2, folder);
	return text;
}

// Why a report FIFO that nobody reads is not written: its open does not wait.
const std::string nobody_reads = "nobody reads it (a FIFO is written only while a reader has it open)\n";

// A report name as long as a folder entry may be, less 5, and one too long.
const std::string long_name = std::string(246, 'n') + ".xml";
const std::string too_long_name = std::string(252, 'n') + ".xml";

class report_file : public testing::TestWithParam<report_case> {};

TEST_P(report_file, is_written_whole_or_not_at_all)
{
	const report_case &c = GetParam();
	fifo_dir dir;
	const std::string old_report = dir.path("old.xml");
	{
		std::ofstream(old_report) << "<old/>\n";
	}
	symlink("old.xml", dir.path("link.xml").c_str());
	if (c.made == "report.fifo") {
		ASSERT_EQ(mkfifo(dir.path("report.fifo").c_str(), 0600), 0);
	}
	process sim, check;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {dir.command, dir.reply}, stdio_mode::pipes));
	std::vector<std::string> args = with_ledsim_slack({"--periods", "1"});
	for (const std::string &option : c.options)
		args.push_back(in_folder(option, dir.dir));
	args.push_back(dir.reply);
	args.push_back(dir.command);
	ASSERT_TRUE(check.start(LEDCHECK_PATH, args, stdio_mode::null_in));
	if (c.what == happening::interrupt || c.what == happening::retarget_link) {
		ASSERT_TRUE(check.wait_err("[2/7]", 10000)) << check.err;
	}
	if (c.what == happening::interrupt)
		kill(check.pid, SIGINT);
	if (c.what == happening::retarget_link) {
		unlink(dir.path("link.xml").c_str());
		ASSERT_EQ(symlink("new.xml", dir.path("link.xml").c_str()), 0);
	}
	EXPECT_EQ(check.wait_exit(30000), c.status) << check.out << check.err;
	EXPECT_NE(check.err.find(in_folder(c.message, dir.dir)), std::string::npos) << check.err;
	if (c.what == happening::refused_first) {
		EXPECT_EQ(check.out.find("checks passed"), std::string::npos) << "refused after the session";
	}
	const std::vector<char> old = file_bytes(old_report);
	EXPECT_EQ(std::string(old.begin(), old.end()), "<old/>\n") << "the last report was touched";
	std::set<std::string> names = {"command", "link.xml", "old.xml", "reply"};
	if (!c.made.empty()) {
		names.insert(c.made);
		if (c.made != "report.fifo") {
			const std::vector<char> made = file_bytes(dir.path(c.made.c_str()));
			EXPECT_NE(std::string(made.begin(), made.end()).find("<testsuites>"),
			          std::string::npos)
			        << c.made << " holds no report";
		}
	}
	std::string expected_names;
	for (const std::string &name : names)
		expected_names += name + "\n";
	std::string out;
	run_command("LC_ALL=C ls -A '" + dir.dir + "'", &out);
	EXPECT_EQ(out, expected_names) << "left in the folder";
	struct stat st {};
	EXPECT_TRUE(stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) << "/dev/full is no longer a device";
}

INSTANTIATE_TEST_SUITE_P(
        report_paths, report_file,
        testing::Values(report_case{"device_full",
                                    {"--junit", "/dev/full"},
                                    2,
                                    "ledcheck: cannot write /dev/full: No space left on device\n"},
                        report_case{"interrupted",
                                    {"--junit", "{}/new.xml"},
                                    128 + SIGINT,
                                    "ledcheck: ended by signal INT\n",
                                    happening::interrupt,
                                    "new.xml"},
                        report_case{"same_file_twice",
                                    {"--junit", "{}/new.xml", "--vcd", "{}/new.xml"},
                                    2,
                                    "ledcheck: --junit and --vcd name the same file, {}/new.xml\n"},
                        report_case{"same_file_by_a_link",
                                    {"--junit", "{}/old.xml", "--vcd", "{}/link.xml"},
                                    2,
                                    "ledcheck: --junit and --vcd name the same file, {}/link.xml\n"},
                        report_case{"page_on_a_full_device",
                                    {"--html", "/dev/full"},
                                    2,
                                    "ledcheck: cannot write /dev/full: No space left on device\n"},
                        report_case{"page_and_dump_the_same_file",
                                    {"--vcd", "{}/new.x", "--html", "{}/new.x"},
                                    2,
                                    "ledcheck: --vcd and --html name the same file, {}/new.x\n"},
                        report_case{"page_and_junit_by_a_link",
                                    {"--junit", "{}/link.xml", "--html", "{}/old.xml"},
                                    2,
                                    "ledcheck: --junit and --html name the same file, {}/old.xml\n"},
                        report_case{"folder_missing",
                                    {"--junit", "{}/no/such/dir.xml"},
                                    2,
                                    "ledcheck: cannot write {}/no/such/dir.xml: No such file or directory\n"},
                        report_case{"fifo_nobody_reads",
                                    {"--junit", "{}/report.fifo"},
                                    2,
                                    "ledcheck: cannot write {}/report.fifo: " + nobody_reads,
                                    happening::none,
                                    "report.fifo"},
                        report_case{"name_of_250_bytes",
                                    {"--junit", "{}/" + long_name},
                                    0,
                                    "",
                                    happening::none,
                                    long_name},
                        report_case{"name_too_long",
                                    {"--junit", "{}/" + too_long_name},
                                    2,
                                    "ledcheck: cannot write {}/" + too_long_name + ": File name too long\n",
                                    happening::refused_first},
                        // Root may write anything by access(), but not make a file in /proc.
                        report_case{"a_folder_that_takes_no_file",
                                    {"--junit", "/proc/ledcheck.xml"},
                                    2,
                                    "ledcheck: cannot write /proc/ledcheck.xml: ",
                                    happening::refused_first},
                        report_case{"link_retargeted",
                                    {"--junit", "{}/link.xml"},
                                    0,
                                    "",
                                    happening::retarget_link,
                                    "new.xml"}),
        [](const auto &p) { return p.param.name; });

// A report through a link replaces the file the link names, not the link.
TEST(ledcheck_reports, a_report_through_a_link_replaces_the_file_it_names)
{
	fifo_dir dir;
	{
		std::ofstream(dir.path("old.xml")) << "<old/>\n";
	}
	ASSERT_EQ(symlink("old.xml", dir.path("link.xml").c_str()), 0);
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH,
	                        {"--wait", "1", "--junit", dir.path("link.xml"), dir.reply, dir.command},
	                        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(5000), 2);
	struct stat st {};
	ASSERT_EQ(lstat(dir.path("link.xml").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	const std::vector<char> xml = file_bytes(dir.path("old.xml"));
	EXPECT_NE(std::string(xml.begin(), xml.end()).find("no board answered"), std::string::npos);
}

// After a failed connect as after a session: a report FIFO that nobody
// reads fails at once with the reason, and the other reports are written.
TEST(ledcheck_reports, a_fifo_nobody_reads_after_a_failed_connect_fails_alone)
{
	fifo_dir dir;
	const std::string fifo = dir.path("report.fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	process check;
	const long start = now_ms();
	ASSERT_TRUE(check.start(
	        LEDCHECK_PATH,
	        {"--wait", "1", "--junit", fifo, "--vcd", dir.path("dump.vcd"), dir.reply, dir.command},
	        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(10000), 2) << check.err;
	EXPECT_LT(now_ms() - start, 5000) << "waited for the FIFO's reader";
	EXPECT_NE(check.err.find("ledcheck: cannot write " + fifo + ": " + nobody_reads), std::string::npos)
	        << check.err;
	EXPECT_FALSE(file_bytes(dir.path("dump.vcd")).empty()) << "the other report was not written";
}

// Paths that are not UTF-8 still give a JUnit file that XML readers take.
TEST(ledcheck_reports, a_path_that_is_not_utf_8_keeps_the_junit_file_valid)
{
	NEED_READERS();
	fifo_dir dir;
	const std::string junit = dir.path("report.xml");
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--junit", junit, dir.path("\xff\xfe\x01"), dir.command},
	                        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(15000), 2) << check.err;
	std::string out;
	EXPECT_EQ(run_command("xmllint --noout '" + junit + "'", &out), 0) << out;
	EXPECT_EQ(run_command("/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as t; "
	                      "t.parse(sys.argv[1])' '" +
	                              junit + "'",
	                      &out),
	          0)
	        << out;
}

TEST(ledcheck_reports, a_report_path_that_cannot_be_written_is_said_at_once)
{
	fifo_dir pipes;
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH,
	                        {"--junit", pipes.path("no/such/dir.xml"), pipes.reply, pipes.command},
	                        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(3000), 2);
	EXPECT_NE(check.err.find("ledcheck: cannot write " + pipes.path("no/such/dir.xml")),
	          std::string::npos)
	        << check.err;
}

// The session as a web page, read back from the DOM that headless Chromium
// renders, and compared with the JUnit file and the dump of the same session.
std::string missing_chromium()
{
	return on_path("chromium") ? "" : "no chromium (Debian: chromium)";
}

#define NEED_CHROMIUM()                                                                                      \
	SKIP_OR_FAIL_WITHOUT(missing_chromium(), "the page's browser tests", "LEDLINK_REQUIRE_READERS")

// Runs headless Chromium as the tools do; returns its status and its
// standard output in *out.
int run_chromium(const std::string &args, std::string *out)
{
	return run_command(std::string(LEDLINK_SOURCE_DIR) + "/tools/headless-chromium " + args, out);
}

std::string percent_decoded(const std::string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] == '%' && i + 2 < text.size()) {
			out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
			i += 2;
		} else {
			out += text[i];
		}
	}
	return out;
}

// What the rendered page shows, one "key<TAB>value" line each: the verdict,
// the reason, the failures listed first, the header's items, script
// elements, the LED's edges (the vertical segments of its path), each check
// row as name, verdict and measured text; each phase as its title, rendered
// width and whether it is on top at its middle; each finding's mark as its
// title, time, rendered x and plot; the main time axis's times and rendered
// ends; and the page's width in a 390-pixel window.
std::string rendered_page(const fifo_dir &dir, const std::string &page)
{
	const std::string probe = dir.path("probe.html");
	std::ofstream(probe) << R"(<!DOCTYPE html><html><body><pre id="out"></pre><iframe src="file://)"
	                     << page << R"(" width="1300" height="3000"></iframe><iframe src="file://)"
	                     << page << R"(" width="390" height="800"></iframe><script>
window.onload = function () {
  var frames = document.querySelectorAll('iframe'), d = frames[0].contentDocument, out = [], e = encodeURIComponent;
  var text = function (q) { var n = d.querySelector(q); return n ? e(n.textContent) : '-'; };
  out.push('verdict\t' + text('#verdict'));
  out.push('reason\t' + text('#reason'));
  d.querySelectorAll('#failures li').forEach(function (n) { out.push('failure\t' + e(n.textContent)); });
  var list = d.getElementById('failures'), items = d.querySelector('dl');
  out.push('failures_first\t' + (list !== null && (list.compareDocumentPosition(items) & 4) !== 0));
  d.querySelectorAll('dd').forEach(function (n) { out.push('item\t' + e(n.textContent)); });
  out.push('scripts\t' + d.querySelectorAll('script').length);
  var led = d.getElementById('led');
  out.push('edges\t' + (led ? (led.getAttribute('d').match(/V/g) || []).length : 0));
  d.querySelectorAll('#checks tbody tr').forEach(function (r) {
    out.push('row\t' + e(r.querySelector('.name').textContent) + '\t' + e(r.querySelector('.verdict').textContent) +
             '\t' + e(r.querySelector('.measured').textContent));
  });
  d.querySelectorAll('rect.phase').forEach(function (r) {
    var b = r.getBoundingClientRect();
    out.push('phase\t' + e(r.textContent) + '\t' + b.width.toFixed(1) + '\t' +
             (d.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) === r));
  });
  d.querySelectorAll('.finding').forEach(function (m) {
    var b = m.getBoundingClientRect();
    out.push('finding\t' + e(m.textContent) + '\t' + m.getAttribute('data-us') + '\t' +
             (b.left + b.width / 2).toFixed(1) + '\t' + (m.closest('svg').id || 'inset'));
  });
  var axis = d.getElementById('timing-axis');
  if (axis) {
    var a = axis.getBoundingClientRect();
    out.push('axis\t' + axis.getAttribute('data-from-us') + '\t' + axis.getAttribute('data-to-us') + '\t' +
             a.left.toFixed(1) + '\t' + a.right.toFixed(1));
  }
  out.push('narrow\t' + frames[1].contentDocument.documentElement.scrollWidth);
  document.getElementById('out').textContent = out.join('\n') + '\nend\n';
};
</script></body></html>)";
	std::string out;
	run_chromium("--allow-file-access-from-files --dump-dom 'file://" + probe + "'", &out);
	const size_t from = out.find("<pre id=\"out\">"), to = out.find("</pre>");
	if (from == std::string::npos || to == std::string::npos)
		return "no probe output: " + out.substr(0, 2000);
	return out.substr(from + 14, to - from - 14);
}

// The lines of the rendered page that start with key, decoded.
std::vector<std::string> page_lines(const std::string &rendered, const std::string &key)
{
	std::vector<std::string> lines;
	std::istringstream in(rendered);
	for (std::string line; std::getline(in, line);)
		if (line.compare(0, key.size() + 1, key + "\t") == 0)
			lines.push_back(percent_decoded(line.substr(key.size() + 1)));
	return lines;
}

// The JUnit file's cases as the page's rows say them: name, verdict, and
// the measured text (the skip's reason for a skipped case).
std::vector<std::string> junit_rows(const std::string &path)
{
	const std::string script =
	        "import sys, xml.etree.ElementTree as t\n"
	        "for c in t.parse(sys.argv[1]).getroot().iter('testcase'):\n"
	        "    s, e, f = c.find('skipped'), c.find('error'), c.find('failure')\n"
	        "    out = c.find('system-out')\n"
	        "    v = 'SKIP' if s is not None else 'ERROR' if e is not None else 'FAIL' if f is not None "
	        "else 'PASS'\n"
	        "    m = (s if s is not None else e if e is not None else None)\n"
	        "    m = m.get('message') if m is not None else out.text.split('\\n')[0][10:]\n"
	        "    sys.stdout.buffer.write(('%s\\t%s\\t%s\\n' % (c.get('name'), v, m)).encode())\n";
	std::string out;
	run_command("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" '" + path + "'", &out);
	std::vector<std::string> rows;
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);)
		rows.push_back(line);
	return rows;
}

// The LED's changes in the dump: each value unlike the one before it.
int vcd_led_edges(const std::string &path)
{
	const std::vector<char> bytes = file_bytes(path);
	std::istringstream in(std::string(bytes.begin(), bytes.end()));
	int edges = 0;
	char last = 'x';
	for (std::string line; std::getline(in, line);)
		if (line == "0!" || line == "1!") {
			if (last != 'x' && line[0] != last)
				edges++;
			last = line[0];
		}
	return edges;
}

enum class page_board { ledsim, slow, unreachable, hostile, flood, double_events, slow_replies };

struct page_case {
	const char *name;
	page_board board;
	int status;
	const char *verdict;
	const char *failing = nullptr; // a check whose failure the page must show, with its finding
};

std::vector<std::string> fields(const std::string &line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	for (std::string field; std::getline(in, field, '\t');)
		out.push_back(field);
	return out;
}

// The time, in us, of what the dump shows as the first finding: the first
// LED event equal to the one before (alternation), or the first reply that
// came more than 100 ms after the last command (latency).
long dump_finding_us(const std::string &path, page_board board)
{
	const std::vector<char> bytes = file_bytes(path);
	std::istringstream in(std::string(bytes.begin(), bytes.end()));
	long step = 0, command_step = -1; // 100 ns steps
	char led = 'x';
	for (std::string line; std::getline(in, line);) {
		if (line[0] == '#')
			step = std::stol(line.substr(1));
		else if (board == page_board::double_events && (line == "0!" || line == "1!")) {
			if (line[0] == led)
				return step / 10;
			led = line[0];
		} else if (line == "1*")
			command_step = step;
		else if (board == page_board::slow_replies && line == "13" && command_step >= 0 &&
		         step - command_step > 1000000)
			return step / 10;
	}
	return -1;
}

void PrintTo(const page_case &c, std::ostream *os)
{
	*os << c.name;
}

class session_page : public testing::TestWithParam<page_case> {};

// A path and board bytes that would be markup if they were not escaped.
const std::string hostile_name = "<script>&amp;\"'\xff\xfe";

TEST_P(session_page, shows_in_a_browser_what_the_junit_file_and_the_dump_say)
{
	NEED_CHROMIUM();
	NEED_READERS();
	const page_case &c = GetParam();
	fifo_dir dir;
	const std::string page = dir.path("session.html"), junit = dir.path("session.xml"),
	                  vcd = dir.path("session.vcd");
	const std::vector<std::string> reports = {"--html", page, "--junit", junit, "--vcd", vcd};
	std::string report;
	int status = -1;
	if (c.board == page_board::ledsim) {
		process sim, check;
		ASSERT_TRUE(sim.start(LEDSIM_PATH, {dir.command, dir.reply}, stdio_mode::pipes));
		std::vector<std::string> args = with_ledsim_slack({"--periods", "1,3", "--farewell"});
		args.insert(args.end(), reports.begin(), reports.end());
		args.push_back(dir.reply);
		args.push_back(dir.command);
		ASSERT_TRUE(check.start(LEDCHECK_PATH, args, stdio_mode::pipes));
		status = check.wait_exit(60000);
		report = check.out + check.err;
		sim.wait_exit(2000);
	} else if (c.board == page_board::unreachable) {
		process check;
		std::vector<std::string> args = {"--wait", "1"};
		args.insert(args.end(), reports.begin(), reports.end());
		args.push_back(dir.reply);
		args.push_back(dir.command);
		ASSERT_TRUE(check.start(LEDCHECK_PATH, args, stdio_mode::null_in));
		status = check.wait_exit(10000);
		report = check.err;
	} else {
		fault f{c.name, "", false, c.board == page_board::slow, c.board == page_board::double_events,
		        false,  0};
		f.flood = c.board == page_board::flood;
		f.slow_every = c.board == page_board::slow_replies ? 40 : 0;
		if (c.board == page_board::hostile) {
			// Markup, then every byte value, in the answer to 'z'.
			f.z_answer = "<&\"'";
			for (int b = 1; b < 256; b++)
				if (b != 'o' && b != 'x')
					f.z_answer += static_cast<char>(b);
			f.z_answer += '\0';
			dir.reply = dir.path((hostile_name + " reply").c_str());
			dir.command = dir.path((hostile_name + " command").c_str());
			ASSERT_EQ(mkfifo(dir.reply.c_str(), 0600), 0);
			ASSERT_EQ(mkfifo(dir.command.c_str(), 0600), 0);
		}
		status = check_board(f, &report, reports, &dir);
	}
	ASSERT_EQ(status, c.status) << report;

	const std::string rendered = rendered_page(dir, page);
	EXPECT_EQ(page_lines(rendered, "verdict"), std::vector<std::string>{c.verdict}) << rendered;
	EXPECT_EQ(page_lines(rendered, "scripts"), std::vector<std::string>{"0"}) << rendered;
	EXPECT_EQ(page_lines(rendered, "edges"), std::vector<std::string>{std::to_string(vcd_led_edges(vcd))})
	        << "the page's LED and the dump's disagree";
	const std::vector<std::string> items = page_lines(rendered, "item");
	ASSERT_GE(items.size(), 2U) << rendered;
	if (c.board == page_board::hostile) {
		// The path as text, its bytes that are not UTF-8 as U+FFFD.
		EXPECT_EQ(items[0], dir.dir + "/<script>&amp;\"'\xEF\xBF\xBD\xEF\xBF\xBD reply") << rendered;
	} else {
		EXPECT_EQ(items[0], dir.reply);
	}
	if (c.board == page_board::unreachable) {
		EXPECT_EQ(page_lines(rendered, "reason"),
		          std::vector<std::string>{"no board answered on " + dir.command + " within 1 s"})
		        << rendered;
	}
	// Every check, whether or not the board was reached.
	EXPECT_EQ(page_lines(rendered, "row"), junit_rows(junit)) << "the page's rows and the JUnit file's";
	EXPECT_EQ(page_lines(rendered, "row").size(), 8U) << rendered;
	const std::vector<std::string> narrow = page_lines(rendered, "narrow");
	ASSERT_EQ(narrow.size(), 1U) << rendered;
	EXPECT_LE(std::stoi(narrow[0]), 390) << "the page is wider than a 390-pixel window";
	if (c.failing != nullptr) {
		// The failure first; its phase on top, wide enough to see; a mark at
		// its finding on the timeline, where the dump has it.
		const std::string failing = c.failing;
		const std::vector<std::string> failures = page_lines(rendered, "failure");
		EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), [&](const std::string &f) {
			return f.rfind(failing + " FAIL: ", 0) == 0;
		})) << rendered;
		EXPECT_EQ(page_lines(rendered, "failures_first"), std::vector<std::string>{"true"})
		        << rendered;
		int phases = 0;
		for (const std::string &line : page_lines(rendered, "phase"))
			if (const std::vector<std::string> f = fields(line);
			    f.size() == 3 && f[0] == failing + ": FAIL") {
				phases++;
				EXPECT_GE(std::stod(f[1]), 4.0) << line;
				EXPECT_EQ(f[2], "true") << "another phase drawn over it: " << line;
			}
		EXPECT_EQ(phases, 1) << rendered;
		const std::vector<std::string> axis = fields(page_lines(rendered, "axis").at(0));
		ASSERT_EQ(axis.size(), 4U) << rendered;
		const long at = dump_finding_us(vcd, c.board);
		ASSERT_GE(at, 0) << "the dump shows no finding";
		int marks = 0, zoomed = 0;
		for (const std::string &line : page_lines(rendered, "finding")) {
			const std::vector<std::string> f = fields(line);
			if (f.size() != 4 || f[0].rfind(failing + ": first finding at ", 0) != 0)
				continue;
			EXPECT_NEAR(std::stod(f[1]), static_cast<double>(at), 2000) << line;
			if (f[3] != "timing") {
				zoomed++;
				continue;
			}
			marks++;
			const double from = std::stod(axis[0]), to = std::stod(axis[1]);
			const double x0 = std::stod(axis[2]), x1 = std::stod(axis[3]);
			EXPECT_NEAR(std::stod(f[2]), x0 + (std::stod(f[1]) - from) / (to - from) * (x1 - x0),
			            2.0)
			        << line;
		}
		EXPECT_EQ(marks, 1) << rendered;
		// A late reply of the sweep is in its zoomed plot too.
		if (c.board == page_board::slow_replies) {
			EXPECT_EQ(zoomed, 1) << rendered;
		}
	}
	if (c.board == page_board::hostile) {
		const std::vector<std::string> rows = page_lines(rendered, "row");
		ASSERT_EQ(rows.size(), 8U);
		EXPECT_NE(rows[5].find("\"ha<&\"'\\x01\\x02\\x03\" back"), std::string::npos)
		        << "the burst's bytes as text: " << rows[5];
	}
	const size_t bytes = file_bytes(page).size();
	EXPECT_LT(bytes, 1U << 20) << "the page's bound";

	// A screenshot that is not blank: far larger than one of an empty page.
	std::string out;
	const std::string empty = dir.path("empty.html");
	std::ofstream(empty) << "<!DOCTYPE html><html><body></body></html>\n";
	run_chromium("--window-size=1240,1400 --screenshot='" + dir.path("empty.png") + "' 'file://" + empty +
	                     "'",
	             &out);
	run_chromium("--window-size=1240,1400 --screenshot='" + dir.path("page.png") + "' 'file://" + page +
	                     "'",
	             &out);
	const size_t blank = file_bytes(dir.path("empty.png")).size(),
	             shot = file_bytes(dir.path("page.png")).size();
	EXPECT_GT(blank, 0U) << out;
	EXPECT_GT(shot, 4 * blank) << "a blank screenshot of the page";
}

INSTANTIATE_TEST_SUITE_P(
        sessions, session_page,
        testing::Values(page_case{"ledsim_passes", page_board::ledsim, 0, "PASS"},
                        page_case{"slow_board_fails", page_board::slow, 1, "FAIL"},
                        page_case{"unreachable_board", page_board::unreachable, 2, "ERROR"},
                        page_case{"hostile_text", page_board::hostile, 1, "FAIL"},
                        page_case{"event_flood", page_board::flood, 1, "FAIL"},
                        page_case{"failing_alternation", page_board::double_events, 1, "FAIL", "alternation"},
                        page_case{"failing_latency", page_board::slow_replies, 1, "FAIL", "reply latency"}),
        [](const auto &p) { return p.param.name; });

} // namespace
