// The tools a newcomer runs before the programs: make deps (tools/install-deps)
// and the headless Chromium that renders ledcheck's page, each against fakes
// of what it drives (apt-get, sudo, chromium) in a private folder, so that no
// test holds the machine's apt lock or needs a browser that fails.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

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
        situations, headless_chromium,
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

struct deps_case {
	const char *name;
	bool root, sudo;
	const char *install; // what the fake apt-get does for install
	int status;
	std::vector<std::string> said; // in this order
	const char *not_said;
};

void PrintTo(const deps_case &c, std::ostream *os)
{
	*os << c.name;
}

class make_deps : public testing::TestWithParam<deps_case> {};

// tools/install-deps with two packages missing, on a PATH of its own: fakes
// of apt-get, dpkg-query, id and sudo, and the few real tools it uses.
TEST_P(make_deps, says_what_it_does_and_what_to_do)
{
	const deps_case &c = GetParam();
	fifo_dir dir;
	const std::string tools = dir.path("tools"), bin = dir.path("bin");
	ASSERT_EQ(mkdir(tools.c_str(), 0700), 0);
	ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
	std::string out;
	ASSERT_EQ(run_command("cp '" + source + "/tools/install-deps' '" + tools + "/'", &out), 0) << out;
	std::ofstream(tools + "/debian-packages") << "# fakes\nledlink-fake-a ledlink-fake-b\n";
	for (const char *tool :
	     {"sh", "sed", "grep", "awk", "cat", "head", "mktemp", "rm", "sleep", "dirname", "env"}) {
		ASSERT_EQ(
		        run_command("ln -s \"$(command -v " + std::string(tool) + ")\" '" + bin + "/'", &out),
		        0)
		        << tool << ": " << out;
	}
	write_script(bin + "/dpkg-query", "exit 1");
	write_script(bin + "/id", c.root ? "echo 0" : "echo 1000");
	if (c.sudo)
		write_script(bin + "/sudo", "echo sudo >>'" + dir.path("calls") + "'; exec \"$@\"");
	// The status lines go where -o APT::Status-Fd=N says.
	write_script(bin + "/apt-get", "fd=; for a; do case $a in APT::Status-Fd=*) fd=${a#*=};; esac; done\n"
	                               "status() { eval \"echo \\\"\\$1\\\" >&$fd\"; }\n"
	                               "for a; do case $a in update|install) echo \"$a\" >>'" +
	                                       dir.path("calls") +
	                                       "'; [ $a = update ] && exit 0;; esac; done\n" + c.install);
	run_command("cd '" + dir.dir + "' && PATH='" + bin +
	                    "' sh tools/install-deps 2>&1; echo \"status $?\"",
	            &out);
	EXPECT_NE(out.find("status " + std::to_string(c.status) + "\n"), std::string::npos) << out;
	size_t at = 0;
	for (const std::string &text : c.said) {
		at = out.find(text, at);
		EXPECT_NE(at, std::string::npos) << "not said in order: " << text << "\n" << out;
		if (at == std::string::npos)
			break;
	}
	EXPECT_EQ(out.find(c.not_said), std::string::npos) << out;
}

const char *const lock_error =
        "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 "
        "(apt-get)";

INSTANTIATE_TEST_SUITE_P(
        situations, make_deps,
        testing::Values(
                deps_case{"installs_through_sudo_saying_how_far",
                          false,
                          true,
                          "status dlstatus:1:0.0:Retrieving file 1 of 2; status dlstatus:2:50.0:Retrieving "
                          "file 2 "
                          "of 2\nstatus pmstatus:ledlink-fake-a:0.0:Installing; status "
                          "pmstatus:ledlink-fake-a:amd64:52.5:Unpacking; status "
                          "pmstatus:ledlink-fake-b:53.0:Unpacking\nstatus pmstatus:ledlink-fake-b:100:Done",
                          0,
                          {"installing with apt-get: ledlink-fake-a ledlink-fake-b",
                           "about 1,300 packages, 7 GB and a few minutes", "make deps: downloading, 0 %",
                           "make deps: downloading, 50 %", "make deps: installing, 0 %",
                           "make deps: installing, 52 %", "make deps: installing, 100 %", "make deps: done"},
                          "installing, 53 %"},
                deps_case{"waits_for_apt_s_lock",
                          true,
                          false,
                          "[ -e calls.1 ] && exit 0; : >calls.1; echo 'E: Could not get lock "
                          "/var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)' >&2; exit 100",
                          0,
                          {std::string("make deps: waiting for apt's lock, up to 5 minutes: ") +
                                   (lock_error + 3),
                           "make deps: done"},
                          "failed"},
                deps_case{"without_sudo_says_to_be_root",
                          false,
                          false,
                          "exit 0",
                          1,
                          {"make deps: not root, and no sudo here: run it as root (su -c 'make deps'), or "
                           "install sudo"},
                          "apt-get update"},
                deps_case{"shows_what_else_failed",
                          true,
                          false,
                          "echo 'E: Unable to locate package ledlink-fake-a' >&2; exit 100",
                          1,
                          {"E: Unable to locate package ledlink-fake-a", "make deps: apt-get install failed"},
                          "make deps: done"}),
        [](const auto &p) { return p.param.name; });

struct synopsis_case {
	const char *page;    // under man/
	const char *command; // prints the program's help
};

void PrintTo(const synopsis_case &c, std::ostream *os)
{
	*os << c.page;
}

class man_synopsis : public testing::TestWithParam<synopsis_case> {};

// Every option a program's help names stands in its man page's SYNOPSIS.
TEST_P(man_synopsis, lists_every_option_the_help_names)
{
	std::string help, page;
	ASSERT_EQ(run_command(GetParam().command, &help), 0) << help;
	ASSERT_EQ(run_command("cat '" + source + "/man/" + GetParam().page + "'", &page), 0);
	const size_t from = page.find(".SH SYNOPSIS"), to = page.find(".SH ", from + 1);
	ASSERT_NE(from, std::string::npos);
	std::string synopsis = page.substr(from, to - from);
	for (size_t at; (at = synopsis.find("\\-")) != std::string::npos;)
		synopsis.replace(at, 2, "-");
	std::istringstream words(help);
	int options = 0;
	for (std::string word; words >> word;) {
		const size_t start = word.find("--");
		if (start == std::string::npos || start + 2 >= word.size() || !isalpha(word[start + 2]))
			continue;
		size_t end = start + 2;
		while (end < word.size() && (isalnum(word[end]) || word[end] == '-'))
			end++;
		const std::string option = word.substr(start, end - start);
		options++;
		const bool listed = synopsis.find(option + " ") != std::string::npos ||
		                    synopsis.find(option + "\n") != std::string::npos;
		EXPECT_TRUE(listed) << option << " is not in the SYNOPSIS of " << GetParam().page;
	}
	EXPECT_GT(options, 0) << help;
}

INSTANTIATE_TEST_SUITE_P(pages, man_synopsis,
                         testing::Values(synopsis_case{"ledcheck.1", LEDCHECK_PATH " --help"},
                                         synopsis_case{"ledctl.1", LEDCTL_PATH " --help"},
                                         synopsis_case{"ledlink-emulate.1", LEDLINK_EMULATE_PATH " --help"},
                                         synopsis_case{"ledlink.1",
                                                       "sh " LEDLINK_SOURCE_DIR "/tools/ledlink --help"}),
                         [](const auto &p) {
	                         std::string name = p.param.page;
	                         for (char &c : name)
		                         if (!isalnum(static_cast<unsigned char>(c)))
			                         c = '_';
	                         return name;
                         });

} // namespace
