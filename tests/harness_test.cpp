// The harness itself: a test ends all it started, a test that leaves a
// process running fails, and a test program killed from outside leaves nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <dirent.h>
#include <unistd.h>

#include "harness.h"

namespace {

// Whether pid is gone (or a zombie waiting for a parent that is not ours).
bool gone_within(pid_t pid, int ms)
{
	const long end = now_ms() + ms;
	for (;;) {
		std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
		std::string text;
		std::getline(stat, text);
		const size_t close = text.rfind(')');
		if (!stat || close == std::string::npos || text.compare(close, 3, ") Z") == 0)
			return true;
		if (now_ms() >= end)
			return false;
		sleep_ms(20);
	}
}

// The pid the program printed on a line "pid N".
pid_t printed_pid(process &p)
{
	if (!p.wait_out("pid ", 5000) || !p.wait_out("\n", 1000))
		return -1;
	return static_cast<pid_t>(atoi(p.out.c_str() + p.out.find("pid ") + 4));
}

// How many entries folder holds.
int entries_in(const std::string &folder)
{
	int n = 0;
	if (DIR *d = opendir(folder.c_str())) {
		while (const dirent *e = readdir(d))
			n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
		closedir(d);
	}
	return n;
}

// Whether folder holds count entries again within ms (the reaper sweeps
// once the test program has gone).
bool entries_back_to(const std::string &folder, int count, int ms)
{
	const long end = now_ms() + ms;
	while (entries_in(folder) != count && now_ms() < end)
		sleep_ms(20);
	return entries_in(folder) == count;
}

struct session_case {
	const char *name;
	const char *script; // starts a sleep that outlives the shell's kill, prints its pid
};

void PrintTo(const session_case &c, std::ostream *os)
{
	*os << c.name;
}

class ended_session : public testing::TestWithParam<session_case> {};

TEST_P(ended_session, takes_what_the_program_started_with_it)
{
	process shell;
	ASSERT_TRUE(shell.start("sh", {"-c", GetParam().script}, stdio_mode::pipes));
	const pid_t child = printed_pid(shell);
	ASSERT_GT(child, 0) << shell.out << shell.err;
	shell.kill_now();
	EXPECT_TRUE(gone_within(child, 2000)) << "pid " << child << " outlived its session";
}

INSTANTIATE_TEST_SUITE_P(sessions, ended_session,
                         testing::Values(session_case{"same_group", "sleep 30 & echo pid $!; wait"},
                                         session_case{"group_of_its_own",
                                                      "set -m; sleep 30 & echo pid $!; wait"}),
                         [](const auto &p) { return p.param.name; });

TEST(leftover, fails_the_test_and_is_ended)
{
	fifo_dir tmp; // the test program's TMPDIR
	const int before = entries_in(tmp.dir);
	process test;
	test.env_set = {"TMPDIR=" + tmp.dir};
	ASSERT_TRUE(test.start(HARNESS_CHILD_PATH,
	                       {"--gtest_filter=child.leaves_a_process_outside_its_session"},
	                       stdio_mode::pipes));
	const pid_t left = printed_pid(test);
	ASSERT_GT(left, 0) << test.out;
	EXPECT_EQ(test.wait_exit(10000), 1) << test.out;
	EXPECT_NE(test.out.find("left 1 process(es) running, now ended:\n  " + std::to_string(left) +
	                        " sleep 30"),
	          std::string::npos)
	        << test.out;
	EXPECT_TRUE(gone_within(left, 2000));
	EXPECT_TRUE(entries_back_to(tmp.dir, before, 3000)) << "the test program left a folder in TMPDIR";
}

TEST(leftover, of_a_test_program_killed_from_outside_is_ended)
{
	fifo_dir tmp; // the test program's TMPDIR, where its FIFOs are made
	const int before = entries_in(tmp.dir);
	process test;
	test.env_set = {"TMPDIR=" + tmp.dir};
	ASSERT_TRUE(test.start(HARNESS_CHILD_PATH, {"--gtest_filter=child.is_killed_while_its_program_runs"},
	                       stdio_mode::pipes));
	const pid_t sim = printed_pid(test);
	ASSERT_GT(sim, 0) << test.out;
	kill(test.pid, SIGKILL); // as CTest ends a test at its time-out: the program alone
	EXPECT_TRUE(gone_within(sim, 3000)) << "ledsim outlived the test program that started it";
	EXPECT_TRUE(entries_back_to(tmp.dir, before, 3000))
	        << "the killed test program left its folder in TMPDIR";
}

} // namespace
