// Both programs under faults: peers killed or stopped, every byte value,
// paths that are not pipes, a terminal that goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <regex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

const std::string first_status = "T =  ??? ms, ticker =    0";

struct pair_run : testing::Test {
	fifo_dir pipes;
	process ctl, sim;

	void start_ctl(process &p)
	{
		ASSERT_TRUE(p.start(LEDCTL_PATH, {pipes.reply, pipes.command}, stdio_mode::pty));
	}
	void start_sim(process &p)
	{
		ASSERT_TRUE(p.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes));
	}
	// Both programs on the pipes, blinking at 50 ms.
	void start_blinking()
	{
		start_sim(sim);
		start_ctl(ctl);
		ASSERT_TRUE(ctl.wait_out(first_status, 3000));
		ctl.type("1");
		ASSERT_TRUE(ctl.wait_out("received: 'x'", 3000));
	}
	void quit(process &p)
	{
		p.type("q");
		EXPECT_EQ(p.wait_exit(8000), 0) << p.err;
		EXPECT_TRUE(same_termios(p.initial, p.settings()));
	}
};

TEST_F(pair_run, simulator_killed_while_blinking_and_a_new_one_started)
{
	start_blinking();
	kill(sim.pid, SIGKILL);
	ctl.pump(600);
	ASSERT_TRUE(ctl.running());

	process next;
	start_sim(next);
	next.pump(300);
	ctl.out.clear();
	ctl.type("h");
	EXPECT_TRUE(ctl.wait_out("send: 'h' received: 'h'", 3000)) << ctl.out;
	ctl.type("2");
	EXPECT_TRUE(ctl.wait_out("send: '2' received: 'a'", 3000)) << ctl.out;
	ctl.type("b");
	EXPECT_EQ(next.wait_exit(3000), 0);
	quit(ctl);
}

TEST_F(pair_run, controller_killed_while_blinking_and_a_new_one_started)
{
	start_blinking();
	ctl.kill_now();
	sim.pump(600);
	ASSERT_TRUE(sim.running()) << "the board died with its host";

	process next;
	start_ctl(next);
	ASSERT_TRUE(next.wait_out(first_status, 3000)) << next.out;
	next.type("h");
	EXPECT_TRUE(next.wait_out("received: 'h'", 3000)) << next.out;
	EXPECT_TRUE(next.wait_out("received: 'x'", 3000)) << "still blinking: " << next.out;
	next.type("b");
	EXPECT_EQ(sim.wait_exit(3000), 0);
	quit(next);
}

// The highest switch-on count the status lines in text show.
int highest_ticker(const std::string &text)
{
	int highest = -1;
	const std::regex ticker("ticker = +([0-9]+)");
	for (auto it = std::sregex_iterator(text.begin(), text.end(), ticker); it != std::sregex_iterator();
	     ++it)
		highest = std::max(highest, std::stoi((*it)[1]));
	return highest;
}

class next_host : public pair_run, public testing::WithParamInterface<bool> {};

// A host never reads what the board sent for the one before it, whether that
// one quit in order or was stopped and then killed.
TEST_P(next_host, reads_nothing_meant_for_the_last_one)
{
	const bool stopped = GetParam();
	start_blinking();
	if (stopped) {
		// The board goes on blinking into the pipe of a host that reads
		// nothing: 24 events, more switch-ons than the next host's bound
		// below, wait there for it (ledsim turns its spinner once an event).
		kill(ctl.pid, SIGSTOP);
		const int unread = count_of(sim.out, "\r") + 24;
		for (const long until = now_ms() + 10000;
		     count_of(sim.out, "\r") < unread && now_ms() < until;)
			sim.pump(20);
		ASSERT_GE(count_of(sim.out, "\r"), unread) << "the board stopped blinking";
		ctl.kill_now();
	} else {
		ctl.pump(1000);
		quit(ctl);
	}

	process next;
	start_ctl(next);
	ASSERT_TRUE(next.wait_out(first_status, 3000)) << next.out;
	next.pump(1000);
	// Blinking at 50 ms makes 10 switch-ons a second.
	EXPECT_LE(highest_ticker(next.out), 11) << next.out;
	EXPECT_GE(highest_ticker(next.out), 5) << "the board stopped serving: " << next.out;
	next.type("b");
	EXPECT_EQ(sim.wait_exit(3000), 0);
	quit(next);
}

INSTANTIATE_TEST_SUITE_P(last_host, next_host, testing::Bool(),
                         [](const auto &p) { return p.param ? "after_a_stopped_host" : "after_q"; });

// ledctl and ledsim with a relay between them that records every byte.
struct relayed : testing::Test {
	relay line;
	process ctl, sim;

	void start()
	{
		ASSERT_TRUE(sim.start(LEDSIM_PATH, {line.board_side.command, line.board_side.reply},
		                      stdio_mode::pipes));
		ASSERT_TRUE(ctl.start(LEDCTL_PATH, {line.host_side.reply, line.host_side.command},
		                      stdio_mode::pty));
		ASSERT_TRUE(line.connect(3000));
		ASSERT_TRUE(ctl.wait_out(first_status, 3000));
	}
	// Waits until n replies (events left out) have passed the relay.
	bool wait_replies(size_t n, int ms)
	{
		const long end = now_ms() + ms;
		while (without_events(line.replies()).size() < n && now_ms() < end)
			ctl.pump(20);
		return without_events(line.replies()).size() >= n;
	}
};

TEST_F(relayed, stopped_simulator_answers_every_command_in_order_when_continued)
{
	start();
	ctl.type("1");
	ASSERT_TRUE(wait_replies(1, 2000));
	kill(sim.pid, SIGSTOP);
	for (char key : std::string("h2h3sh")) {
		ctl.type(std::string(1, key));
		ctl.pump(150);
	}
	ctl.pump(100);
	kill(sim.pid, SIGCONT);
	ASSERT_TRUE(wait_replies(7, 3000)) << line.replies();
	ctl.pump(200);
	EXPECT_EQ(line.commands(), "1h2h3sh");
	EXPECT_EQ(without_events(line.replies()), "ahahaah") << "lost, doubled or out of order";
	EXPECT_TRUE(ctl.wait_out("send: 'h' received: 'h'", 2000));
	ctl.type("b");
	EXPECT_EQ(sim.wait_exit(3000), 0);
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0);
}

TEST_F(pair_run, controller_takes_every_byte_value_from_a_foreign_writer)
{
	start_ctl(ctl);
	peer board;
	ASSERT_TRUE(board.connect_board(pipes, 3000));
	ASSERT_TRUE(ctl.wait_out(first_status, 3000));
	std::string all;
	for (int b = 0; b < 256; b++)
		all += static_cast<char>(b);
	board.send(all);
	EXPECT_TRUE(ctl.wait_out("LED  on send: ' ' received: 'x', T =  ??? ms, ticker =    1", 2000))
	        << ctl.out;
	// 249 foreign bytes within a moment: all dropped, one warning.
	ctl.pump(100);
	EXPECT_EQ(count_of(ctl.err, "Warn: discar some characters\n"), 1) << ctl.err;
	board.send("h");
	EXPECT_TRUE(ctl.wait_out("received: 'h'", 2000));
	ctl.type("e");
	EXPECT_TRUE(board.read_until(1, 2000));
	EXPECT_EQ(board.got, "e");
	quit(ctl);
}

// A reply pipe whose read fails (a directory): Input, Output and Alarm end,
// the keys still reach the board, and q ends the program in order.
TEST(receive_error, ends_three_threads_and_keeps_sending_keys)
{
	fifo_dir pipes;
	const std::string directory = pipes.path("a-directory");
	ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
	const int board = open_read_now(pipes.command);
	process ctl;
	ASSERT_TRUE(ctl.start(LEDCTL_PATH, {directory, pipes.command}, stdio_mode::pty));
	EXPECT_TRUE(ctl.wait_err("Error: cannot receive data from in pipe\n", 3000)) << ctl.err;
	for (const char *line : {"Exit in_pipe thread ", "Exit output thread ", "Exit alarm thread "})
		EXPECT_TRUE(ctl.wait_err(line, 7000)) << line << " missing: " << ctl.err;
	EXPECT_EQ(ctl.err.find("Exit keyboard thread "), std::string::npos) << ctl.err;
	ASSERT_TRUE(ctl.running());
	ctl.type("h2");
	// The keys come one by one, as typed: a read may give the first alone.
	std::string got;
	for (const long end = now_ms() + 3000; got.size() < 2 && now_ms() < end;)
		got += read_fd_for(board, 50);
	EXPECT_EQ(got, "h2") << "keys are still sent";
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(3000), 0) << ctl.err;
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
	close(board);
}

// locked_file: a file that another process holds an flock on, as every
// process may hold one on /dev/null; only a FIFO or a terminal is a line
// that one reader owns.
enum class odd { directory, file, locked_file, dev_null };

struct odd_case {
	const char *name;
	bool ledctl;    // which program
	bool read_side; // the path of the pipe it reads, or of the one it writes
	odd kind;
	bool fails_to_open; // exit 100 with the message, or runs on
};

void PrintTo(const odd_case &c, std::ostream *os)
{
	*os << c.name;
}

class odd_path : public testing::TestWithParam<odd_case> {};

// Any path that opens like a pipe may take a pipe's place; none may crash
// a program or make it spin.
TEST_P(odd_path, gives_a_clear_message_or_runs_quietly)
{
	const odd_case &c = GetParam();
	fifo_dir pipes;
	std::string path = "/dev/null";
	if (c.kind == odd::directory) {
		path = pipes.path("a-directory");
		ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
	} else if (c.kind == odd::file || c.kind == odd::locked_file) {
		path = pipes.path("a-file");
		std::ofstream(path) << "h1";
	}
	const int locked = c.kind == odd::locked_file ? open(path.c_str(), O_RDONLY) : -1;
	if (locked >= 0) {
		ASSERT_EQ(flock(locked, LOCK_EX), 0);
	}
	// Each program's own order: the pipe it reads first.
	const std::string fifo_read = c.ledctl ? pipes.reply : pipes.command;
	const std::string fifo_write = c.ledctl ? pipes.command : pipes.reply;
	const std::string reads = c.read_side ? path : fifo_read;
	const std::string writes = c.read_side ? fifo_write : path;
	process p;
	ASSERT_TRUE(p.start(c.ledctl ? LEDCTL_PATH : LEDSIM_PATH, {reads, writes}, stdio_mode::pty));
	// Be the other end of the FIFO that is left, so that no open waits for ever.
	const int other = c.read_side ? open_read_now(fifo_write) : open_write_within(fifo_read, 200);

	if (c.fails_to_open) {
		EXPECT_EQ(p.wait_exit(3000), 100);
		EXPECT_EQ(p.err, open_failure(path, EISDIR));
	} else {
		p.pump(300);
		const long cpu = p.cpu_ticks();
		p.pump(1000);
		ASSERT_TRUE(p.running()) << p.status << " " << p.err;
		EXPECT_LE(p.cpu_ticks() - cpu, 10) << "clock ticks of CPU in one second";
		if (c.ledctl) {
			p.type("h");
			p.type("q");
			EXPECT_EQ(p.wait_exit(8000), 0) << p.err;
			EXPECT_TRUE(same_termios(p.initial, p.settings()));
		}
	}
	if (other >= 0)
		close(other);
	if (locked >= 0)
		close(locked);
}

INSTANTIATE_TEST_SUITE_P(
        paths, odd_path,
        testing::Values(odd_case{"ledctl_reply_directory", true, true, odd::directory, false},
                        odd_case{"ledctl_reply_file", true, true, odd::file, false},
                        odd_case{"ledctl_reply_dev_null", true, true, odd::dev_null, false},
                        odd_case{"ledctl_reply_locked_file", true, true, odd::locked_file, false},
                        odd_case{"ledctl_command_directory", true, false, odd::directory, true},
                        odd_case{"ledctl_command_file", true, false, odd::file, false},
                        odd_case{"ledctl_command_dev_null", true, false, odd::dev_null, false},
                        odd_case{"ledsim_command_directory", false, true, odd::directory, false},
                        odd_case{"ledsim_command_file", false, true, odd::file, false},
                        odd_case{"ledsim_command_dev_null", false, true, odd::dev_null, false},
                        odd_case{"ledsim_command_locked_file", false, true, odd::locked_file, false},
                        odd_case{"ledsim_reply_directory", false, false, odd::directory, true},
                        odd_case{"ledsim_reply_file", false, false, odd::file, false},
                        odd_case{"ledsim_reply_dev_null", false, false, odd::dev_null, false}),
        [](const auto &p) { return p.param.name; });

// A closed standard stream must not lend its number to a pipe: the reply
// pipe would be read as the keyboard, or would carry the spinner.
TEST_F(pair_run, controller_with_standard_input_closed_ends_and_sends_nothing)
{
	ASSERT_TRUE(ctl.start(LEDCTL_PATH, {pipes.reply, pipes.command}, stdio_mode::closed_in));
	peer board;
	ASSERT_TRUE(board.connect_board(pipes, 3000));
	board.send("hb");
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
	EXPECT_NE(ctl.err.find("set quit\n"), std::string::npos);
	EXPECT_EQ(board.read_for(100), "") << "board bytes were taken for keys";
}

TEST_F(pair_run, simulator_with_standard_streams_closed_keeps_its_reply_pipe_clean)
{
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::closed_io));
	peer host;
	ASSERT_TRUE(host.connect_host(pipes, 3000));
	host.send("1");
	ASSERT_TRUE(host.read_until(4, 2000));
	host.send("hb");
	EXPECT_EQ(sim.wait_exit(3000), 0);
	host.read_for(100);
	EXPECT_EQ(without_events(host.got), "ahb") << "the spinner went into the reply pipe: " << host.got;
	EXPECT_EQ(host.got.find('\r'), std::string::npos);
}

TEST_F(pair_run, controller_ends_when_its_terminal_goes_away)
{
	start_ctl(ctl);
	peer board;
	ASSERT_TRUE(board.connect_board(pipes, 3000));
	ASSERT_TRUE(ctl.wait_out(first_status, 3000));
	close(ctl.master_fd); // the terminal window is closed
	ctl.master_fd = ctl.in_fd = ctl.out_fd = -1;
	const long start = now_ms();
	EXPECT_NE(ctl.wait_exit(8000), -1) << "still running after its terminal went away";
	EXPECT_LT(now_ms() - start, 6500);
}

// A minute at the 50 ms period with every byte counted on the way, as three
// pairs of 20 s side by side: the same 1,200 periods, a third of the wait.
// Each pair's memory is sampled after 6 s and again at its end, and may grow
// by a share of the whole minute's bound as its 14 s are of the minute's 54.
struct soak : relayed, testing::WithParamInterface<int> {};

TEST_P(soak, at_50_ms_counts_every_event_and_answers_every_command)
{
	constexpr int seconds = 20;
	constexpr long growth_kib = 128 * (seconds - 6) / (60 - 6);
	// ledsim counts its own cycles, which a loaded machine stretches: its
	// periods are judged against the same cycles slept beside it.
	process control;
	ASSERT_TRUE(control.start(CYCLE_CONTROL_PATH, {}, stdio_mode::pipes));
	start();
	ctl.type("1");
	std::string typed = "1";
	long rss_ctl = -1, rss_sim = -1;
	const long start_ms = now_ms();
	for (int s = 1; s <= seconds; s++) {
		ctl.pump(1000);
		if (s % 10 == 5) {
			ctl.type("h");
			typed += 'h';
		}
		if (s == 6) {
			rss_ctl = status_kib("VmRSS", ctl.pid);
			rss_sim = status_kib("VmRSS", sim.pid);
		}
	}
	// Under a sanitizer the resident memory is mostly the sanitizer's own
	// (shadow memory, thread histories), which grows on its own account.
	if (!LEDLINK_SANITIZED) {
		EXPECT_LE(status_kib("VmRSS", ctl.pid) - rss_ctl, growth_kib) << "ledctl's memory grew";
		EXPECT_LE(status_kib("VmRSS", sim.pid) - rss_sim, growth_kib) << "ledsim's memory grew";
	}
	ctl.type("s");
	typed += 's';
	ASSERT_TRUE(wait_replies(typed.size(), 2000));
	ctl.pump(600); // the last events and redraws
	const std::string replies = line.replies();
	EXPECT_EQ(line.commands(), typed);
	std::string expected;
	for (char c : typed)
		expected += c == 'h' ? 'h' : 'a';
	EXPECT_EQ(without_events(replies), expected);

	// The windows' counts as the status line showed them.
	const std::regex field("T = +([0-9?]+) ms, ticker = +([0-9]+)");
	int shown_total = 0, last = 0, windows = 0;
	std::vector<int> periods;
	for (auto it = std::sregex_iterator(ctl.transcript.begin(), ctl.transcript.end(), field);
	     it != std::sregex_iterator(); ++it) {
		const int ticker = std::stoi((*it)[2]);
		if (ticker < last) {
			shown_total += last;
			windows++;
		}
		last = ticker;
		if ((*it)[1] != "???")
			periods.push_back(std::stoi((*it)[1]));
	}
	shown_total += last;
	const int relayed_on = count_of(replies, "x");
	EXPECT_NEAR(shown_total, relayed_on, 2)
	        << "switch-ons lost or counted twice over " << windows << " windows";
	EXPECT_GE(windows, seconds / 5 - 1);
	ASSERT_FALSE(periods.empty());
	control.close_input();
	ASSERT_EQ(control.wait_exit(3000), 0);
	const double cycle_ms = std::stod(control.out.substr(control.out.find("mean_us ") + 8)) / 1000;
	// Five cycles make the 50 ms period here. ledsim's cycles do more than
	// the control's (a reply, an event, the spinner, and the peers they
	// wake), so that under load they come out up to about 10 % longer; a
	// period of the wrong count of cycles (six for '1') is 20 % off on top.
	// The first window started before the '1' and the last may be cut short.
	const double period_ms = 5 * cycle_ms;
	const auto off_by = [&](int period) { return std::abs(period - period_ms) / period_ms; };
	int off = 0, worst = periods.size() > 2 ? periods[1] : 0;
	double sum = 0;
	for (size_t i = 1; i + 1 < periods.size(); i++) {
		sum += periods[i];
		off += off_by(periods[i]) > 0.25 ? 1 : 0;
		worst = off_by(periods[i]) > off_by(worst) ? periods[i] : worst;
	}
	const size_t judged = periods.size() > 2 ? periods.size() - 2 : 0;
	EXPECT_EQ(off, 0) << "T off by more than 25% of " << period_ms << " ms (5 cycles of the control) on "
	                  << off << " of " << judged << " status lines; the worst: " << worst << " ms";
	if (judged > 0) {
		EXPECT_NEAR(sum / static_cast<double>(judged), period_ms, period_ms * 0.15)
		        << "the mean T out of 15% of 5 control cycles";
	}
	EXPECT_GE(now_ms() - start_ms, seconds * 1000L);

	ctl.type("b");
	EXPECT_EQ(sim.wait_exit(3000), 0);
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0);
}

INSTANTIATE_TEST_SUITE_P(pairs, soak, testing::Values(1, 2, 3),
                         [](const auto &p) { return "pair_" + std::to_string(p.param) + "_of_3"; });

} // namespace
