// What is said when a line's path cannot be opened: the decisions over what
// was seen of the node, case by case.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "open_advice.h"

namespace {

struct advice_case {
	const char *name;
	node_facts facts;
	int error;
	const char *noun;
	open_hint hint;
	const char *text; // what the hint's text holds
};

void PrintTo(const advice_case &c, std::ostream *os)
{
	*os << c.name;
}

class open_advice : public testing::TestWithParam<advice_case> {};

TEST_P(open_advice, names_the_line_and_says_what_to_do)
{
	const advice_case &c = GetParam();
	EXPECT_STREQ(line_noun(&c.facts), c.noun);
	const open_hint hint = choose_open_hint(&c.facts, c.error);
	EXPECT_EQ(static_cast<int>(hint), static_cast<int>(c.hint));
	char text[512];
	write_open_hint(hint, &c.facts, "/dev/ttyX", text, sizeof text);
	EXPECT_NE(strstr(text, c.text), nullptr) << text;
	if (c.hint == open_hint::none) {
		EXPECT_STREQ(text, "");
	}
}

// A device or a FIFO that is there: exists, under /dev/ or not, its mode,
// owner and group, and where the caller stands.
node_facts node(bool device, unsigned mode, const char *owner, const char *group, bool in_group = false,
                bool listed = false)
{
	node_facts f{};
	f.exists = true;
	f.character_device = device;
	f.under_dev = device;
	f.mode = mode;
	f.in_group = in_group;
	f.listed_in_group = listed;
	snprintf(f.owner, sizeof f.owner, "%s", owner);
	snprintf(f.group, sizeof f.group, "%s", group);
	return f;
}

node_facts missing(bool under_dev, link_owner emulator = link_owner::none)
{
	node_facts f{};
	f.under_dev = under_dev;
	f.emulator = emulator;
	return f;
}

node_facts ours()
{
	node_facts f = node(true, 0000, "me", "me");
	f.ours = true;
	return f;
}

// An emulator's link that leads to another program's terminal now.
node_facts elsewhere()
{
	node_facts f = node(true, 0620, "ann", "tty");
	f.emulator = link_owner::elsewhere;
	return f;
}

INSTANTIATE_TEST_SUITE_P(
        nodes, open_advice,
        testing::Values(
                advice_case{"group_may_and_caller_is_outside", node(true, 0660, "root", "dialout"), EACCES,
                            "serial line", open_hint::join_group,
                            "it belongs to group dialout, which may read and write it: join it with 'sudo "
                            "usermod -aG dialout $USER', then log in again"},
                advice_case{"joined_but_not_logged_in_again",
                            node(true, 0660, "root", "dialout", false, true), EACCES, "serial line",
                            open_hint::log_in_again, "log in again (or run 'newgrp dialout')"},
                advice_case{"nobody_but_the_owner", node(true, 0600, "root", "root"), EACCES, "serial line",
                            open_hint::not_for_the_group,
                            "it belongs to root:root with mode 0600, which does not let group root read and "
                            "write it: a udev rule can give it a group that may (GROUP=\"dialout\", "
                            "MODE=\"0660\"; then join that group), or ask its owner, root"},
                advice_case{"group_may_only_write", node(true, 0620, "root", "tty"), EACCES, "serial line",
                            open_hint::not_for_the_group, "mode 0620, which does not let group tty"},
                advice_case{"a_fifo_of_another", node(false, 0600, "ann", "ann"), EACCES, "named pipe port",
                            open_hint::not_for_the_group,
                            "it belongs to ann:ann with mode 0600: ask its owner, ann"},
                advice_case{"in_the_group_and_still_refused", node(true, 0660, "root", "dialout", true),
                            EACCES, "serial line", open_hint::none, ""},
                advice_case{"its_own", ours(), EACCES, "serial line", open_hint::none, ""},
                advice_case{"a_missing_device", missing(true), ENOENT, "serial line", open_hint::no_device,
                            "no such device: is the board plugged in? Its name is in /dev/serial/by-id/"},
                advice_case{"a_missing_fifo", missing(false), ENOENT, "named pipe port", open_hint::none, ""},
                advice_case{"an_ended_emulator", missing(false, link_owner::stale), ENOENT, "serial line",
                            open_hint::emulator_ended,
                            "/dev/ttyX is the link of an emulator that has ended (start one with ledlink "
                            "emulate)"},
                advice_case{"an_emulator_link_elsewhere", elsewhere(), EACCES, "serial line",
                            open_hint::emulator_elsewhere,
                            "/dev/ttyX no longer leads to the terminal its emulator serves"},
                advice_case{"a_directory", node(false, 0700, "me", "me"), EISDIR, "named pipe port",
                            open_hint::none, ""}),
        [](const auto &p) { return p.param.name; });

} // namespace
