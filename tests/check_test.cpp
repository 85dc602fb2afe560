// ledcheck against ledsim, and against faulty boards made here from the
// simulator's own decisions with one fault each: the verdicts, the usage.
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
#include "ledcheck_runs.h"
#include "ledcheck.h"
#include "ledsim.h"
#include "require.h"
#include "scripted_board.h"
#include "servers.h"
#include "vyx_io_nonblock.h"
#include "wait.h"

namespace {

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

// --replies-last runs the replies after the timed checks and just before the
// latency measured from them; the report keeps its order and every verdict.
TEST(ledcheck, replies_last_come_after_the_timed_checks_in_the_same_report)
{
	fifo_dir pipes;
	process sim, check;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes));
	ASSERT_TRUE(check.start(
	        LEDCHECK_PATH,
	        with_ledsim_slack({"--replies-last", "--periods", "1", pipes.reply, pipes.command}),
	        stdio_mode::pipes));
	EXPECT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
	EXPECT_EQ(count_of(check.out, " PASS "), 7) << check.out;
	EXPECT_NE(
	        check.out.find("measured / expected\n 1  replies          PASS   255 of 255 answered right"),
	        std::string::npos)
	        << check.out;
	EXPECT_NE(check.out.find("over 255 replies"), std::string::npos) << check.out;
	const size_t idle = check.err.find("[1/7] no events while idle"),
	             burst = check.err.find("[4/7] a burst of commands"),
	             replies = check.err.find("[5/7] replies to 255 byte values"),
	             latency = check.err.find("[6/7] latency of the replies seen");
	EXPECT_NE(idle, std::string::npos) << check.err;
	EXPECT_LT(burst, replies) << check.err;
	EXPECT_LT(replies, latency) << check.err;
	EXPECT_NE(latency, std::string::npos) << check.err;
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
	// A stray byte that comes just after a command went out is that
	// command's answer as far as anyone on the line can tell; the row names
	// it either way.
	const bool named =
	        text.find(GetParam().names) != std::string::npos ||
	        (GetParam().or_names != nullptr && text.find(GetParam().or_names) != std::string::npos);
	EXPECT_TRUE(named) << "the row does not say what came: " << text;
	EXPECT_EQ(text.find("answered nothing"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(stray_bytes, hostile_board,
                         testing::Values(fault{.name = "zero_while_blinking",
                                               .failing_check = "periods",
                                               .stray_ms = 500,
                                               .stray = '\0',
                                               .stray_while_blinking = true,
                                               .names = "bytes outside the protocol (first 0x00 at ",
                                               .or_names = "answered 0x00, not "},
                                         fault{.name = "a_while_blinking",
                                               .failing_check = "periods",
                                               .stray_ms = 500,
                                               .stray = 'a',
                                               .stray_while_blinking = true,
                                               .names = "outside the protocol (first 'a' at ",
                                               .or_names = "answered 'a', not "},
                                         fault{.name = "Z_while_idle",
                                               .failing_check = "idle is quiet",
                                               .stray_ms = 700,
                                               .stray = 0x5a,
                                               .names = "outside the protocol (first 'Z' at ",
                                               .or_names = "answered 'Z', not "},
                                         fault{.name = "i_while_idle",
                                               .failing_check = "idle is quiet",
                                               .stray_ms = 700,
                                               .stray = 'i',
                                               .names = "outside the protocol (first 'i' at ",
                                               .or_names = "answered 'i', not "},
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

// A pseudo-terminal that stands for a serial line: both ends kept from the
// programs the test starts (or the line would never hang up), and closed at
// the end of the test.
struct serial_line {
	int master = -1, slave = -1;
	std::string name;
	bool open()
	{
		if (!open_pty(&master, &slave, &name, nullptr))
			return false;
		fcntl(master, F_SETFD, FD_CLOEXEC);
		fcntl(slave, F_SETFD, FD_CLOEXEC);
		return true;
	}
	~serial_line()
	{
		if (slave >= 0)
			close(slave);
		if (master >= 0)
			close(master);
	}
};

// On a terminal ledcheck speaks of a serial line, not a named pipe port.
TEST(ledcheck, calls_a_terminal_a_serial_line)
{
	serial_line line;
	if (!line.open())
		GTEST_SKIP() << "no pseudo-terminal here";
	ASSERT_EQ(flock(line.slave, LOCK_EX | LOCK_NB), 0); // another host has the line
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--wait", "1", line.name, line.name}, stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(5000), 2);
	EXPECT_EQ(check.err, "Serial line " + line.name + " is in use: another host already reads it\n");
}

// A board that keeps silent on a serial line is said after a second, with
// what ends the wait; Ctrl-C then ends ledcheck by the signal.
TEST(ledcheck, says_what_it_waits_for_on_a_terminal)
{
	serial_line line;
	if (!line.open())
		GTEST_SKIP() << "no pseudo-terminal here";
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {line.name, line.name}, stdio_mode::null_in));
	const std::string said = "ledcheck: waiting for the board on " + line.name + "... (Ctrl-C ends it)\n";
	ASSERT_TRUE(check.wait_err(said, 5000)) << check.err;
	check.pump(500);
	EXPECT_EQ(check.err, said) << "said more than once";
	kill(check.pid, SIGINT);
	EXPECT_EQ(check.wait_exit(5000), 128 + SIGINT) << check.err;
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

} // namespace

namespace {
// ledcheck on ledsim, with one of the test shim's faults in its calls.
// Only what does not hang on ledsim's pace is judged: its periods run slow
// on a loaded machine.
struct shim_case {
	const char *name;
	const char *fault;                 // the shim's variable
	std::vector<const char *> passing; // the checks that must pass
	bool in_poll = false;              // faked in poll(), which a select() build does not call
};

void PrintTo(const shim_case &c, std::ostream *os)
{
	*os << c.name;
}

class ledcheck_on_ledsim : public testing::TestWithParam<shim_case> {};

TEST_P(ledcheck_on_ledsim, passes_what_the_fault_touches)
{
	if (LEDLINK_SANITIZED)
		GTEST_SKIP() << "the sanitizers' interceptors come before the shim";
	if (GetParam().in_poll && wait_with_select)
		GTEST_SKIP() << "the shim fakes poll, and this build waits with select";
	fifo_dir pipes;
	process sim, check;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes));
	check.env_set = {"LD_PRELOAD=" LEDLINK_FAULT_SHIM, GetParam().fault};
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--periods", "1", pipes.reply, pipes.command},
	                        stdio_mode::pipes));
	EXPECT_GE(check.wait_exit(60000), 0) << check.out << check.err;
	for (const char *name : GetParam().passing)
		EXPECT_TRUE(reports(check.out, name, "PASS")) << name << "\n" << check.out;
}

INSTANTIATE_TEST_SUITE_P(
        shim_faults, ledcheck_on_ledsim,
        testing::Values(
                // The burst's answers may come while the burst still goes
                // out, and be read there, before the next command (a
                // ledcheck slowed between its writes, as on a loaded
                // machine): the burst still has every reply.
                shim_case{"slowed_between_its_writes", "LEDLINK_SLOW_BYTES_MS=5", {"burst"}},
                // A wait that said the reply pipe could be read, and nothing
                // there by the read (another reader took the byte; under
                // select() the board's end hung up and came back): ledcheck
                // waits again, within the read's deadline, and never blocks
                // in the read while the board waits for its next command.
                shim_case{"input_gone_by_the_read", "LEDLINK_FAKE_INPUT=20", {"replies", "burst"}, true}),
        [](const testing::TestParamInfo<shim_case> &row) { return std::string(row.param.name); });
} // namespace
