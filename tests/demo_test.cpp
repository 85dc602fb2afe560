// The system in a user's hands: the launcher's demo, both programs started
// by hand in either order, a board on a serial line, help and version.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"

namespace {

const std::string launcher = std::string(LEDLINK_SOURCE_DIR) + "/tools/ledlink";

// The pids of the processes whose command line mentions text.
std::vector<int> processes_mentioning(const std::string &text)
{
	std::vector<int> pids;
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return pids;
	while (dirent *e = readdir(proc)) {
		const int pid = atoi(e->d_name);
		if (pid <= 0 || pid == getpid())
			continue;
		FILE *f = fopen(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), "r");
		if (f == nullptr)
			continue;
		char buf[4096];
		const size_t n = fread(buf, 1, sizeof buf, f);
		fclose(f);
		if (std::string(buf, n).find(text) != std::string::npos)
			pids.push_back(pid);
	}
	closedir(proc);
	return pids;
}

// What is left in a folder: names of the entries, FIFOs marked with '|'.
std::string entries_of(const std::string &dir)
{
	std::string names;
	DIR *d = opendir(dir.c_str());
	while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
		const std::string name = e->d_name;
		if (name == "." || name == ".." || name == "command" || name == "reply")
			continue;
		struct stat st {};
		lstat((dir + "/" + name).c_str(), &st);
		names += name + (S_ISFIFO(st.st_mode) ? "| " : " ");
		if (S_ISDIR(st.st_mode))
			names += "[" + entries_of(dir + "/" + name) + "] ";
	}
	if (d != nullptr)
		closedir(d);
	return names;
}

struct demo : testing::Test {
	fifo_dir tmp; // the demo's TMPDIR: everything it makes goes here
	process run;

	void start()
	{
		run.env_set = {"TMPDIR=" + tmp.dir};
		run.env_unset = {"TMUX"};
		ASSERT_TRUE(run.start("sh", {launcher, "demo", "--bin", LEDLINK_BUILD_DIR}, stdio_mode::pty));
		ASSERT_TRUE(run.wait_out("T =  ??? ms", 5000)) << run.out << run.err;
	}
	void expect_nothing_left()
	{
		for (int i = 0; i < 50 && !processes_mentioning(tmp.dir).empty(); i++)
			sleep_ms(100);
		EXPECT_TRUE(processes_mentioning(tmp.dir).empty()) << "a process of the demo runs on";
		const std::string left = entries_of(tmp.dir);
		EXPECT_EQ(left.find('|'), std::string::npos) << "a FIFO is left: " << left;
		EXPECT_EQ(left.find("ledlink-demo"), std::string::npos)
		        << "the demo's folder is left: " << left;
		EXPECT_TRUE(same_termios(run.initial, run.settings()));
	}
};

TEST_F(demo, blinks_the_led_and_leaves_nothing_behind)
{
	start();
	run.type("h");
	EXPECT_TRUE(run.wait_out("send: 'h' received: 'h'", 3000)) << run.out;
	run.type("3");
	EXPECT_TRUE(run.wait_out("received: 'x'", 3000)) << run.out;
	run.out.clear();
	EXPECT_TRUE(run.wait_out("LED off send: '3' received: 'o'", 3000)) << run.out;
	EXPECT_TRUE(run.wait_out("LED  on send: '3' received: 'x'", 3000)) << run.out;
	run.type("q");
	EXPECT_EQ(run.wait_exit(10000), 0) << run.err;
	const std::string shown = "ledsim console: " + tmp.dir + "/ledsim-console.";
	ASSERT_TRUE(run.wait_out(shown, 1000)) << run.transcript;
	expect_nothing_left();
	// The simulator was ended in order, by its farewell.
	const size_t at = run.out.find(shown);
	const std::string log = run.out.substr(at + 16, run.out.find('\r', at) - at - 16);
	FILE *f = fopen(log.c_str(), "r");
	ASSERT_NE(f, nullptr) << log;
	char buf[4096];
	const std::string console(buf, fread(buf, 1, sizeof buf, f));
	fclose(f);
	// In the order it happened: the log is line-buffered, not a block at the end.
	const size_t hello = console.find("hello\n"), bye = console.find("bye\n"),
	             quit = console.find("quit\n");
	EXPECT_NE(hello, std::string::npos) << console;
	EXPECT_NE(quit, std::string::npos) << console;
	EXPECT_LT(hello, bye) << console;
	EXPECT_LT(bye, quit) << console;
}

// What a shell command printed.
std::string output_of(const std::string &command)
{
	std::string out;
	run_command(command, &out);
	return out;
}

// s as one word for sh: in single quotes, each quote in it closed and escaped.
std::string shell_quote(const std::string &s)
{
	std::string quoted = "'";
	for (char c : s)
		quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return quoted + "'";
}

// Inside tmux the simulator's console goes to a split pane of its own.
TEST(demo_in_tmux, puts_the_simulator_in_a_split_pane_and_closes_it)
{
	if (system("command -v tmux >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "no tmux here";
	fifo_dir tmp;
	const std::string tmux = "TERM=xterm tmux -S '" + tmp.path("tmux.sock") + "' ";
	// A temporary folder with a quote and a space: every path the demo hands
	// to tmux must survive it.
	const std::string odd = tmp.path("it's a dir");
	ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
	const std::string script = tmp.path("demo.sh");
	std::ofstream(script) << "TMPDIR=" << shell_quote(odd) << " exec sh " << shell_quote(launcher)
	                      << " demo --bin " << shell_quote(LEDLINK_BUILD_DIR) << "\n";
	ASSERT_EQ(system((tmux + "new-session -d -x 100 -y 30 \"sh '" + script + "'\"").c_str()), 0);
	const std::string server = output_of(tmux + "display-message -p '#{pid}'");
	const auto pane = [&](int i) {
		return output_of(tmux + "capture-pane -p -t :0." + std::to_string(i));
	};
	const auto wait_pane = [&](int i, const std::string &text) {
		for (int n = 0; n < 100 && pane(i).find(text) == std::string::npos; n++)
			sleep_ms(50);
		return pane(i).find(text) != std::string::npos;
	};
	EXPECT_TRUE(wait_pane(0, "T =  ??? ms")) << pane(0);
	EXPECT_EQ(output_of(tmux + "list-panes | wc -l"), "2\n");
	system((tmux + "send-keys 1").c_str());
	// A switch-on counted: the line itself shows 'x' for only 50 ms of every
	// 100, which a capture every 100 ms or so can miss again and again.
	const std::regex counted("received: '[ox]', T = +[0-9?]+ ms, ticker = +[1-9]");
	bool blinked = false;
	for (int n = 0; n < 100 && !blinked; n++) {
		blinked = std::regex_search(pane(0), counted);
		if (!blinked)
			sleep_ms(50);
	}
	EXPECT_TRUE(blinked) << pane(0);
	const std::string console = pane(1);
	EXPECT_NE(console.find_first_of("|/-\\"), std::string::npos) << "no spinner in the pane: " << console;
	EXPECT_EQ(pane(0).find_first_of("/\\"), std::string::npos)
	        << "the spinner scribbled over: " << pane(0);
	system((tmux + "send-keys q").c_str());
	for (int n = 0; n < 200 && system((tmux + "has-session 2>/dev/null").c_str()) == 0; n++)
		sleep_ms(50);
	EXPECT_NE(system((tmux + "has-session 2>/dev/null").c_str()), 0) << "a pane was left open";
	system((tmux + "kill-server 2>/dev/null").c_str());
	if (atoi(server.c_str()) > 0)
		kill(atoi(server.c_str()), SIGKILL);
	for (int i = 0; i < 50 && !processes_mentioning(tmp.dir).empty(); i++)
		sleep_ms(100);
	EXPECT_TRUE(processes_mentioning(tmp.dir).empty());
	EXPECT_EQ(entries_of(odd).find("ledlink-demo"), std::string::npos) << entries_of(odd);
}

class demo_interrupted : public demo, public testing::WithParamInterface<int> {};

TEST_P(demo_interrupted, leaves_nothing_behind_and_the_terminal_as_it_was)
{
	start();
	run.type("1");
	ASSERT_TRUE(run.wait_out("received: 'x'", 3000)) << run.out;
	kill(run.pid, GetParam());
	EXPECT_EQ(run.wait_exit(10000), 128 + GetParam()) << run.err;
	expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(signals, demo_interrupted, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto &p) { return std::string(strsignal(p.param)).substr(0, 4); });

class by_hand : public testing::TestWithParam<bool> {};

// Two programs started by hand, the second a while after the first; the
// simulator's farewell leaves ledctl running, and a new simulator on the
// same pipes carries on with it.
TEST_P(by_hand, either_start_order_then_a_new_simulator)
{
	const bool ledctl_first = GetParam();
	fifo_dir pipes;
	process ctl, sim;
	const std::vector<std::string> ctl_args = {pipes.reply, pipes.command};
	const std::vector<std::string> sim_args = {pipes.command, pipes.reply};
	ASSERT_TRUE(ledctl_first ? ctl.start(LEDCTL_PATH, ctl_args, stdio_mode::pty)
	                         : sim.start(LEDSIM_PATH, sim_args, stdio_mode::pipes));
	(ledctl_first ? ctl : sim).pump(1000);
	EXPECT_EQ(ctl.out + sim.out, "") << "the first one printed while alone";
	ASSERT_TRUE(ledctl_first ? sim.start(LEDSIM_PATH, sim_args, stdio_mode::pipes)
	                         : ctl.start(LEDCTL_PATH, ctl_args, stdio_mode::pty));
	ASSERT_TRUE(ctl.wait_out("T =  ??? ms", 3000)) << ctl.out;

	ctl.type("1");
	EXPECT_TRUE(ctl.wait_out("received: 'x'", 3000)) << ctl.out;
	ctl.type("b");
	EXPECT_EQ(sim.wait_exit(3000), 0);
	EXPECT_TRUE(ctl.wait_out("received: 'b'", 3000)) << ctl.out;
	EXPECT_TRUE(ctl.running()) << "the farewell ended ledctl";

	process next;
	ASSERT_TRUE(next.start(LEDSIM_PATH, sim_args, stdio_mode::pipes));
	next.pump(300);
	ctl.out.clear();
	ctl.type("h");
	EXPECT_TRUE(ctl.wait_out("send: 'h' received: 'h'", 3000)) << ctl.out;
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0);
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
}

INSTANTIATE_TEST_SUITE_P(who_starts_first, by_hand, testing::Bool(),
                         [](const auto &p) { return p.param ? "ledctl_first" : "ledsim_first"; });

TEST(board_mode, works_over_a_serial_line_as_over_fifos)
{
	null_modem line;
	ASSERT_TRUE(line.open_line());
	// The simulator's end of the cable is set raw by hand, as a board's UART is.
	line.set_raw(0);
	termios before{};
	tcgetattr(line.slave[1], &before);

	process sim, ctl;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {line.name[0], line.name[0]}, stdio_mode::pipes));
	ASSERT_TRUE(start_board_mode(&ctl, line.name[1], {"--speed", "115200"}, 3000)) << ctl.out << ctl.err;
	ctl.type("h");
	EXPECT_TRUE(ctl.wait_out("send: 'h' received: 'h'", 3000)) << ctl.out;
	ctl.type("3");
	EXPECT_TRUE(ctl.wait_out("LED off send: '3' received: 'o'", 3000)) << ctl.out;
	EXPECT_TRUE(ctl.wait_out("LED  on send: '3' received: 'x'", 3000)) << ctl.out;
	ctl.type("s");
	EXPECT_TRUE(ctl.wait_out("LED  on send: 's' received: 'a'", 3000)) << ctl.out;
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
	termios after{};
	tcgetattr(line.slave[1], &after);
	EXPECT_TRUE(same_termios(before, after)) << "the line's settings were not put back";
	EXPECT_EQ(ctl.err.find("Warn"), std::string::npos) << ctl.err;
}

// A board that restarts when its port opens, as an Arduino does through DTR:
// on a pty whose slave we do not hold, each open of the slave (from none open
// to one) starts a bootloader that drops what comes for a second; then 'h'
// is answered with 'h'.
struct resetting_board {
	int master = -1;
	std::string name;
	std::atomic<bool> stop{false};
	std::atomic<int> opens{0}, dropped{0}, failed_writes{0};
	std::thread runner;
	bool start()
	{
		int slave = -1;
		if (!open_pty(&master, &slave, &name, nullptr))
			return false;
		termios raw{};
		tcgetattr(slave, &raw);
		cfmakeraw(&raw);
		tcsetattr(slave, TCSANOW, &raw);
		close(slave);
		runner = std::thread([this] { run(); });
		return true;
	}
	void run()
	{
		bool open = false;
		long opened_ms = 0;
		while (!stop) {
			pollfd p{master, POLLIN, 0};
			poll(&p, 1, 20);
			if ((p.revents & POLLHUP) != 0) { // no one has the slave open
				open = false;
				usleep(5000);
				continue;
			}
			if (!open) {
				open = true;
				opens++;
				opened_ms = now_ms();
			}
			char buf[64];
			const ssize_t n = (p.revents & POLLIN) != 0 ? read(master, buf, sizeof buf) : 0;
			for (ssize_t i = 0; i < n; i++) {
				if (now_ms() - opened_ms < 1000)
					dropped++;
				else if (buf[i] == 'h' && write(master, "h", 1) != 1)
					failed_writes++;
			}
		}
	}
	~resetting_board()
	{
		stop = true;
		if (runner.joinable())
			runner.join();
		if (master >= 0)
			close(master);
	}
};

// With --resets-on-open the launcher holds the line open and waits out the
// board's start before ledctl: the user's first key reaches the board, and
// the board restarted once, at the hold's open, not at ledctl's.
TEST(board_mode, waits_out_a_board_that_resets_when_its_port_opens)
{
	resetting_board board;
	ASSERT_TRUE(board.start());
	process ctl;
	ASSERT_TRUE(start_board_mode(&ctl, board.name, {"--resets-on-open"}, 15000)) << ctl.out << ctl.err;
	ctl.type("h");
	EXPECT_TRUE(ctl.wait_out("send: 'h' received: 'h'", 3000)) << ctl.out;
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
	EXPECT_EQ(board.opens.load(), 1) << "the board restarted after the launcher's open";
	EXPECT_GT(board.dropped.load(), 0) << "nothing was greeted into the board's start";
	EXPECT_EQ(board.failed_writes.load(), 0);
}

// Run from a source tree without --bin, the launcher finds the programs of
// the build folder, as the README's commands expect.
TEST(launcher, finds_the_programs_of_the_source_tree_by_itself)
{
	const std::string built = std::string(LEDLINK_SOURCE_DIR) + "/build/bin/ledctl";
	if (access(built.c_str(), X_OK) != 0)
		GTEST_SKIP() << "no default build in " LEDLINK_SOURCE_DIR "/build (make)";
	fifo_dir tmp;
	process p;
	p.env_set = {"PATH=/usr/bin:/bin"};
	ASSERT_TRUE(p.start("sh", {launcher, "board", tmp.path("no-such-line")}, stdio_mode::null_in));
	EXPECT_EQ(p.wait_exit(3000), 2);
	EXPECT_EQ(p.err, "ledlink: " + tmp.path("no-such-line") + ": no such device\n")
	        << "it did not get as far as the line";

	// A path that is there but is no terminal device.
	process q;
	q.env_set = {"PATH=/usr/bin:/bin"};
	ASSERT_TRUE(q.start("sh", {launcher, "board", tmp.command}, stdio_mode::null_in));
	EXPECT_EQ(q.wait_exit(3000), 2);
	EXPECT_EQ(q.err, "ledlink: " + tmp.command + " is not a serial device\n");
}

// A serial line keeps what a board sent while no host had it open: a host
// that opens it discards that, and reads only what comes after.
TEST(serial_line, old_bytes_waiting_on_the_line_are_not_read_by_the_next_host)
{
	null_modem line;
	ASSERT_TRUE(line.open_line());
	line.set_raw(0);
	line.set_raw(1);
	ASSERT_EQ(write(line.slave[0], "xoxoxh", 6), 6);
	// Until the six bytes wait at the host's end of the line.
	int waiting = 0;
	for (const long until = now_ms() + 3000; waiting < 6 && now_ms() < until; sleep_ms(5))
		ASSERT_EQ(ioctl(line.slave[1], FIONREAD, &waiting), 0);
	ASSERT_EQ(waiting, 6);
	process ctl;
	ASSERT_TRUE(ctl.start(LEDCTL_PATH, {line.name[1], line.name[1]}, stdio_mode::pty));
	ASSERT_TRUE(ctl.wait_out("T =  ??? ms", 3000)) << ctl.out << ctl.err;
	ctl.pump(700);
	EXPECT_EQ(ctl.out.find("ticker =    1"), std::string::npos) << "an old event was read: " << ctl.out;
	EXPECT_EQ(ctl.out.find("received: 'h'"), std::string::npos) << "an old reply was read: " << ctl.out;
	ASSERT_EQ(write(line.slave[0], "x", 1), 1);
	EXPECT_TRUE(ctl.wait_out("received: 'x', T =  ??? ms, ticker =    1", 2000)) << ctl.out;
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
}

// A line left as a new terminal comes up, cooked and echoing at 9600 baud:
// ledctl and ledcheck set it raw for the session, at 115200 baud (the
// boards' speed) or at the --speed given, and give its settings back
// however they end.
struct cooked_line_case {
	const char *name;
	bool ledcheck;     // else ledctl
	int end_signal;    // 0: the program ends by itself ('q', the end of the checks)
	const char *speed; // --speed, or nullptr for none
};

void PrintTo(const cooked_line_case &c, std::ostream *os)
{
	*os << c.name;
}

class cooked_line : public testing::TestWithParam<cooked_line_case> {};

TEST_P(cooked_line, works_raw_and_gets_its_settings_back)
{
	const cooked_line_case &c = GetParam();
	null_modem line;
	ASSERT_TRUE(line.open_line());
	line.set_raw(0); // the board's UART
	termios before{};
	tcgetattr(line.slave[1], &before);
	cfsetspeed(&before, B9600);
	ASSERT_EQ(tcsetattr(line.slave[1], TCSANOW, &before), 0);
	tcgetattr(line.slave[1], &before);
	ASSERT_TRUE((before.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON)) << "a new pty is not cooked here";

	process sim, host;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {line.name[0], line.name[0]}, stdio_mode::pipes));
	std::vector<std::string> args{line.name[1], line.name[1]};
	if (c.speed != nullptr)
		args.insert(args.begin(), {"--speed", c.speed});
	if (c.ledcheck) {
		args.insert(args.begin(), {"--periods", "2"});
		ASSERT_TRUE(host.start(LEDCHECK_PATH, with_ledsim_slack(args), stdio_mode::pipes));
	} else {
		ASSERT_TRUE(host.start(LEDCTL_PATH, args, stdio_mode::pty));
	}
	const bool started = c.ledcheck ? host.wait_err("[2/", 10000) : host.wait_out("T =  ??? ms", 3000);
	ASSERT_TRUE(started) << host.out << host.err;
	termios during{};
	tcgetattr(line.slave[1], &during);
	EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0U) << "the line is not raw";
	EXPECT_EQ(during.c_cflag & (CSIZE | PARENB | CSTOPB | CLOCAL | CREAD), CS8 | CLOCAL | CREAD);
	EXPECT_EQ(cfgetospeed(&during), c.speed != nullptr ? B9600 : B115200)
	        << "the line is not at the speed asked";
	EXPECT_EQ(cfgetispeed(&during), cfgetospeed(&during));
	if (!c.ledcheck) {
		host.type("3");
		EXPECT_TRUE(host.wait_out("LED  on send: '3' received: 'x'", 3000)) << host.out;
		host.type("s");
		EXPECT_TRUE(host.wait_out("LED  on send: 's' received: 'a'", 3000)) << host.out;
	}
	if (c.end_signal != 0) {
		kill(host.pid, c.end_signal);
		EXPECT_EQ(host.wait_exit(8000), 128 + c.end_signal) << host.err;
	} else {
		if (!c.ledcheck)
			host.type("q");
		EXPECT_EQ(host.wait_exit(60000), 0) << host.out << host.err;
	}
	if (c.ledcheck && c.end_signal == 0) {
		EXPECT_NE(host.out.find("7 checks passed, 0 failed, 1 skipped"), std::string::npos)
		        << host.out;
	}
	if (!c.ledcheck) {
		EXPECT_EQ(host.err.find("Warn"), std::string::npos) << "echoed bytes came back: " << host.err;
	}
	termios after{};
	tcgetattr(line.slave[1], &after);
	EXPECT_TRUE(same_termios(before, after)) << "the line's settings were not put back";
	EXPECT_EQ(cfgetospeed(&after), B9600);
}

INSTANTIATE_TEST_SUITE_P(endings, cooked_line,
                         testing::Values(cooked_line_case{"ledctl_quits", false, 0, nullptr},
                                         cooked_line_case{"ledctl_terminated", false, SIGTERM, "9600"},
                                         cooked_line_case{"ledcheck_passes", true, 0, "9600"},
                                         cooked_line_case{"ledcheck_interrupted", true, SIGINT, nullptr}),
                         [](const auto &p) { return p.param.name; });

struct usage_case {
	const char *name;
	std::string program;
	std::vector<std::string> args;
	std::string expected; // at the start of standard output
};

void PrintTo(const usage_case &c, std::ostream *os)
{
	*os << c.name;
}

class usage_text : public testing::TestWithParam<usage_case> {};

TEST_P(usage_text, goes_to_standard_output_with_status_0)
{
	process p;
	std::vector<std::string> args = GetParam().args;
	std::string program = GetParam().program;
	if (program == "ledlink") {
		args.insert(args.begin(), launcher);
		program = "sh";
	}
	ASSERT_TRUE(p.start(program, args, stdio_mode::null_in));
	EXPECT_EQ(p.wait_exit(3000), 0);
	EXPECT_EQ(p.out.find(GetParam().expected), 0U) << p.out;
	EXPECT_EQ(p.err, "");
}

INSTANTIATE_TEST_SUITE_P(
        programs, usage_text,
        testing::Values(usage_case{"ledctl_help",
                                   LEDCTL_PATH,
                                   {"--help"},
                                   "usage: ledctl [--speed BAUD] [reply-pipe [command-pipe]]\n"},
                        usage_case{"ledctl_h", LEDCTL_PATH, {"-h"}, "usage: ledctl"},
                        usage_case{"ledctl_version",
                                   LEDCTL_PATH,
                                   {"--version"},
                                   std::string("ledctl ") + LEDLINK_VERSION + "\n"},
                        usage_case{"ledsim_help",
                                   LEDSIM_PATH,
                                   {"--help"},
                                   "usage: ledsim [command-pipe [reply-pipe]]\n"},
                        usage_case{"ledsim_version",
                                   LEDSIM_PATH,
                                   {"--version"},
                                   std::string("ledsim ") + LEDLINK_VERSION + "\n"},
                        usage_case{"ledlink_help", "ledlink", {"--help"}, "usage: ledlink [demo]"},
                        usage_case{"ledlink_version",
                                   "ledlink",
                                   {"--version"},
                                   std::string("ledlink ") + LEDLINK_VERSION + "\n"}),
        [](const auto &p) { return p.param.name; });

TEST(usage_text, help_names_the_defaults_and_the_keys)
{
	process p;
	ASSERT_TRUE(p.start(LEDCTL_PATH, {"--help"}, stdio_mode::null_in));
	EXPECT_EQ(p.wait_exit(3000), 0);
	for (const char *text : {"/tmp/ledlink.out", "/tmp/ledlink.in", "q ", "1 2 3 4 5"})
		EXPECT_NE(p.out.find(text), std::string::npos) << text;
}

} // namespace
