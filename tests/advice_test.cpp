// What ledctl, ledcheck and the board mode say when they cannot open a
// board's line, run as a user would meet it: a terminal whose mode or group
// keeps an unprivileged user out, a device that is not there, an emulator's
// link whose emulator has ended.
#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

const std::string launcher = std::string(LEDLINK_SOURCE_DIR) + "/tools/ledlink";

enum class who { ledctl, ledcheck, board };
enum class line { owner_only, group_may, no_device, ended_emulator };

struct advice_case {
	const char *name;
	who program;
	line setup;
	int status;
};

void PrintTo(const advice_case &c, std::ostream *os)
{
	*os << c.name;
}

// The words that run the program on path, as nobody when unprivileged.
std::vector<std::string> command(who program, const std::string &path, bool unprivileged)
{
	std::vector<std::string> words;
	if (unprivileged)
		words = {"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"};
	if (program == who::ledctl)
		words.insert(words.end(), {LEDCTL_PATH, path, path});
	else if (program == who::ledcheck)
		words.insert(words.end(), {LEDCHECK_PATH, path, path});
	else
		words.insert(words.end(), {"sh", launcher, "board", path, "--bin", LEDLINK_BUILD_DIR});
	return words;
}

// Why an unprivileged user cannot be had here, or "".
std::string no_unprivileged_user()
{
	if (geteuid() != 0)
		return "not root: the terminal cannot be given to root, nor the program to nobody";
	std::string out;
	if (run_command("setpriv --reuid nobody --regid nogroup --clear-groups sh -c 'test -x " LEDCTL_PATH
	                " && test -r " LEDLINK_SOURCE_DIR "/tools/ledlink'",
	                &out) != 0)
		return "nobody cannot run the programs here (setpriv, or the build folder's modes): " + out;
	return "";
}

class cannot_open : public testing::TestWithParam<advice_case> {};

TEST_P(cannot_open, names_the_serial_line_and_says_what_to_do)
{
	const advice_case &c = GetParam();
	const bool unprivileged = c.setup == line::owner_only || c.setup == line::group_may;
	if (unprivileged) {
		const std::string why = no_unprivileged_user();
		if (!why.empty())
			GTEST_SKIP() << why;
	}
	fifo_dir dir;
	int master = -1, slave = -1;
	std::string pty;
	ASSERT_TRUE(open_pty(&master, &slave, &pty, nullptr));
	std::string path = pty, hint;
	if (c.setup == line::owner_only) {
		ASSERT_EQ(chown(pty.c_str(), 0, 0), 0);
		ASSERT_EQ(chmod(pty.c_str(), 0600), 0);
		hint = "Permission denied\nit belongs to root:root with mode 0600, which does not let group "
		       "root "
		       "read and write it: a udev rule can give it a group that may (GROUP=\"dialout\", "
		       "MODE=\"0660\"; then join that group), or ask its owner, root\n";
	} else if (c.setup == line::group_may) {
		const group *dialout = getgrnam("dialout");
		if (dialout == nullptr)
			GTEST_SKIP() << "no group dialout here";
		ASSERT_EQ(chown(pty.c_str(), 0, dialout->gr_gid), 0);
		ASSERT_EQ(chmod(pty.c_str(), 0660), 0);
		hint = "Permission denied\nit belongs to group dialout, which may read and write it: join it "
		       "with "
		       "'sudo usermod -aG dialout $USER', then log in again\n";
	} else if (c.setup == line::no_device) {
		path = "/dev/ledlink-test-no-such-line";
		hint = "No such file or directory\nno such device: is the board plugged in? Its name is in "
		       "/dev/serial/by-id/\n";
	} else {
		// A live terminal behind the link, and a lock that nobody holds.
		path = dir.path("board");
		ASSERT_EQ(symlink(pty.c_str(), path.c_str()), 0);
		std::ofstream(path + ".lock") << path << " 0:0\n";
		hint = path + " is the link of an emulator that has ended (start one with ledlink emulate)\n";
	}
	const std::vector<std::string> words = command(c.program, path, unprivileged);
	process p;
	ASSERT_TRUE(p.start(words[0], std::vector<std::string>(words.begin() + 1, words.end()),
	                    stdio_mode::null_in));
	EXPECT_EQ(p.wait_exit(10000), c.status) << p.err;
	std::string said = "Cannot open serial line " + path + "\n" + hint;
	if (c.program == who::board && c.setup == line::no_device)
		said = "ledlink: " + path + ": no such device\n";
	else if (c.program == who::board && c.setup == line::ended_emulator)
		said = "ledlink: " + hint;
	EXPECT_EQ(p.err, said);
	if (c.setup == line::ended_emulator) {
		EXPECT_EQ(read_fd_for(master, 200), "") << "the terminal behind a stale link was written";
	}
	close(slave);
	close(master);
}

INSTANTIATE_TEST_SUITE_P(
        lines, cannot_open,
        testing::Values(advice_case{"ledctl_owner_only", who::ledctl, line::owner_only, 100},
                        advice_case{"ledcheck_owner_only", who::ledcheck, line::owner_only, 2},
                        advice_case{"board_mode_owner_only", who::board, line::owner_only, 2},
                        advice_case{"ledctl_group_may", who::ledctl, line::group_may, 100},
                        advice_case{"ledcheck_group_may", who::ledcheck, line::group_may, 2},
                        advice_case{"board_mode_group_may", who::board, line::group_may, 2},
                        advice_case{"ledctl_no_device", who::ledctl, line::no_device, 100},
                        advice_case{"ledcheck_no_device", who::ledcheck, line::no_device, 2},
                        advice_case{"board_mode_no_device", who::board, line::no_device, 2},
                        advice_case{"ledctl_ended_emulator", who::ledctl, line::ended_emulator, 100},
                        advice_case{"ledcheck_ended_emulator", who::ledcheck, line::ended_emulator, 2},
                        advice_case{"board_mode_ended_emulator", who::board, line::ended_emulator, 2}),
        [](const auto &p) { return p.param.name; });

} // namespace
