// The emulated board's supervisor's decisions, without QEMU or terminals:
// what its lock file says, what of a link or a folder is its own, which
// QEMU runs a machine, and the relay's account of the board's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "emulate.h"
#include "link_lock.h"
#include "probes.h"

namespace {

TEST(emulator_folder, only_an_absolute_folder_of_the_supervisors_kind)
{
	for (const char *yes : {"/tmp/ledlink-emulate.AbC123", "/a b/ledlink-emulate.zzzzzz"})
		EXPECT_TRUE(is_emulator_folder(yes)) << yes;
	for (const char *no :
	     {"", "ledlink-emulate.AbC123", "/tmp/ledlink-emulate.AbC12", "/tmp/ledlink-emulate.AbC1234",
	      "/tmp/ledlink-emulate.../..", "/home/user", "/tmp/ledlink-emulate.AbC123/", "/"})
		EXPECT_FALSE(is_emulator_folder(no)) << no;
}

struct record_case {
	const char *name;
	const char *text;
	bool says_something;
	const char *folder, *line;
	unsigned long long dev, ino;
};

void PrintTo(const record_case &c, std::ostream *os)
{
	*os << c.name;
}

class lock_file_text : public testing::TestWithParam<record_case> {};

// What a lock file says, from each stage of a supervisor's life and from
// the one line that earlier supervisors wrote; and the text written back.
TEST_P(lock_file_text, is_read_as_written)
{
	const record_case &c = GetParam();
	link_record r{};
	EXPECT_EQ(parse_link_record(c.text, &r), c.says_something);
	EXPECT_STREQ(r.folder, c.folder);
	EXPECT_STREQ(r.line, c.line);
	EXPECT_EQ(r.dev, c.dev);
	EXPECT_EQ(r.ino, c.ino);
	char text[8192];
	ASSERT_GE(format_link_record(&r, text, sizeof text), 0);
	if (c.says_something) {
		EXPECT_STREQ(text, c.text);
	}
}

INSTANTIATE_TEST_SUITE_P(
        lock_texts, lock_file_text,
        testing::Values(record_case{"empty", "", false, "", "", 0, 0},
                        record_case{"folder_only", "/tmp/ledlink-emulate.AbC123\n", true,
                                    "/tmp/ledlink-emulate.AbC123", "", 0, 0},
                        record_case{"folder_and_line", "/tmp/ledlink-emulate.AbC123\n/dev/pts/3 30:6\n", true,
                                    "/tmp/ledlink-emulate.AbC123", "/dev/pts/3", 30, 6},
                        record_case{"line_only", "/dev/pts/1 30:4\n", true, "", "/dev/pts/1", 30, 4},
                        record_case{"line_without_numbers", "/dev/pts/1\n", true, "/dev/pts/1", "", 0, 0}),
        [](const auto &p) { return std::string(p.param.name); });

TEST(lock_file_text, that_does_not_fit_is_not_formatted)
{
	link_record r{};
	ASSERT_TRUE(parse_link_record("/tmp/ledlink-emulate.AbC123\n/dev/pts/3 30:6\n", &r));
	char small[16];
	EXPECT_EQ(format_link_record(&r, small, sizeof small), -1);
}

struct place_case {
	const char *name;
	bool exists, is_symlink;
	const char *target, *dead_line;
	link_place expected;
};

void PrintTo(const place_case &c, std::ostream *os)
{
	*os << c.name;
}

class link_place_of : public testing::TestWithParam<place_case> {};

// A supervisor replaces only the link that a killed one made: a symbolic
// link to the terminal its stale lock names. Anything else is another's.
TEST_P(link_place_of, is_judged_from_the_dead_supervisors_record)
{
	const place_case &c = GetParam();
	link_record dead{};
	snprintf(dead.line, sizeof dead.line, "%s", c.dead_line);
	EXPECT_EQ(judge_link_place(c.exists, c.is_symlink, c.target, &dead), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
        places, link_place_of,
        testing::Values(place_case{"nothing_there", false, false, "", "/dev/pts/3", link_place::free},
                        place_case{"nothing_there_no_record", false, false, "", "", link_place::free},
                        place_case{"the_dead_ones_link", true, true, "/dev/pts/3", "/dev/pts/3",
                                   link_place::stale_link},
                        place_case{"a_link_elsewhere", true, true, "/home/u/notes", "/dev/pts/3",
                                   link_place::foreign},
                        place_case{"a_link_but_no_record", true, true, "/dev/pts/3", "", link_place::foreign},
                        place_case{"a_file", true, false, "", "/dev/pts/3", link_place::foreign}),
        [](const auto &p) { return std::string(p.param.name); });

// Each emulated board of the list: its QEMU program and load option, the one
// table that the supervisor and the benchmark read, and the folder its image
// and echo image are built in. An Arduino's QEMU ignores -kernel, and its
// images come from the AVR toolchain's tree.
TEST(emulated_board_of_the_list, has_its_qemu_and_its_images_folder)
{
	struct expected {
		const char *machine, *program, *load, *folder;
	};
	constexpr expected boards[] = {
	        {"netduinoplus2", "qemu-system-arm", "-kernel", "/build-fw/"},
	        {"stm32vldiscovery", "qemu-system-arm", "-kernel", "/build-fw/"},
	        {"arduino-uno", "qemu-system-avr", "-bios", "/build-fw-avr/"},
	        {"arduino-mega-2560-v3", "qemu-system-avr", "-bios", "/build-fw-avr/"},
	};
	const std::vector<std::string> images = words_of(LEDLINK_EMULATED_IMAGES),
	                               machines = words_of(LEDLINK_EMULATED_MACHINES);
	for (size_t i = 0; i < machines.size(); i++) {
		SCOPED_TRACE(machines[i]);
		const expected *e = std::find_if(std::begin(boards), std::end(boards),
		                                 [&](const expected &b) { return machines[i] == b.machine; });
		ASSERT_NE(e, std::end(boards)) << "a board this test does not know";
		const qemu_program &q = qemu_of_machine(machines[i].c_str());
		EXPECT_STREQ(q.program, e->program);
		EXPECT_STREQ(q.load, e->load);
		EXPECT_EQ(firmware_folder(images[i]), std::string(LEDLINK_SOURCE_DIR) + e->folder);
	}
}

} // namespace

// The relay's account after a host handed the board some bytes and went:
// whether it still settles at a look, and how soon it looks again.
struct settle_case {
	const char *name;
	int handed;
	const char *before, *after; // the board's bytes before the going, and 1 ms after
	bool untaken_at_going, untaken_at_look;
	long look_us;
	bool settling;
	int next_ms;
};

void PrintTo(const settle_case &c, std::ostream *os)
{
	*os << c.name;
}

class relay_settling : public testing::TestWithParam<settle_case> {};

TEST_P(relay_settling, lasts_while_answers_are_owed_and_no_longer)
{
	const settle_case &c = GetParam();
	relay_account a{0, false, 0, 0};
	relay_handed(&a, c.handed);
	relay_answered(&a, c.before, static_cast<int>(std::string(c.before).size()), 0);
	relay_host_went(&a, c.untaken_at_going, 0);
	relay_answered(&a, c.after, static_cast<int>(std::string(c.after).size()), 1000);
	EXPECT_EQ(relay_settle(&a, c.untaken_at_look, c.look_us), c.next_ms);
	EXPECT_EQ(a.settling, c.settling);
	EXPECT_EQ(relay_may_hand(&a, true, false), !c.settling);
	if (!c.settling) {
		EXPECT_EQ(a.owed, 0) << "a later host's answers are not counted as this one's";
	}
}

INSTANTIATE_TEST_SUITE_P(
        relay, relay_settling,
        testing::Values(
                settle_case{"all_answered_before_it_went", 2, "ff", "", false, false, 1000, false, -1},
                settle_case{"the_board_took_the_rest_after", 2, "ff", "", true, false, 1000, false, -1},
                settle_case{"the_owed_answers_come", 3, "f", "ff", false, false, 2000, false, -1},
                settle_case{"an_led_event_is_no_answer", 2, "", "fx", false, false, 2000, true, 499},
                settle_case{"answers_that_never_come_end_it", 2, "", "", false, false, 500000, false, -1},
                settle_case{"until_then_it_waits_for_them", 2, "", "", false, false, 499000, true, 1},
                settle_case{"bytes_in_the_socket_are_looked_at_soon", 2, "", "", true, true, 1000, true, 5},
                settle_case{"and_never_past_its_most", 2, "", "", true, true, 2000000, false, -1}),
        [](const testing::TestParamInfo<settle_case> &i) { return std::string(i.param.name); });

// A host's bytes go to the board only while a host is there that has read
// what the board sent it.
TEST(relay_hand, only_to_a_host_there_that_has_read_its_answers)
{
	const relay_account idle{0, false, 0, 0};
	EXPECT_TRUE(relay_may_hand(&idle, true, false));
	EXPECT_FALSE(relay_may_hand(&idle, false, false));
	EXPECT_FALSE(relay_may_hand(&idle, true, true));
}
