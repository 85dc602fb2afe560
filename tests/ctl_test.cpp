// ledctl as a user and a board see it: the real program on a pty, a board
// scripted by the test on private FIFOs.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <type_traits>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "link_lock.h"
#include "wait.h"

namespace {

const std::string first_status = "\rLED  on send: ' ' received: '?', T =  ??? ms, ticker =    0";

// Whether the lines stand in text in this order; status line redraws may
// fall between them.
bool lines_in_order(const std::string &text, const std::vector<std::string> &lines)
{
	size_t at = 0;
	for (const std::string &line : lines) {
		at = text.find(line + "\r\n", at);
		if (at == std::string::npos)
			return false;
	}
	return true;
}

std::vector<std::string> create_lines()
{
	std::vector<std::string> lines;
	for (const char *label : {"Keyboard", "Output", "Input", "Alarm"})
		lines.push_back(std::string("Create thread '") + label + "' OK");
	return lines;
}

std::vector<std::string> join_lines(int keyboard_value)
{
	std::vector<std::string> lines;
	for (const char *label : {"Keyboard", "Output", "Input", "Alarm"}) {
		const int value = std::string(label) == "Keyboard" ? keyboard_value : 0;
		lines.push_back(std::string("Call join to the thread ") + label);
		lines.push_back(std::string("Joining the thread ") + label + " has been OK - exit value " +
		                std::to_string(value));
	}
	return lines;
}

struct ledctl_run : testing::Test {
	fifo_dir pipes;
	process ctl;
	peer board;

	void start(stdio_mode mode = stdio_mode::pty)
	{
		ASSERT_TRUE(ctl.start(LEDCTL_PATH, {pipes.reply, pipes.command}, mode));
	}
	void start_connected(stdio_mode mode = stdio_mode::pty)
	{
		start(mode);
		ASSERT_TRUE(board.connect_board(pipes, 3000)) << ctl.wait_exit(0) << ctl.err;
		ASSERT_TRUE(ctl.wait_out(first_status, 3000)) << ctl.out;
	}
	// Another writer fills the command pipe to the last byte; returns its
	// descriptor, or -1.
	int fill_command_pipe() const
	{
		const int filler = open(pipes.command.c_str(), O_WRONLY | O_NONBLOCK);
		const std::string page(4096, 'z');
		while (filler >= 0 && write(filler, page.data(), page.size()) > 0) {
		}
		while (filler >= 0 && write(filler, "z", 1) == 1) {
		}
		return filler;
	}
	// Types q and expects the orderly end: join lines, status 0, the terminal as before.
	void quit_in_order(int keyboard_value = 0)
	{
		const long start = now_ms();
		const size_t before = ctl.transcript.size();
		ctl.type("q");
		EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
		EXPECT_LT(now_ms() - start, 6000);
		EXPECT_TRUE(lines_in_order(ctl.transcript, join_lines(keyboard_value))) << ctl.transcript;
		// The Output thread's pass that sees quit still draws the line.
		const std::string after = ctl.transcript.substr(before);
		EXPECT_LT(after.find("\rLED"), after.find("Joining the thread Output"))
		        << "no last status line: " << after;
		EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
	}
};

class start_order : public ledctl_run, public testing::WithParamInterface<bool> {};

TEST_P(start_order, connects_either_way_and_quits_in_order)
{
	const bool board_first = GetParam();
	if (board_first)
		board.in_fd = open_read_now(pipes.command);
	start();
	if (!board_first) {
		ctl.pump(300);
		EXPECT_EQ(ctl.out + ctl.err, "") << "printed while its peer was absent";
		EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()))
		        << "raw mode before both pipes were open";
	}
	ASSERT_TRUE(board.connect_board(pipes, 3000));
	ASSERT_TRUE(ctl.wait_out(first_status, 3000)) << ctl.out;
	ASSERT_TRUE(ctl.wait_out("Create thread 'Alarm' OK\r\n", 2000));
	EXPECT_EQ(ctl.out.find("Create thread 'Keyboard' OK\r\n"), 0U) << ctl.out;
	EXPECT_TRUE(lines_in_order(ctl.out, create_lines())) << ctl.out;
	EXPECT_FALSE(same_termios(ctl.initial, ctl.settings())) << "the terminal is not in raw mode";

	quit_in_order();
	EXPECT_EQ(board.read_for(100), "") << "q sent something";
	// Each exit line whole, once: the name, then the identifier as this
	// platform prints it (a number where pthread_t is an integer).
	const std::string id = std::is_pointer_v<pthread_t> ? "0x[0-9a-f]+" : "[0-9]+";
	for (const char *name : {"keyboard", "output", "in_pipe", "alarm"}) {
		const std::regex line(std::string("(^|\n)Exit ") + name + " thread " + id + "\n");
		EXPECT_EQ(std::distance(std::sregex_iterator(ctl.err.begin(), ctl.err.end(), line),
		                        std::sregex_iterator()),
		          1)
		        << name << " in: " << ctl.err;
	}
	EXPECT_EQ(ctl.err.find("set quit\n"), 0U);
}

INSTANTIATE_TEST_SUITE_P(who_starts_first, start_order, testing::Bool(),
                         [](const auto &p) { return p.param ? "board_first" : "ledctl_first"; });

TEST_F(ledctl_run, sends_exactly_the_command_keys)
{
	start_connected();
	// Upper case, other digits, Enter, Ctrl-C and Ctrl-Z arrive as plain bytes and send nothing.
	ctl.type("1Q2x30645\r\x03\x1a"
	         "behss");
	ASSERT_TRUE(board.read_until(10, 2000));
	EXPECT_EQ(board.got, "12345behss");
	EXPECT_TRUE(ctl.running()) << "a key ended the program";
	EXPECT_TRUE(ctl.wait_out("send: 's' received: '?'", 2000)) << ctl.out;
	EXPECT_EQ(ctl.err, "") << "ignored keys printed something";
	quit_in_order();
	EXPECT_EQ(board.read_for(100), "");
}

TEST_F(ledctl_run, replies_drive_the_led_state_and_the_last_byte)
{
	start_connected();
	struct step {
		const char *keys;  // typed, then read back by the board
		const char *reply; // sent by the board afterwards
		const char *shown; // expected on the status line
	};
	const step steps[] = {
	        {"e", "a", "LED off send: 'e' received: 'a'"},
	        {"s", "a", "LED  on send: 's' received: 'a'"},
	        {"e", "a", "LED off send: 'e' received: 'a'"},
	        // Both sent before the first 'a' is handled: both are read against '1'.
	        {"s1", "aa", "LED off send: '1' received: 'a'"},
	        {"", "x", "LED  on send: '1' received: 'x', T =  ??? ms, ticker =    1"},
	        {"", "o", "LED off send: '1' received: 'o', T =  ??? ms, ticker =    1"},
	        {"", "i", "LED off send: '1' received: 'i'"},
	        {"h", "h", "LED off send: 'h' received: 'h'"},
	        {"", "f", "LED off send: 'h' received: 'f'"},
	};
	for (const step &s : steps) {
		board.got.clear();
		ctl.type(s.keys);
		ASSERT_TRUE(board.read_until(strlen(s.keys), 2000)) << s.keys;
		board.send(s.reply);
		ctl.out.clear();
		EXPECT_TRUE(ctl.wait_out(s.shown, 2000)) << s.shown << " not in: " << ctl.out;
	}
	EXPECT_EQ(ctl.err, "");
	quit_in_order();
}

TEST_F(ledctl_run, discards_foreign_bytes_with_a_warning_a_second_and_no_redraw)
{
	start_connected();
	board.send("h");
	ASSERT_TRUE(ctl.wait_out("received: 'h'", 2000));
	ctl.out.clear();
	// Foreign bytes 30 ms apart: each is its own pass, none reaches the
	// 500 ms time-out, and a pass that discards does not wake the Output thread.
	const std::string foreign = std::string("zAceg\n\x80\xff\x01") + std::string(11, 'z');
	for (char c : foreign) {
		board.send(std::string(1, c));
		ctl.pump(30);
	}
	ctl.pump(50);
	EXPECT_EQ(count_of(ctl.err, "Warn: discar some characters\n"), 1)
	        << "at most one a second: " << ctl.err;
	EXPECT_LE(count_of(ctl.out, "\rLED"), 3) << "discarded bytes redrew the status line";
	EXPECT_EQ(ctl.out.find("received: 'z'"), std::string::npos);
	// A second later the next foreign byte is warned about again.
	ctl.pump(1000);
	board.send("z");
	EXPECT_TRUE(ctl.wait_err("Warn: discar some characters\nWarn: discar some characters\n", 2000))
	        << ctl.err;
	quit_in_order();
}

// A board on the wrong baud rate: a megabyte of foreign bytes.
TEST_F(ledctl_run, a_flood_of_foreign_bytes_keeps_the_status_line_and_q)
{
	start_connected();
	std::string flood;
	unsigned seed = 1;
	while (flood.size() < 1000000) {
		seed = seed * 1103515245U + 12345U;
		const char c = static_cast<char>(seed >> 16);
		if (std::string("ahbfixo").find(c) == std::string::npos)
			flood += c;
	}
	std::atomic<bool> stop{false};
	std::thread writer([&] { board.send_all(flood, &stop); });
	ctl.pump(2000);
	board.send("x");
	ctl.type("2");
	EXPECT_TRUE(ctl.wait_out("send: '2'", 5000)) << "the status line was lost";
	const long start = now_ms();
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0);
	EXPECT_LT(now_ms() - start, 6000);
	stop = true;
	writer.join();
	board.close_out();
	EXPECT_LT(count_of(ctl.err, "Warn: discar some characters\n"), 30);
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
}

TEST_F(ledctl_run, measures_the_period_every_five_seconds)
{
	const long start = now_ms();
	start_connected();
	board.send("xoxoxoxoxo"); // five switch-ons in the first window
	ASSERT_TRUE(ctl.wait_out("T =  ??? ms, ticker =    5", 2000)) << ctl.out;
	ctl.out.clear();
	ASSERT_TRUE(ctl.wait_out("T =  500 ms, ticker =    0", 7000)) << ctl.out;
	EXPECT_GE(now_ms() - start, 4500) << "the first tick came before its 5 s window";
	ctl.out.clear();
	// An empty window forgets the period.
	EXPECT_TRUE(ctl.wait_out("T =  ??? ms, ticker =    0", 7000)) << ctl.out;
	quit_in_order();
}

TEST_F(ledctl_run, failed_send_ends_in_order_with_exit_value_one)
{
	start_connected();
	board.close_in();
	board.close_out();
	ctl.type("s");
	EXPECT_TRUE(ctl.wait_err("ERROR: Cannot send command to Nucleo, exit program\n", 2000)) << ctl.err;
	EXPECT_EQ(ctl.wait_exit(8000), 1) << "a failed send must show in the exit status: " << ctl.err;
	EXPECT_TRUE(lines_in_order(ctl.transcript, join_lines(1))) << ctl.transcript;
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
}

// A q that is waiting before the threads start still ends the program: the
// Output thread's last pass does not wait for a broadcast that has already
// been given. A shim starts Output and Alarm (the second and fourth created)
// 1.5 s late, so that Keyboard and Input have ended, with their broadcasts
// given, before either looks; Alarm then finds quit set at its start and
// never broadcasts, so an Output that waited on its last pass would wait for
// ever.
TEST(ledctl_early_quit, q_typed_before_the_board_connects_still_ends)
{
	if (LEDLINK_SANITIZED)
		GTEST_SKIP() << "the sanitizers' own pthread_create comes before the shim";
	fifo_dir pipes;
	process ctl;
	peer board;
	ctl.env_set = {"LD_PRELOAD=" LEDLINK_FAULT_SHIM, "LEDLINK_DELAY_THREADS=2,4"};
	ASSERT_TRUE(ctl.start(LEDCTL_PATH, {pipes.reply, pipes.command}, stdio_mode::pipes));
	ctl.type("3q");
	ASSERT_TRUE(board.connect_board(pipes, 3000));
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.out << ctl.err;
	EXPECT_EQ(board.read_for(20), "3");
	EXPECT_NE(ctl.out.find("Joining the thread Output has been OK"), std::string::npos) << ctl.out;
}

struct stdin_case {
	stdio_mode mode;
	const char *keys;
};

void PrintTo(const stdin_case &c, std::ostream *os)
{
	*os << c.keys;
}

class not_a_terminal : public ledctl_run, public testing::WithParamInterface<stdin_case> {};

TEST_P(not_a_terminal, runs_and_ends_at_end_of_input)
{
	start_connected(GetParam().mode);
	if (GetParam().mode == stdio_mode::pipes) {
		ctl.type(GetParam().keys);
		ASSERT_TRUE(board.read_until(strlen(GetParam().keys), 2000));
		EXPECT_EQ(board.got, GetParam().keys);
		ctl.close_input();
	}
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
	EXPECT_NE(ctl.out.find("Joining the thread Alarm has been OK - exit value 0\n"), std::string::npos)
	        << ctl.out;
}

INSTANTIATE_TEST_SUITE_P(standard_input, not_a_terminal,
                         testing::Values(stdin_case{stdio_mode::pipes, "3h"},
                                         stdin_case{stdio_mode::null_in, ""}),
                         [](const auto &p) {
	                         return p.param.mode == stdio_mode::pipes ? "pipe" : "dev_null";
                         });

struct keys_file_case {
	const char *keys;
	std::vector<std::string> console; // what ledsim says, in order
};

void PrintTo(const keys_file_case &c, std::ostream *os)
{
	*os << c.keys;
}

class keys_file : public testing::TestWithParam<keys_file_case> {};

// ledctl < keys.txt drives the board to the last key, although ledsim drops
// what a host that has gone left: ledctl waits for the replies before it ends.
TEST_P(keys_file, is_carried_out_to_the_last_key)
{
	fifo_dir pipes;
	process sim, ctl;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes));
	ASSERT_TRUE(ctl.start(LEDCTL_PATH, {pipes.reply, pipes.command}, stdio_mode::pipes));
	const std::string keys = GetParam().keys;
	ASSERT_EQ(write(ctl.in_fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
	ctl.close_input();
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
	EXPECT_EQ(sim.wait_exit(3000), 0) << "the farewell at the end was not carried out: " << sim.out;
	size_t at = 0;
	for (const std::string &line : GetParam().console) {
		at = sim.out.find(line + "\n", at);
		ASSERT_NE(at, std::string::npos) << line << " missing from: " << sim.out;
		at += line.size();
	}
}

INSTANTIATE_TEST_SUITE_P(typed_keys, keys_file,
                         testing::Values(keys_file_case{"hhhhb", {"hello", "hello", "hello", "hello", "bye"}},
                                         keys_file_case{"1hhsb", {"hello", "hello", "stop-s", "bye"}}),
                         [](const auto &p) { return std::string(p.param.keys); });

TEST_F(ledctl_run, stays_quiet_while_the_board_is_gone_and_carries_on_when_it_is_back)
{
	start_connected();
	board.close_in();
	board.close_out();
	ctl.pump(200);
	ctl.out.clear();
	const long cpu_before = ctl.cpu_ticks();
	ctl.pump(2000);
	EXPECT_LE(count_of(ctl.out, "\rLED"), 7) << "about two redraws a second, not a busy loop";
	EXPECT_LE(ctl.cpu_ticks() - cpu_before, 10) << "clock ticks of CPU in 2 s";

	ASSERT_TRUE(board.connect_board(pipes, 2000));
	board.send("h");
	EXPECT_TRUE(ctl.wait_out("received: 'h'", 2000)) << ctl.out;
	ctl.type("2");
	EXPECT_TRUE(board.read_until(1, 2000));
	EXPECT_EQ(board.got, "2");
	quit_in_order();
}

TEST_F(ledctl_run, ignores_arguments_after_the_second)
{
	ASSERT_TRUE(ctl.start(LEDCTL_PATH, {pipes.reply, pipes.command, pipes.path("third"), "fourth"},
	                      stdio_mode::pty));
	ASSERT_TRUE(board.connect_board(pipes, 3000));
	ASSERT_TRUE(ctl.wait_out(first_status, 3000));
	ctl.type("h");
	EXPECT_TRUE(board.read_until(1, 2000));
	quit_in_order();
}

// With the command pipe full, the Keyboard thread must neither hold the lock
// nor stop hearing keys: the board's bytes are still shown, and 'q' ends it.
TEST_F(ledctl_run, full_command_pipe_stops_neither_the_status_line_nor_q)
{
	start_connected();
	// Another writer fills the command pipe; the board reads none of it.
	const int filler = fill_command_pipe();
	ASSERT_GE(filler, 0);
	ctl.type("h");
	ctl.pump(200);
	ctl.out.clear();
	board.send("xoxox");
	EXPECT_TRUE(ctl.wait_out("received: 'x', T =  ??? ms, ticker =    3", 2000))
	        << "no redraw while a command waits for room: " << ctl.out;
	const long start = now_ms();
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
	EXPECT_LT(now_ms() - start, 6000);
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
	close(filler);
	board.got.clear();
	board.read_until(70000, 500);
	EXPECT_EQ(board.got.find('h'), std::string::npos) << "the key waiting for room was sent after q";
}

// Keys typed while ledctl shuts down must not reach the next program unseen:
// each is either discarded or echoed. A shell reads a line after ledctl ends.
TEST(ledctl_shutdown, keys_typed_after_q_are_dropped_or_echoed)
{
	fifo_dir pipes;
	process ctl;
	peer board;
	ASSERT_TRUE(ctl.start("sh",
	                      {"-c", "\"$0\" \"$@\"; read line; echo \"next program read: $line\"",
	                       LEDCTL_PATH, pipes.reply, pipes.command},
	                      stdio_mode::pty));
	ASSERT_TRUE(board.connect_board(pipes, 3000));
	ASSERT_TRUE(ctl.wait_out(first_status, 3000)) << ctl.out;
	ctl.type("q");
	ASSERT_TRUE(ctl.wait_out("Joining the thread Keyboard has been OK", 3000)) << ctl.out;
	ctl.pump(300);
	ctl.type("rm -rf x\r");
	ASSERT_TRUE(ctl.wait_out("Joining the thread Alarm", 8000)) << ctl.out;
	ctl.pump(300);
	ctl.type("end\r");
	ASSERT_TRUE(ctl.wait_out("next program read: ", 3000)) << ctl.transcript;
	EXPECT_EQ(ctl.wait_exit(3000), 0);
	// Read by the next program, the line must have been echoed before.
	if (ctl.transcript.find("next program read: rm -rf x") != std::string::npos) {
		EXPECT_EQ(count_of(ctl.transcript, "rm -rf x"), 2) << "typed unseen: " << ctl.transcript;
	}
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
}

// Bytes that wait in the reply FIFO when ledctl opens it were written for an
// earlier host: a stand-in reader held the FIFO open so that they could be
// written, and lets go only after ledctl has opened it.
TEST(ledctl_open, shows_nothing_written_before_it_opened_the_reply_pipe)
{
	fifo_dir pipes;
	const int stand_in = open_read_now(pipes.reply);
	const int old_board = open(pipes.reply.c_str(), O_WRONLY | O_NONBLOCK);
	ASSERT_GE(old_board, 0);
	ASSERT_EQ(write(old_board, "xoxoxoxoxh", 10), 10);
	process ctl;
	ASSERT_TRUE(ctl.start(LEDCTL_PATH, {pipes.reply, pipes.command}, stdio_mode::pty));
	ctl.pump(500);
	close(stand_in);
	peer board;
	ASSERT_TRUE(board.connect_board(pipes, 3000));
	ASSERT_TRUE(ctl.wait_out(first_status, 3000)) << ctl.out;
	ctl.pump(700);
	EXPECT_EQ(ctl.out.find("received: 'x'"), std::string::npos) << ctl.out;
	EXPECT_EQ(ctl.out.find("received: 'h'"), std::string::npos) << ctl.out;
	board.send("h");
	EXPECT_TRUE(ctl.wait_out("received: 'h', T =  ??? ms, ticker =    0", 2000)) << ctl.out;
	close(old_board);
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
}

// A board on a serial line: a pseudo-terminal pair whose slave is behind a
// link path, as /dev/serial/by-id/... is; a new pair behind the same path is
// the board plugged in again.
struct pluggable_board {
	int master = -1;
	std::string link;
	std::string got;
	bool plug()
	{
		int slave = -1;
		std::string name;
		if (!open_pty(&master, &slave, &name, nullptr))
			return false;
		// Not inherited by the programs the test starts, or it would never hang up.
		fcntl(master, F_SETFD, FD_CLOEXEC);
		termios raw{};
		tcgetattr(slave, &raw);
		cfmakeraw(&raw);
		tcsetattr(slave, TCSANOW, &raw);
		close(slave);
		unlink(link.c_str());
		return symlink(name.c_str(), link.c_str()) == 0;
	}
	// The node goes first, as a device's does: a link left naming a freed
	// pty could lead ledctl to a pty that another test has taken meanwhile.
	void unplug()
	{
		unlink(link.c_str());
		if (master >= 0)
			close(master);
		master = -1;
	}
	std::string read_for(int ms)
	{
		const std::string now = read_fd_for(master, ms);
		got += now;
		return now;
	}
	void send(char c)
	{
		EXPECT_EQ(write(master, &c, 1), 1);
	}
	~pluggable_board()
	{
		unplug();
	}
};

struct board_replugged : testing::Test {
	fifo_dir dir; // a private folder for the link
	pluggable_board board;
	process ctl;
	void SetUp() override
	{
		board.link = dir.path("board");
		ASSERT_TRUE(board.plug()) << "no pseudo-terminal";
		ASSERT_TRUE(ctl.start(LEDCTL_PATH, {board.link, board.link}, stdio_mode::pty));
		ASSERT_TRUE(ctl.wait_out(first_status, 3000)) << ctl.out << ctl.err;
		ctl.type("h");
		ASSERT_EQ(board.read_for(500), "h");
	}
	void expect_gone()
	{
		const long start = now_ms();
		board.unplug();
		ASSERT_TRUE(ctl.wait_err(
		        "Board gone from " + board.link + ": waiting for it to come back (q quits)\n", 3000))
		        << ctl.err;
		EXPECT_LT(now_ms() - start, 1500) << "said late";
	}
	void quit_with_terminal_back()
	{
		ctl.type("q");
		EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
		EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
	}
};

// Flashed again, the board re-enumerates behind the same path: ledctl says it
// is gone, waits quietly without sending, and carries on when it is back.
TEST_F(board_replugged, waits_for_the_board_and_carries_on_when_it_is_back)
{
	expect_gone();
	const long cpu_before = ctl.cpu_ticks();
	ctl.type("3");
	ctl.pump(1000);
	EXPECT_LE(ctl.cpu_ticks() - cpu_before, 10) << "clock ticks of CPU in 1 s while waiting";
	EXPECT_TRUE(ctl.running());

	ASSERT_TRUE(board.plug());
	EXPECT_TRUE(ctl.wait_err("Board back on " + board.link + "\n", 3000)) << ctl.err;
	EXPECT_EQ(board.read_for(300), "") << "a key typed while the board was gone was sent";
	termios now{};
	ASSERT_EQ(tcgetattr(board.master, &now), 0);
	EXPECT_EQ(now.c_lflag & ICANON, 0U) << "the line's settings were not given again";
	ctl.type("h");
	EXPECT_EQ(board.read_for(1000), "h");
	board.send('h');
	EXPECT_TRUE(ctl.wait_out("send: 'h' received: 'h'", 2000)) << ctl.out;
	quit_with_terminal_back();
}

// A board that never comes back does not keep 'q' from ending the program.
TEST_F(board_replugged, q_ends_it_while_the_board_is_gone)
{
	expect_gone();
	quit_with_terminal_back();
	EXPECT_EQ(ctl.err.find("cannot receive"), std::string::npos) << ctl.err;
}

// Something other than an emulator's lock at PATH.lock (here a FIFO nobody
// writes, whose plain open would wait for a writer): the reconnect neither
// waits on it nor takes the line, and q still ends at once.
TEST_F(board_replugged, a_fifo_at_the_lock_path_neither_stops_q_nor_lets_the_link_in)
{
	expect_gone();
	ASSERT_EQ(mkfifo((board.link + ".lock").c_str(), 0600), 0);
	ASSERT_TRUE(board.plug());
	ctl.pump(700);
	EXPECT_EQ(ctl.err.find("Board back"), std::string::npos) << ctl.err;
	const long start = now_ms();
	quit_with_terminal_back();
	EXPECT_LT(now_ms() - start, 6000);
	unlink((board.link + ".lock").c_str());
}

// An emulator's link is opened only while its lock is held and the link
// leads to the terminal the lock names: a held lock over a link that now
// leads to another program's terminal lets nothing in, and that terminal is
// neither written nor set; a stale lock (held by nobody) neither.
TEST_F(board_replugged, an_emulators_link_is_opened_only_when_it_leads_to_its_terminal)
{
	expect_gone();
	// Another program's terminal behind the link, under a held lock that names ours.
	int other_master = -1, other_slave = -1;
	std::string other;
	ASSERT_TRUE(open_pty(&other_master, &other_slave, &other, nullptr));
	fcntl(other_master, F_SETFD, FD_CLOEXEC);
	const termios other_before = [&] {
		termios t{};
		tcgetattr(other_slave, &t);
		return t;
	}();
	ASSERT_TRUE(board.plug());
	char ours[256] = "";
	ASSERT_GT(readlink(board.link.c_str(), ours, sizeof ours - 1), 0);
	int lock = -1, error = 0;
	// The lock is taken in a child, since a lock of our own would not be seen by us.
	int to_child[2], from_child[2];
	ASSERT_EQ(pipe(to_child), 0);
	ASSERT_EQ(pipe(from_child), 0);
	const pid_t holder = fork();
	if (holder == 0) {
		close(to_child[1]);
		close(from_child[0]);
		const bool ok = take_link_lock(board.link.c_str(), 0, &lock, &error) == lock_result::taken &&
		                record_link_line(lock, ours);
		char c = ok ? 'y' : 'n';
		if (write(from_child[1], &c, 1) != 1 || read(to_child[0], &c, 1) < 0)
			_exit(1);
		_exit(0);
	}
	close(to_child[0]);
	close(from_child[1]);
	char ready = 0;
	ASSERT_EQ(read(from_child[0], &ready, 1), 1);
	ASSERT_EQ(ready, 'y');
	unlink(board.link.c_str());
	ASSERT_EQ(symlink(other.c_str(), board.link.c_str()), 0);
	EXPECT_EQ(probe_link(board.link.c_str()), link_owner::elsewhere);
	ctl.pump(700);
	EXPECT_EQ(ctl.err.find("Board back"), std::string::npos) << ctl.err;
	EXPECT_EQ(read_fd_for(other_master, 100), "") << "written into another program's terminal";
	termios other_now{};
	tcgetattr(other_slave, &other_now);
	EXPECT_TRUE(same_termios(other_before, other_now)) << "another program's terminal was set";

	// Back to the terminal the lock names: the board is back.
	unlink(board.link.c_str());
	ASSERT_EQ(symlink(ours, board.link.c_str()), 0);
	EXPECT_EQ(probe_link(board.link.c_str()), link_owner::live);
	EXPECT_TRUE(ctl.wait_err("Board back on " + board.link + "\n", 3000)) << ctl.err;
	expect_gone();

	// The holder gone, the lock is stale: nothing is opened.
	close(to_child[1]);
	waitpid(holder, nullptr, 0);
	close(from_child[0]);
	ASSERT_TRUE(board.plug());
	EXPECT_EQ(probe_link(board.link.c_str()), link_owner::stale);
	ctl.pump(700);
	EXPECT_EQ(count_of(ctl.err, "Board back"), 1) << ctl.err;
	quit_with_terminal_back();
	unlink((board.link + ".lock").c_str());
	close(other_slave);
	close(other_master);
}

// Another writer takes the room between the Keyboard thread's poll and its
// write: a shim reports room once while the pipe is full. The write under
// the lock must come back at once and the key wait for real room.
TEST_F(ledctl_run, room_taken_after_the_poll_sends_the_key_back_to_waiting)
{
	if (LEDLINK_SANITIZED)
		GTEST_SKIP() << "the sanitizers' own poll comes before the shim";
	if (wait_with_select)
		GTEST_SKIP() << "the shim reports room through poll, and this build waits with select";
	ctl.env_set = {"LD_PRELOAD=" LEDLINK_FAULT_SHIM, "LEDLINK_FAKE_ROOM=1"};
	start_connected();
	const int filler = fill_command_pipe();
	ASSERT_GE(filler, 0);
	close(filler);
	ctl.type("h");
	ctl.pump(200);
	ctl.out.clear();
	board.send("xoxox");
	EXPECT_TRUE(ctl.wait_out("received: 'x', T =  ??? ms, ticker =    3", 2000))
	        << "no redraw after a write that found no room: " << ctl.out;

	// Room at last: the key goes out after the filler's bytes.
	board.got.clear();
	const long end = now_ms() + 3000;
	while (board.got.find('h') == std::string::npos && now_ms() < end)
		board.read_for(50);
	EXPECT_EQ(board.got.find('h'), board.got.size() - 1) << board.got.size() << " bytes, 'h' not last";
	const long start = now_ms();
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
	EXPECT_LT(now_ms() - start, 6000);
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
}

struct signal_case {
	const char *name;
	int sig;
};

void PrintTo(const signal_case &c, std::ostream *os)
{
	*os << c.name;
}

class ending_signal : public ledctl_run, public testing::WithParamInterface<signal_case> {};

// However a signal ends it, the user's shell gets its terminal back, and the
// caller sees the signal in the exit status.
TEST_P(ending_signal, gives_the_terminal_back_and_ends_by_it)
{
	rlimit no_core{0, 0};
	setrlimit(RLIMIT_CORE, &no_core);
	start_connected();
	ASSERT_FALSE(same_termios(ctl.initial, ctl.settings())) << "not in raw mode";
	kill(ctl.pid, GetParam().sig);
	EXPECT_EQ(ctl.wait_exit(3000), 128 + GetParam().sig) << ctl.err;
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings())) << "the terminal was left raw";
}

INSTANTIATE_TEST_SUITE_P(signals, ending_signal,
                         testing::Values(signal_case{"term", SIGTERM}, signal_case{"int", SIGINT},
                                         signal_case{"hup", SIGHUP}, signal_case{"quit", SIGQUIT}),
                         [](const auto &p) { return p.param.name; });

// A signal ignored at start (a background job's INT, nohup's HUP) stays
// ignored: it neither ends the program nor touches the terminal.
TEST_F(ledctl_run, leaves_alone_a_signal_ignored_at_start)
{
	ASSERT_TRUE(ctl.start(
	        "sh", {"-c", "trap '' INT HUP; exec \"$0\" \"$@\"", LEDCTL_PATH, pipes.reply, pipes.command},
	        stdio_mode::pty));
	ASSERT_TRUE(board.connect_board(pipes, 3000)) << ctl.err;
	ASSERT_TRUE(ctl.wait_out(first_status, 3000)) << ctl.out;
	const termios raw = ctl.settings();
	kill(ctl.pid, SIGINT);
	kill(ctl.pid, SIGHUP);
	ctl.pump(300);
	EXPECT_TRUE(ctl.running()) << ctl.err;
	EXPECT_TRUE(same_termios(raw, ctl.settings())) << "an ignored signal gave the terminal back";
	quit_in_order();
}

// The process state letter of /proc/PID/stat: 'T' while stopped.
char state_of(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	const size_t at = text.rfind(')');
	return at == std::string::npos || at + 2 >= text.size() ? '?' : text[at + 2];
}

// Each thread's state and signal masks: what a stop that did not end, or a
// signal that was never taken, leaves.
std::string signal_states(pid_t pid)
{
	std::string out;
	for (const pid_t tid : threads_of(pid)) {
		out += "thread " + std::to_string(tid) + ":";
		for (const char *field : {"State", "SigPnd", "ShdPnd", "SigBlk", "SigCgt"})
			out += std::string(" ") + field + " " + status_field(pid, field, tid);
		out += "\n";
	}
	return out;
}

// Stops it as a shell's job control would, TSTP or a STOP from elsewhere, and
// continues it: the terminal is given back while it is stopped by TSTP, and
// is raw again once it goes on, whatever the shell set meanwhile.
class stopped_run : public ledctl_run, public testing::WithParamInterface<int> {};

TEST_P(stopped_run, gives_the_terminal_back_and_takes_it_again)
{
	const int stop = GetParam();
	start_connected();
	const termios raw = ctl.settings();
	kill(ctl.pid, stop);
	const long end = now_ms() + 3000;
	while (state_of(ctl.pid) != 'T' && now_ms() < end)
		sleep_ms(10);
	ASSERT_EQ(state_of(ctl.pid), 'T') << "it did not stop";
	if (stop == SIGTSTP) {
		EXPECT_TRUE(same_termios(ctl.initial, ctl.settings())) << "stopped with the terminal raw";
	} else {
		// A STOP cannot be caught: the shell puts its own modes back.
		tcsetattr(ctl.master_fd, TCSANOW, &ctl.initial);
	}

	kill(ctl.pid, SIGCONT);
	const long back = now_ms() + 3000;
	while (!same_termios(raw, ctl.settings()) && now_ms() < back)
		sleep_ms(10);
	EXPECT_TRUE(same_termios(raw, ctl.settings())) << "raw mode not set again\n"
	                                               << signal_states(ctl.pid);
	ctl.type("h");
	EXPECT_TRUE(board.read_until(1, 1000)) << "a key after CONT waited for Enter";
	EXPECT_EQ(board.got, "h");
	quit_in_order();
}

INSTANTIATE_TEST_SUITE_P(stops, stopped_run, testing::Values(SIGTSTP, SIGSTOP),
                         [](const auto &p) { return p.param == SIGTSTP ? "by_tstp" : "by_stop"; });

// A shim makes the first pthread_create fail: the Keyboard thread's. Output
// and Alarm start 1.5 s late, after main's quit and Input's last broadcast,
// so that only an Output that leaves on its last pass lets the program end.
TEST_F(ledctl_run, without_a_keyboard_thread_ends_in_order_with_status_one)
{
	if (LEDLINK_SANITIZED)
		GTEST_SKIP() << "the sanitizers' own pthread_create comes before the shim";
	ctl.env_set = {"LD_PRELOAD=" LEDLINK_FAULT_SHIM, "LEDLINK_FAIL_THREAD=1",
	               "LEDLINK_DELAY_THREADS=2,4"};
	start_connected();
	EXPECT_TRUE(ctl.wait_out("Create thread 'Keyboard' FAIL\r\n", 2000)) << ctl.out;
	EXPECT_EQ(ctl.wait_exit(8000), 1) << ctl.err;
	EXPECT_NE(ctl.out.find("Joining the thread Keyboard has been FAIL - exit value -1"),
	          std::string::npos)
	        << ctl.out;
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
}

} // namespace
