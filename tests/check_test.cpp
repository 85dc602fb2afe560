// ledcheck against ledsim, and against faulty boards made here from the
// simulator's own decisions with one fault each.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include <unistd.h>

#include "harness.h"
#include "ledsim.h"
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
	ASSERT_TRUE(
	        check.start(LEDCHECK_PATH, {"--farewell", pipes.reply, pipes.command}, stdio_mode::pipes));
	EXPECT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
	EXPECT_EQ(count_of(check.out, " PASS "), 8) << check.out;
	EXPECT_NE(check.out.find("the first was 'o', as from a fresh board"), std::string::npos) << check.out;
	EXPECT_NE(check.err.find("[4/8] periods, about"), std::string::npos) << "no progress line";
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
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--periods", "1,2,3,4", line.name[1], line.name[1]},
	                        stdio_mode::pipes));
	EXPECT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
	EXPECT_EQ(count_of(check.out, " PASS "), 7) << check.out;
}

struct fault {
	const char *name;
	const char *failing_check;
	bool h_answers_a;
	bool slow;          // cycles 25% long
	bool double_events; // each event sent twice
	bool blink_after_s; // 's' is answered but does not stop
	int drop_every;     // every n-th reply is not sent
};

void PrintTo(const fault &c, std::ostream *os)
{
	*os << c.name;
}

// A board built from the simulator's decisions, with the given fault.
void run_faulty_board(const fifo_dir &pipes, const fault &f, const std::atomic<bool> &stop)
{
	const int in = open_read_now(pipes.command);
	const int out = open_write_within(pipes.reply, 10000);
	sim_data s = sim_data_initial;
	int elapsed = 0, replies = 0;
	while (!stop && !s.quit && out >= 0) {
		char c = 0;
		if (io_getc_timeout(in, 0, &c) == 1) {
			const bool was_blinking = s.blinking;
			sim_command(&s, static_cast<unsigned char>(c));
			if (f.blink_after_s && c == 's')
				s.blinking = was_blinking;
			if (f.h_answers_a && c == 'h')
				s.reply = 'a';
			if (f.drop_every == 0 || ++replies % f.drop_every != 0)
				io_putc(out, s.reply);
		}
		usleep(f.slow ? 12500 : 10000);
		if (const char event = blink_tick(&s, &elapsed)) {
			io_putc(out, event);
			if (f.double_events)
				io_putc(out, event);
		}
	}
	close(in);
	if (out >= 0)
		close(out);
}

// Runs ledcheck, timing periods 1 and 2, against a harness board with the
// given fault; returns its exit status and its report in *report.
int check_board(const fault &f, std::string *report)
{
	fifo_dir pipes;
	std::atomic<bool> stop{false};
	std::thread board([&] { run_faulty_board(pipes, f, stop); });
	process check;
	const bool started = check.start(LEDCHECK_PATH, {"--periods", "1,2", pipes.reply, pipes.command},
	                                 stdio_mode::pipes);
	const int status = started ? check.wait_exit(60000) : -1;
	stop = true;
	board.join();
	*report = check.out + check.err;
	return status;
}

class faulty_board : public testing::TestWithParam<fault> {};

TEST_P(faulty_board, fails_naming_the_check)
{
	std::string report;
	EXPECT_EQ(check_board(GetParam(), &report), 1) << report;
	EXPECT_TRUE(reports(report, GetParam().failing_check, "FAIL")) << report;
}

INSTANTIATE_TEST_SUITE_P(cases, faulty_board,
                         testing::Values(fault{"h_answered_a", "replies", true, false, false, false, 0},
                                         fault{"slow", "periods", false, true, false, false, 0},
                                         fault{"double_events", "alternation", false, false, true, false, 0},
                                         fault{"blinks_after_s", "change and stop", false, false, false, true,
                                               0},
                                         fault{"drops_replies", "replies", false, false, false, false, 40}),
                         [](const auto &p) { return p.param.name; });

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

TEST_P(usage_error, exits_2_with_the_usage)
{
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, GetParam().args, stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(3000), 2);
	EXPECT_NE(check.err.find("usage: ledcheck"), std::string::npos) << check.err;
	EXPECT_EQ(check.out, "");
}

INSTANTIATE_TEST_SUITE_P(cases, usage_error,
                         testing::Values(usage_case{"tolerance_without_value", {"--tolerance"}},
                                         usage_case{"tolerance_zero", {"--tolerance", "0"}},
                                         usage_case{"tolerance_not_a_number", {"--tolerance", "5%"}},
                                         usage_case{"period_six", {"--periods", "1,6"}},
                                         usage_case{"periods_empty", {"--periods", ","}},
                                         usage_case{"unknown_option", {"--bogus"}},
                                         usage_case{"three_paths", {"a", "b", "c"}}),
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

TEST(ledcheck, help_and_version)
{
	process help, version;
	ASSERT_TRUE(help.start(LEDCHECK_PATH, {"--help"}, stdio_mode::null_in));
	EXPECT_EQ(help.wait_exit(3000), 0);
	EXPECT_EQ(help.out.find("usage: ledcheck [options] [reply-path [command-path]]\n"), 0U);
	ASSERT_TRUE(version.start(LEDCHECK_PATH, {"--version"}, stdio_mode::null_in));
	EXPECT_EQ(version.wait_exit(3000), 0);
	EXPECT_EQ(version.out, "ledcheck 1.0.0\n");
}

} // namespace
