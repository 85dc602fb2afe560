// The emulated board's supervisor's decisions, without QEMU or terminals:
// the relay's account of a host's bytes, and what its lock file says.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "emulate.h"
#include "link_lock.h"

namespace {

relay_record with_host()
{
	relay_record r = relay_record_initial;
	r.present = true;
	return r;
}

// What the board sent that goes on to the host.
std::string passed(relay_record *r, const std::string &from_board, long now_us = 0)
{
	std::string out;
	for (char c : from_board)
		if (relay_from_board(r, c, now_us))
			out += c;
	return out;
}

TEST(relay_record, hands_the_board_no_more_than_the_bound_and_each_answer_makes_room)
{
	relay_record r = with_host();
	EXPECT_EQ(relay_room(&r), relay_bound);
	relay_handed(&r, relay_bound, 0);
	EXPECT_EQ(relay_room(&r), 0);
	EXPECT_EQ(passed(&r, "hxf"), "hxf");
	EXPECT_EQ(relay_room(&r), 2) << "the events make no room";
	relay_record none = relay_record_initial;
	EXPECT_EQ(relay_room(&none), 0) << "no host, nothing to hand";
}

// The answers owed to a host that has gone are dropped, in order, and only
// they: the next host reads the events and its own answers.
TEST(relay_record, drops_the_answers_owed_to_a_host_that_left_and_nothing_after)
{
	relay_record r = with_host();
	relay_handed(&r, 3, 0);
	relay_host_left(&r);
	EXPECT_EQ(relay_room(&r), 0);
	EXPECT_EQ(passed(&r, "h"), "") << "an orphan's answer, with no host";
	EXPECT_EQ(passed(&r, "x"), "") << "an event, with no host";
	r.present = true;
	relay_handed(&r, 2, 0);
	EXPECT_EQ(passed(&r, "hxfao"), "xao") << "the two orphans' answers dropped, then the host's";
	EXPECT_EQ(r.in_flight, 1);
	EXPECT_EQ(r.orphans, 0);
}

struct expire_case {
	const char *name;
	bool reading_board;
	long at_us;
	int in_flight_after;
	int wait_ms; // what relay_expire returns
};

void PrintTo(const expire_case &c, std::ostream *os)
{
	*os << c.name;
}

class relay_expire_at : public testing::TestWithParam<expire_case> {};

// Three bytes handed at 1 s, one of them an orphan's: written off only once
// relay_lost_us have passed with the board read, never while its answers
// wait for the host.
TEST_P(relay_expire_at, writes_off_only_late_answers_while_the_board_is_read)
{
	relay_record r = with_host();
	relay_handed(&r, 3, 1000000);
	r.orphans = 1;
	const expire_case &c = GetParam();
	EXPECT_EQ(relay_expire(&r, c.reading_board, c.at_us), c.wait_ms);
	EXPECT_EQ(r.in_flight, c.in_flight_after);
	EXPECT_EQ(r.orphans, c.in_flight_after == 0 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(cases, relay_expire_at,
                         testing::Values(expire_case{"at_once", true, 1000000, 3, relay_lost_us / 1000},
                                         expire_case{"just_before", true, 1000000 + relay_lost_us - 1000, 3,
                                                     1},
                                         expire_case{"when_due", true, 1000000 + relay_lost_us, 0, -1},
                                         expire_case{"answers_waiting_for_the_host", false,
                                                     1000000 + 10 * relay_lost_us, 3, -1}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(relay_record, nothing_in_flight_means_no_wait_and_a_late_answer_still_reaches_the_host)
{
	relay_record r = with_host();
	EXPECT_EQ(relay_expire(&r, true, 5000000), -1);
	EXPECT_EQ(passed(&r, "h"), "h") << "an answer to a greeting of the supervisor's own";
	EXPECT_EQ(r.in_flight, 0);
}

// The line's input on a host's leaving: what it left, and a host that
// opens the line before the read numbered comes_at and writes its bytes.
struct fake_left_line {
	std::string input;
	int comes_at;
	std::string comer_writes;
	int reads = 0;
	bool host_there = false;
};

int fake_read(void *context, char *buf, int n)
{
	auto *f = static_cast<fake_left_line *>(context);
	if (f->reads++ == f->comes_at) {
		f->host_there = true;
		f->input += f->comer_writes;
	}
	const size_t got = std::min(f->input.size(), static_cast<size_t>(n));
	f->input.copy(buf, got);
	f->input.erase(0, got);
	return static_cast<int>(got);
}

struct left_case {
	const char *name;
	std::string left; // what the host that went wrote and the board did not take
	int comes_at;     // -1: no host comes
	std::string kept_and_still_there;
};

void PrintTo(const left_case &c, std::ostream *os)
{
	*os << c.name;
}

class relay_drop_left_of : public testing::TestWithParam<left_case> {};

// A host that opens the line while the last one's leaving is handled loses
// none of what it writes: the drop stops once the line is no longer hung up.
// (A flush of the line's input lost the first greeting of such a host.)
TEST_P(relay_drop_left_of, drops_only_while_the_line_is_hung_up)
{
	const left_case &c = GetParam();
	fake_left_line f{c.left, c.comes_at, "h"};
	const left_line line{&f, fake_read, [](void *context) {
		                     return !static_cast<fake_left_line *>(context)->host_there;
	                     }};
	char held[relay_bound];
	const int n = relay_drop_left(&line, held);
	ASSERT_GE(n, 0);
	ASSERT_LE(n, relay_bound);
	EXPECT_EQ(std::string(held, static_cast<size_t>(n)) + f.input, c.kept_and_still_there);
}

INSTANTIATE_TEST_SUITE_P(cases, relay_drop_left_of,
                         testing::Values(left_case{"nothing_left", "", -1, ""},
                                         left_case{"all_dropped_with_no_host", std::string(40, 'z'), -1, ""},
                                         left_case{"a_host_came_before_the_first_read", "", 0, "h"},
                                         left_case{"a_host_came_behind_what_was_left", std::string(40, 'z'),
                                                   0, std::string(40, 'z') + "h"},
                                         left_case{"a_host_came_midway", std::string(40, 'z'), 2,
                                                   std::string(8, 'z') + "h"}),
                         [](const auto &p) { return std::string(p.param.name); });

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
        cases, lock_file_text,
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
        cases, link_place_of,
        testing::Values(place_case{"nothing_there", false, false, "", "/dev/pts/3", link_place::free},
                        place_case{"nothing_there_no_record", false, false, "", "", link_place::free},
                        place_case{"the_dead_ones_link", true, true, "/dev/pts/3", "/dev/pts/3",
                                   link_place::stale_link},
                        place_case{"a_link_elsewhere", true, true, "/home/u/notes", "/dev/pts/3",
                                   link_place::foreign},
                        place_case{"a_link_but_no_record", true, true, "/dev/pts/3", "", link_place::foreign},
                        place_case{"a_file", true, false, "", "/dev/pts/3", link_place::foreign}),
        [](const auto &p) { return std::string(p.param.name); });

} // namespace
