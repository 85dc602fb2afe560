// The lab's lock convention on terminal lines, with the real programs and
// real peers: ser2net serving a line holds its UUCP lock and ledcheck is
// kept out; ledcheck holding a line keeps minicom out; ledctl, ledcheck and
// the launcher's board mode hold the lock while they run and remove it on
// every way out. Every test runs in a lock folder of its own, never the
// machine's (private_lock_folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "require.h"
#include "servers.h"
#include "uucp_lock.h"

namespace {

const std::string launcher = std::string(LEDLINK_SOURCE_DIR) + "/tools/ledlink";

#define NEED_LOCK_FOLDER(folder)                                                                             \
	do {                                                                                                 \
		if (!(folder).missing.empty())                                                               \
			GTEST_SKIP() << "the tests of the UUCP locks are skipped: " << (folder).missing;     \
	} while (0)

std::string lock_file(const std::string &line)
{
	char name[128] = "";
	EXPECT_TRUE(uucp_lock_name(line.c_str(), name, sizeof name)) << line;
	return private_lock_folder::file(name);
}

std::string text_of(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

std::string pid_text(pid_t pid)
{
	char text[16];
	snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
	return text;
}

std::string comm_of(pid_t pid)
{
	std::string name = text_of("/proc/" + std::to_string(pid) + "/comm");
	return name.substr(0, name.find('\n'));
}

// Waits up to ms until the lock file holds the pid of a process named comm
// as "%10d\n"; returns that pid, or 0.
pid_t wait_owner(const std::string &file, const std::string &comm, int ms)
{
	const long deadline = now_ms() + ms;
	do {
		const std::string held = text_of(file);
		const pid_t pid = static_cast<pid_t>(atoi(held.c_str()));
		if (pid > 0 && held == pid_text(pid) && comm_of(pid) == comm)
			return pid;
		sleep_ms(20);
	} while (now_ms() < deadline);
	return 0;
}

std::string in_use(const std::string &line, pid_t pid, const std::string &file)
{
	return "Serial line " + line + " is in use by process " + std::to_string(pid) + " (a UUCP lock, " +
	       file + ")";
}

// ledsim on one end of a null-modem cable; the other end is the host's.
// The host's end may also be given through a symbolic link to it, in a
// folder of the test's own, as a lab's udev or an emulator names a line.
struct board_on_a_line {
	null_modem line;
	process sim;
	fifo_dir dir;
	std::string link = dir.path("board");
	bool start()
	{
		if (!line.open_line() || symlink(line.name[1].c_str(), link.c_str()) != 0)
			return false;
		line.set_raw(0);
		return sim.start(LEDSIM_PATH, {line.name[0], line.name[0]}, stdio_mode::pipes);
	}
	const std::string &host_end() const
	{
		return line.name[1];
	}
	const std::string &path(bool through_link) const
	{
		return through_link ? link : line.name[1];
	}
};

// A lock whose owner lives refuses the line, with each program's status
// for a line it cannot have; the lock is left as it was. Given a link, the
// program finds the lock under the device's name.
struct refusal_case {
	const char *name;
	const char *program;
	int status;
	bool through_link;
};

void PrintTo(const refusal_case &c, std::ostream *os)
{
	*os << c.name;
}

class a_live_lock : public testing::TestWithParam<refusal_case> {};

TEST_P(a_live_lock, refuses_the_line)
{
	private_lock_folder folder;
	NEED_LOCK_FOLDER(folder);
	board_on_a_line board;
	ASSERT_TRUE(board.start());
	process owner;
	ASSERT_TRUE(owner.start("sleep", {"30"}, stdio_mode::null_in));
	const std::string file = lock_file(board.host_end());
	std::ofstream(file) << pid_text(owner.pid);

	process host;
	const std::string &line = board.path(GetParam().through_link);
	std::vector<std::string> args{line, line};
	const bool check = std::string(GetParam().program) == LEDCHECK_PATH;
	const std::string junit = board.dir.path("ledcheck.xml");
	if (check)
		args.insert(args.begin(), {"--wait", "2", "--junit", junit});
	ASSERT_TRUE(host.start(GetParam().program, args, stdio_mode::null_in));
	EXPECT_EQ(host.wait_exit(10000), GetParam().status) << host.out << host.err;
	EXPECT_NE(host.err.find(in_use(line, owner.pid, file)), std::string::npos) << host.err;
	if (check) {
		EXPECT_NE(text_of(junit).find("<error message=\"" + in_use(line, owner.pid, file)),
		          std::string::npos)
		        << text_of(junit);
	}
	EXPECT_EQ(text_of(file), pid_text(owner.pid));
	EXPECT_EQ(access(lock_file(board.link).c_str(), F_OK), -1) << "the link's lock was left";
}

INSTANTIATE_TEST_SUITE_P(programs, a_live_lock,
                         testing::Values(refusal_case{"ledcheck", LEDCHECK_PATH, 2, false},
                                         refusal_case{"ledctl", LEDCTL_PATH, 100, false},
                                         refusal_case{"ledcheck_given_a_link", LEDCHECK_PATH, 2, true}),
                         [](const auto &p) { return std::string(p.param.name); });

// How a program ends, and what it then leaves in the lock folder: nothing.
enum class ending { keys_q, end_of_input, sigterm, own_end };

struct way_out_case {
	const char *name;
	const char *program; // ledctl, ledcheck, or the launcher's board mode
	ending end;
	bool stale_first;  // a lock of a dead process is there before it starts
	bool through_link; // given a link to the line: both names are locked
};

void PrintTo(const way_out_case &c, std::ostream *os)
{
	*os << c.name;
}

class the_lock : public testing::TestWithParam<way_out_case> {};

TEST_P(the_lock, is_held_while_the_program_runs_and_removed_on_its_way_out)
{
	private_lock_folder folder;
	NEED_LOCK_FOLDER(folder);
	board_on_a_line board;
	ASSERT_TRUE(board.start());
	const way_out_case &c = GetParam();
	const std::string &line = board.path(c.through_link);
	std::vector<std::string> files{lock_file(board.host_end())};
	if (c.through_link)
		files.push_back(lock_file(board.link));
	const std::string &file = files[0];
	if (c.stale_first) {
		process gone;
		ASSERT_TRUE(gone.start("true", {}, stdio_mode::null_in));
		ASSERT_EQ(gone.wait_exit(5000), 0);
		std::ofstream(file) << pid_text(gone.pid);
	}

	process host;
	const std::string program = c.program;
	const stdio_mode mode = c.end == ending::end_of_input ? stdio_mode::pipes : stdio_mode::pty;
	host.env_unset = {"TMUX"};
	if (program == "board")
		ASSERT_TRUE(host.start("sh", {launcher, "board", line, "--bin", LEDLINK_BUILD_DIR}, mode));
	else if (program == "ledcheck")
		ASSERT_TRUE(
		        host.start(LEDCHECK_PATH, with_ledsim_slack({"--periods", "1", line, line}), mode));
	else
		ASSERT_TRUE(host.start(LEDCTL_PATH, {line, line}, mode));

	// The lock is the program's own, ledctl's in the board mode, written as
	// the other programs write theirs.
	const pid_t owner = wait_owner(file, program == "board" ? "ledctl" : program, 10000);
	ASSERT_GT(owner, 0) << "the lock holds: " << text_of(file) << host.out << host.err;
	if (program != "board") {
		EXPECT_EQ(owner, host.pid);
	}
	for (const std::string &name : files)
		EXPECT_EQ(text_of(name), pid_text(owner)) << name;

	// The program at work, its start behind it: ledctl's screen (the board
	// mode's too), ledcheck's first check.
	const auto at_work = [&] {
		return program == "ledcheck" ? host.wait_err("ledcheck: [1/", 10000)
		                             : host.wait_out("T =", 10000);
	};
	switch (c.end) {
	case ending::keys_q:
		ASSERT_TRUE(at_work()) << host.out << host.err;
		host.type("q");
		break;
	case ending::end_of_input:
		host.close_input();
		break;
	case ending::sigterm:
		ASSERT_TRUE(at_work()) << host.out << host.err;
		kill(host.pid, SIGTERM);
		break;
	case ending::own_end:
		break;
	}
	EXPECT_NE(host.wait_exit(30000), -1) << host.out << host.err;
	for (const std::string &name : files)
		EXPECT_EQ(access(name.c_str(), F_OK), -1) << "left: " << name << " " << text_of(name);
}

INSTANTIATE_TEST_SUITE_P(
        ways_out, the_lock,
        testing::Values(way_out_case{"ledctl_q", "ledctl", ending::keys_q, false, false},
                        way_out_case{"ledctl_q_over_a_stale_lock", "ledctl", ending::keys_q, true, false},
                        way_out_case{"ledctl_end_of_input", "ledctl", ending::end_of_input, false, false},
                        way_out_case{"ledctl_sigterm", "ledctl", ending::sigterm, false, false},
                        way_out_case{"ledctl_q_given_a_link", "ledctl", ending::keys_q, false, true},
                        way_out_case{"ledcheck_end", "ledcheck", ending::own_end, false, false},
                        way_out_case{"ledcheck_over_a_stale_lock", "ledcheck", ending::own_end, true, false},
                        way_out_case{"ledcheck_sigterm", "ledcheck", ending::sigterm, false, true},
                        way_out_case{"board_mode_q", "board", ending::keys_q, false, false},
                        way_out_case{"board_mode_sigterm", "board", ending::sigterm, false, false}),
        [](const auto &p) { return std::string(p.param.name); });

#define NEED_SER2NET()                                                                                       \
	SKIP_OR_FAIL_WITHOUT(on_path("ser2net") ? "" : "no ser2net on PATH (Debian: ser2net)",               \
	                     "the tests with ser2net's locks", "LEDLINK_REQUIRE_NETWORK")

// A client's connection to 127.0.0.1:port, or -1.
int connect_to(int port)
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(port));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
		return fd;
	if (fd >= 0)
		close(fd);
	return -1;
}

// ser2net serves a line to a client and holds its UUCP lock; ledcheck given
// the same line is kept out, as the link's fault, status 2, no check failed.
// ser2net locks no pseudo-terminal under /dev/pts/ (a lab's serial lines are
// real devices): here it serves the null-modem line through a symbolic link,
// as a lab's udev names a board, and writes the link's lock, whose name this
// pins (the link's path with its slashes turned to _).
TEST(ser2net_serving_a_line, keeps_ledcheck_out_by_its_uucp_lock)
{
	NEED_SER2NET();
	private_lock_folder folder;
	NEED_LOCK_FOLDER(folder);
	board_on_a_line board;
	ASSERT_TRUE(board.start());
	const std::string &link = board.link;

	ser2net_server server;
	server.uucp_locks = true;
	ASSERT_TRUE(server.start({{link, false}}));
	// ser2net opens the line, and locks it, for a client.
	const int client = connect_to(server.ports.at(0));
	ASSERT_GE(client, 0);
	std::string name = board.dir.dir + "/board";
	std::replace(name.begin(), name.end(), '/', '_');
	const std::string file = private_lock_folder::file("LCK.." + name);
	EXPECT_EQ(lock_file(link), file);
	EXPECT_EQ(wait_owner(file, "ser2net", 10000), server.program.pid) << "ser2net's lock is not " << file;

	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--wait", "2", link, link}, stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(10000), 2) << check.out << check.err;
	EXPECT_NE(check.err.find(in_use(link, server.program.pid, file)), std::string::npos) << check.err;
	EXPECT_EQ(count_of(check.out, " FAIL "), 0) << check.out;
	close(client);
	server.stop();
}

// minicom (Debian's) tries the line that ledcheck holds, and refuses it.
TEST(ledcheck_holding_a_line, keeps_minicom_out)
{
	SKIP_OR_FAIL_WITHOUT(on_path("minicom") ? "" : "no minicom on PATH (Debian: minicom)",
	                     "the tests with minicom", "LEDLINK_REQUIRE_NETWORK");
	private_lock_folder folder;
	NEED_LOCK_FOLDER(folder);
	board_on_a_line board;
	ASSERT_TRUE(board.start());
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH,
	                        with_ledsim_slack({"--periods", "1", board.host_end(), board.host_end()}),
	                        stdio_mode::null_in));
	const std::string file = lock_file(board.host_end());
	ASSERT_EQ(wait_owner(file, "ledcheck", 10000), check.pid) << check.err;

	fifo_dir home; // for what minicom keeps there
	process minicom;
	minicom.env_set = {"TERM=vt100", "HOME=" + home.dir};
	ASSERT_TRUE(minicom.start("minicom", {"-D", board.host_end()}, stdio_mode::pty));
	EXPECT_EQ(minicom.wait_exit(10000), 1) << minicom.out << minicom.err;
	EXPECT_NE(minicom.err.find("Device " + board.host_end() + " is locked"), std::string::npos)
	        << minicom.out << minicom.err;
	EXPECT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
}

// A lock folder that nothing may write: said once, for both names of a
// link, and the line is used with its flock alone.
TEST(an_unwritable_lock_folder, is_said_once_and_the_session_goes_on)
{
	private_lock_folder folder(true);
	NEED_LOCK_FOLDER(folder);
	board_on_a_line board;
	ASSERT_TRUE(board.start());
	const std::string &link = board.link;
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, with_ledsim_slack({"--periods", "1", link, link}),
	                        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
	EXPECT_EQ(count_of(check.err, "Cannot write a UUCP lock in /var/lock: Read-only file system"), 1)
	        << check.err;
}

} // namespace
