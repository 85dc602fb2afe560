// The lab's lock convention: the lock file's name for a line, and the look
// through /proc for another program that has a line open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <unistd.h>

#include "harness.h"
#include "uucp_lock.h"

namespace {

struct lock_name_case {
	const char *label;
	const char *path;
	const char *name; // nullptr: no name fits
};

void PrintTo(const lock_name_case &c, std::ostream *os)
{
	*os << c.path;
}

class uucp_lock_name_of : public testing::TestWithParam<lock_name_case> {};

// As minicom and ser2net name them: a device by its path under /dev/, any
// other path whole, each slash turned to _.
TEST_P(uucp_lock_name_of, is_the_one_the_other_programs_write)
{
	char name[64] = "";
	const bool fits = uucp_lock_name(GetParam().path, name, sizeof name);
	if (GetParam().name == nullptr) {
		EXPECT_FALSE(fits) << name;
		return;
	}
	ASSERT_TRUE(fits);
	EXPECT_STREQ(name, GetParam().name);
}

const std::string long_path = "/dev/" + std::string(60, 'x');

INSTANTIATE_TEST_SUITE_P(
        paths, uucp_lock_name_of,
        testing::Values(lock_name_case{"device", "/dev/ttyACM0", "LCK..ttyACM0"},
                        lock_name_case{"pseudo_terminal", "/dev/pts/3", "LCK..pts_3"},
                        lock_name_case{"device_under_a_folder", "/dev/serial/by-id/usb-ST",
                                       "LCK..serial_by-id_usb-ST"},
                        lock_name_case{"other_path", "/tmp/lab/board", "LCK.._tmp_lab_board"},
                        lock_name_case{"relative_path", "board", "LCK..board"},
                        lock_name_case{"dev_not_the_folder", "/devices/tty", "LCK.._devices_tty"},
                        lock_name_case{"dev_alone", "/dev/", nullptr}, lock_name_case{"empty", "", nullptr},
                        lock_name_case{"too_long", long_path.c_str(), nullptr}),
        [](const auto &p) { return std::string(p.param.label); });

// A program the test started with a pseudo-terminal as its standard input
// has that line open; a line that only this process holds has no other.
TEST(other_opener, is_the_process_holding_the_line)
{
#ifndef __linux__
	GTEST_SKIP() << "the look through /proc is Linux's";
#endif
	process holder;
	if (!holder.start("sleep", {"30"}, stdio_mode::pty))
		GTEST_SKIP() << "no pseudo-terminal here";
	const char *line = ptsname(holder.master_fd);
	ASSERT_NE(line, nullptr);
	const std::string held = line;
	other_opener who{};
	const long deadline = now_ms() + 5000;
	while (!find_other_opener(held.c_str(), &who) && now_ms() < deadline)
		sleep_ms(20);
	EXPECT_EQ(who.pid, holder.pid);
	EXPECT_STREQ(who.name, "sleep");

	int master = -1, slave = -1;
	std::string mine;
	ASSERT_TRUE(open_pty(&master, &slave, &mine, nullptr));
	EXPECT_FALSE(find_other_opener(mine.c_str(), &who)) << who.pid << " " << who.name;
	close(master);
	close(slave);
	holder.kill_now();
}

} // namespace
