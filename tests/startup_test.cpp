// Both programs when a path cannot be opened or is taken: each opens the pipe
// it reads and reports a failure at once, before it waits for the other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

struct missing_case {
	const char *name;
	bool ledctl;           // which program
	bool read_exists;      // the pipe the program reads
	bool write_exists;     // the pipe the program writes
	bool reported_is_read; // whose path the message names
	bool dangling;         // the missing path is a symbolic link to nowhere
};

void PrintTo(const missing_case &c, std::ostream *os)
{
	*os << c.name;
}

class missing_pipe : public testing::TestWithParam<missing_case> {};

TEST_P(missing_pipe, reports_the_path_and_exits_100_with_the_terminal_untouched)
{
	fifo_dir pipes;
	const missing_case &c = GetParam();
	// Each program's own order: ledctl reads the reply pipe, ledsim the command pipe.
	const std::string fifo_read = c.ledctl ? pipes.reply : pipes.command;
	const std::string fifo_write = c.ledctl ? pipes.command : pipes.reply;
	const std::string reads = c.read_exists ? fifo_read : pipes.path("no-read");
	const std::string writes = c.write_exists ? fifo_write : pipes.path("no-write");
	if (c.dangling) {
		ASSERT_EQ(symlink(pipes.path("nowhere").c_str(), pipes.path("no-read").c_str()), 0);
	}
	// No peer at all: the message must not wait for one.
	process p;
	ASSERT_TRUE(p.start(c.ledctl ? LEDCTL_PATH : LEDSIM_PATH, {reads, writes}, stdio_mode::pty));
	EXPECT_EQ(p.wait_exit(3000), 100);
	EXPECT_EQ(p.err, open_failure(c.reported_is_read ? reads : writes, ENOENT));
	EXPECT_EQ(p.out.find("Create thread"), std::string::npos);
	EXPECT_EQ(p.out, "");
	EXPECT_TRUE(same_termios(p.initial, p.settings()));
	struct stat st {};
	EXPECT_NE(stat(pipes.path("no-read").c_str(), &st), 0) << "a path was created";
	EXPECT_NE(stat(pipes.path("nowhere").c_str(), &st), 0) << "a path was created";
	EXPECT_NE(stat(pipes.path("no-write").c_str(), &st), 0) << "a path was created";
}

INSTANTIATE_TEST_SUITE_P(
        pipes, missing_pipe,
        testing::Values(missing_case{"ledctl_reply", true, false, true, true, false},
                        missing_case{"ledctl_reply_dangling_link", true, false, true, true, true},
                        missing_case{"ledctl_command", true, true, false, false, false},
                        missing_case{"ledctl_both", true, false, false, true, false},
                        missing_case{"ledsim_command", false, false, true, true, false},
                        missing_case{"ledsim_command_dangling_link", false, false, true, true, true},
                        missing_case{"ledsim_reply", false, true, false, false, false},
                        missing_case{"ledsim_both", false, false, false, true, false}),
        [](const auto &p) { return p.param.name; });

struct taken_case {
	const char *name;
	const char *first;  // the program that holds the line
	const char *second; // the one that comes after it
	bool second_is_host;
	int status;
	const char *who;
};

void PrintTo(const taken_case &c, std::ostream *os)
{
	*os << c.name;
}

class taken_pipe : public testing::TestWithParam<taken_case> {};

// A second program on the pipe that another reads ends at once, and the
// first goes on undisturbed.
TEST_P(taken_pipe, refuses_a_second_reader_at_once)
{
	const taken_case &c = GetParam();
	fifo_dir pipes;
	const auto args = [&](const char *program) -> std::vector<std::string> {
		if (std::string(program) == LEDSIM_PATH)
			return {pipes.command, pipes.reply};
		return {pipes.reply, pipes.command};
	};
	process first, second;
	ASSERT_TRUE(first.start(c.first, args(c.first), stdio_mode::pty));
	first.pump(300);
	ASSERT_TRUE(first.running());
	ASSERT_TRUE(second.start(c.second, args(c.second), stdio_mode::pty));
	EXPECT_EQ(second.wait_exit(3000), c.status);
	const std::string path = c.second_is_host ? pipes.reply : pipes.command;
	EXPECT_EQ(second.err,
	          "Named pipe port " + path + " is in use: another " + c.who + " already reads it\n");
	EXPECT_TRUE(same_termios(second.initial, second.settings()));
	EXPECT_TRUE(first.running()) << first.err;
}

INSTANTIATE_TEST_SUITE_P(
        programs, taken_pipe,
        testing::Values(taken_case{"two_ledctl", LEDCTL_PATH, LEDCTL_PATH, true, 100, "host"},
                        taken_case{"ledcheck_after_ledctl", LEDCTL_PATH, LEDCHECK_PATH, true, 2, "host"},
                        taken_case{"two_ledsim", LEDSIM_PATH, LEDSIM_PATH, false, 100, "board"}),
        [](const auto &p) { return p.param.name; });

class taken_terminal : public testing::TestWithParam<taken_case> {};

// On a terminal that another program holds, the line is a serial line.
TEST_P(taken_terminal, is_called_a_serial_line)
{
	const taken_case &c = GetParam();
	int master = -1, slave = -1;
	std::string name;
	ASSERT_TRUE(open_pty(&master, &slave, &name, nullptr));
	fcntl(master, F_SETFD, FD_CLOEXEC);
	fcntl(slave, F_SETFD, FD_CLOEXEC);
	ASSERT_EQ(flock(slave, LOCK_EX | LOCK_NB), 0); // another program has the line
	process second;
	ASSERT_TRUE(second.start(c.second, {name, name}, stdio_mode::pty));
	EXPECT_EQ(second.wait_exit(3000), c.status);
	EXPECT_EQ(second.err, "Serial line " + name + " is in use: another " + c.who + " already reads it\n");
	EXPECT_TRUE(same_termios(second.initial, second.settings()));
	close(slave);
	close(master);
}

INSTANTIATE_TEST_SUITE_P(programs, taken_terminal,
                         testing::Values(taken_case{"ledctl", "", LEDCTL_PATH, true, 100, "host"},
                                         taken_case{"ledsim", "", LEDSIM_PATH, false, 100, "board"}),
                         [](const auto &p) { return p.param.name; });

} // namespace
