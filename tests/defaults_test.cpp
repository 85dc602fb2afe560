// The default pipe paths, /tmp/ledlink.in and /tmp/ledlink.out. The
// programs are run in a mount namespace of their own whose /tmp is the
// test's private folder, so that they open their real default paths while
// the machine's /tmp/ledlink.* (another user's session) are never made,
// opened or removed. Skipped where no such namespace can be had.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

// What starts a command in a mount namespace of its own: as root, or else
// with a user namespace whose root is the caller. Empty, with the reason in
// *why, where neither can be had.
std::vector<std::string> private_mounts(std::string *why)
{
	if (std::string(LEDLINK_BUILD_DIR).rfind("/tmp/", 0) == 0) {
		*why = "the build folder is under /tmp, which the private /tmp would hide";
		return {};
	}
	std::vector<std::vector<std::string>> ways = {{"unshare", "--mount", "--propagation", "private"}};
	if (geteuid() != 0)
		ways.insert(ways.begin(),
		            {"unshare", "--mount", "--map-root-user", "--propagation", "private"});
	for (const std::vector<std::string> &way : ways) {
		std::string command, output;
		for (const std::string &word : way)
			command += word + " ";
		if (run_command(command + "sh -c 'mount -t tmpfs tmpfs /tmp'", &output) == 0)
			return way;
		while (!output.empty() && output.back() == '\n')
			output.pop_back();
		*why = "no private mount namespace here (" + command + ": " + output + ")";
	}
	return {};
}

// The words that run program with args in a private namespace whose /tmp
// is folder.
std::vector<std::string> with_tmp(const std::vector<std::string> &way, const std::string &folder,
                                  const std::string &program, const std::vector<std::string> &args)
{
	std::vector<std::string> words(way.begin() + 1, way.end());
	for (const char *word : {"sh", "-c", "mount --bind \"$0\" /tmp && exec \"$@\""})
		words.push_back(word);
	words.push_back(folder);
	words.push_back(program);
	words.insert(words.end(), args.begin(), args.end());
	return words;
}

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

class default_paths : public testing::TestWithParam<path_case> {};

// One argument names the program's reading pipe; the other keeps its default.
TEST_P(default_paths, are_used_for_the_pipes_not_given)
{
	std::string why;
	const std::vector<std::string> way = private_mounts(&why);
	if (way.empty())
		GTEST_SKIP() << why << ": not run, so as not to touch the machine's /tmp/ledlink.*";
	const path_case &c = GetParam();
	// The program's /tmp: its defaults are ledlink.in and ledlink.out here,
	// the private pipes command and reply.
	fifo_dir tmp;
	ASSERT_EQ(mkfifo(tmp.path("ledlink.in").c_str(), 0600), 0);
	ASSERT_EQ(mkfifo(tmp.path("ledlink.out").c_str(), 0600), 0);
	const char *reads_name =
	        c.read_default ? (c.ledctl ? "ledlink.out" : "ledlink.in") : (c.ledctl ? "reply" : "command");
	const char *writes_name = c.write_default ? (c.ledctl ? "ledlink.in" : "ledlink.out")
	                                          : (c.ledctl ? "command" : "reply");
	std::vector<std::string> args;
	if (c.args >= 1)
		args.push_back(std::string("/tmp/") + reads_name); // as the program sees it
	process prog;
	ASSERT_TRUE(prog.start(way[0], with_tmp(way, tmp.dir, c.ledctl ? LEDCTL_PATH : LEDSIM_PATH, args),
	                       stdio_mode::pipes));

	// The test is the peer, on the paths the program should have chosen.
	const std::string reads = tmp.path(reads_name), writes = tmp.path(writes_name);
	peer other;
	if (c.ledctl) {
		other.out_fd = open_write_within(reads, 3000);
		other.in_fd = open_read_now(writes);
	} else {
		other.in_fd = open_read_now(writes);
		other.out_fd = open_write_within(reads, 3000);
	}
	ASSERT_GE(other.out_fd, 0) << prog.err;
	ASSERT_GE(other.in_fd, 0) << prog.err;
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

INSTANTIATE_TEST_SUITE_P(programs_and_paths, default_paths,
                         testing::Values(path_case{"ledctl_none", true, 0, true, true},
                                         path_case{"ledctl_one", true, 1, false, true},
                                         path_case{"ledsim_none", false, 0, true, true},
                                         path_case{"ledsim_one", false, 1, false, true}),
                         [](const auto &info_) { return info_.param.name; });

const char *const paths_suite = "programs_and_paths/default_paths";

// How many tests the suite of that name holds in this program.
int cases_of(const std::string &suite)
{
	const testing::UnitTest &all = *testing::UnitTest::GetInstance();
	for (int i = 0; i < all.total_test_suite_count(); i++)
		if (all.GetTestSuite(i)->name() == suite)
			return all.GetTestSuite(i)->total_test_count();
	return -1;
}

// The tests above, run where /tmp/ledlink.in is another's (a namespace of
// this test's own standing for the machine): it is left as it was.
class machine_tmp : public testing::TestWithParam<bool> {};

TEST_P(machine_tmp, is_left_as_it_was)
{
	std::string why;
	const std::vector<std::string> way = private_mounts(&why);
	if (way.empty())
		GTEST_SKIP() << why;
	char self[4096] = {};
	ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
	// The times to the nanosecond: a FIFO opened, written or made anew
	// changes them, or its inode.
	fifo_dir dir;
	const std::string script = dir.path("script");
	std::ofstream(script)
	        << "look() { stat -c '%i %y %z' /tmp/ledlink.in /tmp/ledlink.out 2>&1 | sed "
	           "'s/^stat: //' | tr '\\n' ';'; }\n"
	           "mount -t tmpfs tmpfs /tmp || exit\n"
	        << (GetParam() ? "mkfifo /tmp/ledlink.in || exit\n" : "")
	        << "echo \"before $(look)\"\n"
	        // Each case in a test program of its own, side by
	        // side: ledctl's last its Alarm's 5 s window each.
	        << "suite=" << paths_suite
	        << ".\n"
	           "pids=\n"
	           "for name in $(TMPDIR=/tmp \"$1\" --gtest_list_tests --gtest_filter=\"$suite*\" | "
	           "sed -n 's/^  \\([^ ]*\\).*/\\1/p'); do\n"
	           "\tTMPDIR=/tmp \"$1\" --gtest_filter=\"$suite$name\" & pids=\"$pids $!\"\n"
	           "done\n"
	           "status=0\n"
	           "for pid in $pids; do wait \"$pid\" || status=$?; done\n"
	           "echo \"status $status\"\n"
	           "echo \"after $(look)\"\n";
	std::string command;
	for (const std::string &word : way)
		command += word + " ";
	command += "sh '" + script + "' '" + self + "'";
	std::string output;
	ASSERT_EQ(run_command(command, &output), 0) << output;
	EXPECT_NE(output.find("status 0\n"), std::string::npos) << output;
	EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
	EXPECT_EQ(count_of(output, "[  PASSED  ] 1 test."), cases_of(paths_suite)) << output;
	const size_t before = output.find("before "), after = output.find("after ");
	ASSERT_NE(before, std::string::npos) << output;
	ASSERT_NE(after, std::string::npos) << output;
	const std::string seen = output.substr(before + 7, output.find("\n", before) - before - 7);
	EXPECT_EQ(output.substr(after + 6), seen + "\n") << output;
	EXPECT_EQ(seen.find("/tmp/ledlink.in': No such file"), GetParam() ? std::string::npos : 14) << seen;
}

INSTANTIATE_TEST_SUITE_P(tmp_ledlink, machine_tmp, testing::Values(true, false),
                         [](const auto &info_) { return info_.param ? "present" : "absent"; });

} // namespace
