// The default pipe paths. These tests make /tmp/ledlink.in and
// /tmp/ledlink.out themselves and remove them; where the paths exist
// already (a user's own session) they are skipped, not touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

const std::string default_command = "/tmp/ledlink.in";
const std::string default_reply = "/tmp/ledlink.out";

struct default_pipes : testing::Test {
	fifo_dir pipes;
	bool made = false;

	void SetUp() override
	{
		struct stat st {};
		if (stat(default_command.c_str(), &st) == 0 || stat(default_reply.c_str(), &st) == 0)
			GTEST_SKIP() << "/tmp/ledlink.* exist already; left alone";
		ASSERT_EQ(mkfifo(default_command.c_str(), 0600), 0);
		ASSERT_EQ(mkfifo(default_reply.c_str(), 0600), 0);
		made = true;
	}
	void TearDown() override
	{
		if (made) {
			unlink(default_command.c_str());
			unlink(default_reply.c_str());
		}
	}
};

struct path_case {
	const char *name;
	bool ledctl;                      // the program: ledctl or ledsim
	int args;                         // how many private paths are given
	bool read_default, write_default; // which pipes are the defaults
};

void PrintTo(const path_case &c, std::ostream *os)
{
	*os << c.name;
}

class default_paths : public default_pipes, public testing::WithParamInterface<path_case> {};

// One argument names the program's reading pipe; the other keeps its default.
TEST_P(default_paths, are_used_for_the_pipes_not_given)
{
	const path_case &c = GetParam();
	// The pipes the program reads and writes, from its own side.
	const std::string reads = c.read_default ? (c.ledctl ? default_reply : default_command)
	                                         : (c.ledctl ? pipes.reply : pipes.command);
	const std::string writes = c.write_default ? (c.ledctl ? default_command : default_reply)
	                                           : (c.ledctl ? pipes.command : pipes.reply);
	std::vector<std::string> args;
	if (c.args >= 1)
		args.push_back(reads);
	process prog;
	ASSERT_TRUE(prog.start(c.ledctl ? LEDCTL_PATH : LEDSIM_PATH, args, stdio_mode::pipes));

	// The test is the peer, on the paths the program should have chosen.
	peer other;
	if (c.ledctl) {
		other.out_fd = open_write_within(reads, 3000);
		other.in_fd = open_read_now(writes);
	} else {
		other.in_fd = open_read_now(writes);
		other.out_fd = open_write_within(reads, 3000);
	}
	ASSERT_GE(other.out_fd, 0);
	ASSERT_GE(other.in_fd, 0);
	if (c.ledctl) {
		prog.type("h");
		EXPECT_TRUE(other.read_until(1, 2000));
		EXPECT_EQ(other.got, "h");
		prog.type("q");
		EXPECT_EQ(prog.wait_exit(8000), 0);
	} else {
		other.send("hb");
		EXPECT_TRUE(other.read_until(2, 2000));
		EXPECT_EQ(other.got, "hb");
		EXPECT_EQ(prog.wait_exit(3000), 0);
	}
}

INSTANTIATE_TEST_SUITE_P(cases, default_paths,
                         testing::Values(path_case{"ledctl_none", true, 0, true, true},
                                         path_case{"ledctl_one", true, 1, false, true},
                                         path_case{"ledsim_none", false, 0, true, true},
                                         path_case{"ledsim_one", false, 1, false, true}),
                         [](const auto &info_) { return info_.param.name; });

} // namespace
