// The command-line mapping shared by the programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "command_line.h"

namespace {

struct parse_case {
	std::vector<const char *> args; // after the program name
	command_line_action action;
	const char *read_path;
	const char *write_path;
	bool takes_speed; // ledctl's: --speed BAUD
	long speed;
	int given;
};

void PrintTo(const parse_case &c, std::ostream *os)
{
	*os << "args:";
	for (const char *a : c.args)
		*os << " '" << a << "'";
}

class command_line : public testing::TestWithParam<parse_case> {};

TEST_P(command_line, maps_arguments_to_paths)
{
	const parse_case &c = GetParam();
	std::vector<char *> argv{const_cast<char *>("prog")};
	for (const char *a : c.args)
		argv.push_back(const_cast<char *>(a));
	argv.push_back(nullptr);
	link_paths paths{};
	EXPECT_EQ(parse_command_line(static_cast<int>(argv.size() - 1), argv.data(), "R", "W", c.takes_speed,
	                             &paths),
	          c.action);
	if (c.action == command_line_action::run) {
		EXPECT_STREQ(paths.read_path, c.read_path);
		EXPECT_STREQ(paths.write_path, c.write_path);
		EXPECT_EQ(paths.given, c.given);
		EXPECT_EQ(paths.speed, c.speed);
	}
}

// A path that is not there and begins with '-' was likely meant as an option.
TEST(command_line, a_missing_path_with_a_dash_is_taken_for_an_option)
{
	EXPECT_TRUE(taken_for_a_path("--speed"));
	EXPECT_TRUE(taken_for_a_path("-"));
	EXPECT_FALSE(taken_for_a_path("no-such-path"));
	EXPECT_FALSE(taken_for_a_path("/dev/null"));
}

INSTANTIATE_TEST_SUITE_P(
        argument_lists, command_line,
        testing::Values(
                parse_case{{}, command_line_action::run, "R", "W", false, 0, 0},
                parse_case{{"a"}, command_line_action::run, "a", "W", false, 0, 1},
                parse_case{{"a", "b"}, command_line_action::run, "a", "b", false, 0, 2},
                parse_case{{"a", "b", "c", "d"}, command_line_action::run, "a", "b", false, 0, 2},
                parse_case{{""}, command_line_action::run, "", "W", false, 0, 1},
                parse_case{{"-help"}, command_line_action::run, "-help", "W", false, 0, 1},
                parse_case{{"-h"}, command_line_action::help, nullptr, nullptr, false, 0, 0},
                parse_case{{"a", "--help"}, command_line_action::help, nullptr, nullptr, false, 0, 0},
                parse_case{{"--version"}, command_line_action::version, nullptr, nullptr, false, 0, 0},
                // Without --speed of its own (ledsim), the word is a path.
                parse_case{{"--speed", "9600"}, command_line_action::run, "--speed", "9600", false, 0, 2},
                parse_case{{"--speed", "9600"}, command_line_action::run, "R", "W", true, 9600, 0},
                parse_case{{"a", "--speed", "9600", "b"}, command_line_action::run, "a", "b", true, 9600, 2},
                parse_case{{"a", "a", "--speed"},
                           command_line_action::usage_error,
                           nullptr,
                           nullptr,
                           true,
                           0,
                           0},
                parse_case{
                        {"--speed", "96OO"}, command_line_action::usage_error, nullptr, nullptr, true, 0, 0},
                parse_case{{"--speed", "-1"}, command_line_action::usage_error, nullptr, nullptr, true, 0, 0},
                parse_case{
                        {"--speed", "", "--help"}, command_line_action::help, nullptr, nullptr, true, 0, 0}));

} // namespace
