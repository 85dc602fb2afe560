// Both programs when a path cannot be opened: each opens the pipe it reads,
// then the one it writes, and only then looks at the results.
#include <gtest/gtest.h>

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
	process p;
	ASSERT_TRUE(p.start(c.ledctl ? LEDCTL_PATH : LEDSIM_PATH, {reads, writes}, stdio_mode::pty));
	int reader = -1;
	if (c.write_exists) {
		// The message waits for the write open, which waits for a reader.
		p.pump(300);
		EXPECT_TRUE(p.running());
		EXPECT_EQ(p.err, "");
		reader = open_read_now(writes);
	}
	EXPECT_EQ(p.wait_exit(3000), 100);
	EXPECT_EQ(p.err, "Cannot open named pipe port " + (c.reported_is_read ? reads : writes) + "\n");
	EXPECT_EQ(p.out.find("Create thread"), std::string::npos);
	EXPECT_EQ(p.out, "");
	EXPECT_TRUE(same_termios(p.initial, p.settings()));
	struct stat st {};
	EXPECT_NE(stat(pipes.path("no-read").c_str(), &st), 0) << "a path was created";
	EXPECT_NE(stat(pipes.path("no-write").c_str(), &st), 0) << "a path was created";
	if (reader >= 0)
		close(reader);
}

INSTANTIATE_TEST_SUITE_P(cases, missing_pipe,
                         testing::Values(missing_case{"ledctl_reply", true, false, true, true},
                                         missing_case{"ledctl_command", true, true, false, false},
                                         missing_case{"ledctl_both", true, false, false, true},
                                         missing_case{"ledsim_command", false, false, true, true},
                                         missing_case{"ledsim_reply", false, true, false, false},
                                         missing_case{"ledsim_both", false, false, false, true}),
                         [](const auto &p) { return p.param.name; });

} // namespace
