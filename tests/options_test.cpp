// ledctl's and ledsim's command lines: an argument that is not one of their
// options is a path, and a path that cannot be opened is said as such, with
// a word when it looks like a mistyped option; ledctl given a serial line as
// its only path is refused before it opens anything.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

struct options_case {
	const char *name;
	std::vector<std::string> args; // "PTY" stands for a pseudo-terminal's path
	int status;
	std::string said; // standard error, "PTY" standing for the path
};

void PrintTo(const options_case &c, std::ostream *os)
{
	*os << c.name;
}

std::string replaced(std::string text, const std::string &pty)
{
	for (size_t at; (at = text.find("PTY")) != std::string::npos;)
		text.replace(at, 3, pty);
	return text;
}

void run_case(const char *program, const options_case &c)
{
	int master = -1, slave = -1;
	std::string pty;
	ASSERT_TRUE(open_pty(&master, &slave, &pty, nullptr));
	std::vector<std::string> args;
	for (const std::string &a : c.args)
		args.push_back(replaced(a, pty));
	process p;
	ASSERT_TRUE(p.start(program, args, stdio_mode::null_in));
	EXPECT_EQ(p.wait_exit(5000), c.status) << p.err;
	EXPECT_EQ(p.err, replaced(c.said, pty));
	EXPECT_EQ(read_fd_for(master, 100), "") << "the terminal was written";
	close(slave);
	close(master);
}

std::string cannot_open(const std::string &path, const char *program)
{
	std::string text = "Cannot open named pipe port " + path + "\nNo such file or directory\n";
	if (path[0] == '-')
		text += std::string(program) + ": " + path + " was taken as a path: " + program +
		        " has no such option; its options are " +
		        (program == std::string("ledctl") ? "-h, --help, --speed BAUD and --version\n"
		                                          : "-h, --help and --version\n");
	return text;
}

// ledctl's refusal of a --speed, for a line that has none.
std::string no_speed(const std::string &path, const std::string &why)
{
	return "ledctl: --speed is for a serial line or rfc2217://: " + path + why + "\n";
}

class ledctl_arguments : public testing::TestWithParam<options_case> {};

TEST_P(ledctl_arguments, are_options_or_paths)
{
	run_case(LEDCTL_PATH, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
        argument_lists, ledctl_arguments,
        testing::Values(
                options_case{"unknown_option", {"-x"}, 100, cannot_open("-x", "ledctl")},
                options_case{"option_with_a_value", {"--rate", "9600"}, 100, cannot_open("--rate", "ledctl")},
                options_case{"the_same_twice", {"-x", "-x"}, 100, cannot_open("-x", "ledctl")},
                options_case{"speed_on_named_pipes",
                             {"--speed", "9600", "no-such-pipe", "no-such-pipe"},
                             2,
                             no_speed("no-such-pipe", " is a named pipe port")},
                options_case{"speed_on_raw_tcp",
                             {"tcp:127.0.0.1:1", "tcp:127.0.0.1:1", "--speed", "9600"},
                             2,
                             no_speed("tcp:127.0.0.1:1", " is raw TCP, whose server keeps the line's speed "
                                                         "(rfc2217:// asks the server for one)")},
                options_case{"speed_without_a_value",
                             {"PTY", "PTY", "--speed"},
                             2,
                             "ledctl: --speed takes a speed in baud, such as 115200 or 9600\n"},
                options_case{"speed_no_line_takes",
                             {"--speed", "12345", "PTY", "PTY"},
                             2,
                             "ledctl: --speed 12345: no such speed of a serial line (1200, 2400, 4800, 9600, "
                             "19200, 38400, 57600, 115200, 230400, 460800, 921600)\n"},
                options_case{
                        "plain_missing_path", {"no-such-pipe"}, 100, cannot_open("no-such-pipe", "ledctl")},
                options_case{"serial_line_as_the_only_path",
                             {"PTY"},
                             2,
                             "ledctl: PTY is a serial line, given as the only path: the commands would go "
                             "to /tmp/ledlink.in, not to the board\n"
                             "usage: ledctl PTY PTY, or tools/ledlink board PTY (which sets the line's "
                             "speed too)\n"}),
        [](const auto &p) { return p.param.name; });

class ledsim_arguments : public testing::TestWithParam<options_case> {};

TEST_P(ledsim_arguments, are_options_or_paths)
{
	run_case(LEDSIM_PATH, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
        argument_lists, ledsim_arguments,
        testing::Values(
                options_case{"unknown_option", {"-x"}, 100, cannot_open("-x", "ledsim")},
                options_case{
                        "option_with_a_value", {"--speed", "9600"}, 100, cannot_open("--speed", "ledsim")},
                options_case{
                        "plain_missing_path", {"no-such-pipe"}, 100, cannot_open("no-such-pipe", "ledsim")}),
        [](const auto &p) { return p.param.name; });

} // namespace
