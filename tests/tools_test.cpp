// The tools around the programs: the headless Chromium that renders
// ledcheck's page, against a fake of what it drives in a private folder.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

const std::string source = LEDLINK_SOURCE_DIR;

void write_script(const std::string &path, const std::string &body)
{
	std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
	ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

struct chromium_case {
	const char *name;
	const char *script; // the chromium found on PATH
	const char *said;   // what the tool prints
};

void PrintTo(const chromium_case &c, std::ostream *os)
{
	*os << c.name;
}

class headless_chromium : public testing::TestWithParam<chromium_case> {};

// What a page test prints when Chromium gave no page: its error, not its noise.
TEST_P(headless_chromium, says_what_chromium_failed_with)
{
	fifo_dir dir;
	write_script(dir.path("chromium"), GetParam().script);
	std::string out;
	run_command("PATH='" + dir.dir + "':\"$PATH\" sh " + source + "/tools/headless-chromium --dump-dom x",
	            &out);
	EXPECT_EQ(out, GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(
        cases, headless_chromium,
        testing::Values(
                chromium_case{
                        "no_sandbox",
                        "echo '[1:1:0101/000000.1:ERROR:bus.cc(407)] Failed to connect to the bus' >&2\n"
                        "echo '[1:1:0101/000000.2:FATAL:zygote_host_impl_linux.cc(127)] No usable sandbox!' "
                        ">&2\n"
                        "exit 133",
                        "headless-chromium: chromium ended with status 133: "
                        "[1:1:0101/000000.2:FATAL:zygote_host_impl_linux.cc(127)] No usable sandbox!\n"
                        "headless-chromium: install chromium-sandbox, or allow user namespaces "
                        "(sysctl kernel.unprivileged_userns_clone=1); see the README's Troubleshooting\n"},
                chromium_case{"silent", "exit 1",
                              "headless-chromium: chromium ended with status 1: it said nothing\n"},
                chromium_case{"a_page",
                              "echo '[1:1:0101/000000.1:ERROR:bus.cc(407)] Failed' >&2; echo '<html>'",
                              "<html>\n"}),
        [](const auto &p) { return p.param.name; });

} // namespace
