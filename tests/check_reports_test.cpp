// ledcheck's report files (JUnit, the dump), read back by the real readers,
// and written whole or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.h"
#include "harness.h"
#include "ledcheck_runs.h"
#include "ledcheck.h"
#include "ledsim.h"
#include "require.h"
#include "scripted_board.h"
#include "servers.h"
#include "vyx_io_nonblock.h"

namespace {

// "cases failures errors skipped", counted from the elements by junitparser.
std::string junit_counts(const std::string &path, std::string *failure_texts)
{
	const std::string script =
	        "import sys\n"
	        "from junitparser import JUnitXml, Failure, Error, Skipped\n"
	        "xml = JUnitXml.fromfile(sys.argv[1])\n"
	        "cases = [c for suite in xml for c in suite]\n"
	        "kinds = [type(r) for c in cases for r in c.result]\n"
	        "print(len(cases), kinds.count(Failure), kinds.count(Error), kinds.count(Skipped))\n"
	        "for c in cases:\n"
	        "    for r in c.result:\n"
	        "        print(c.name + ': ' + (r.message or ''))\n";
	std::string out;
	const int status = run_command(
	        "/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" '" + path + "'", &out);
	if (status != 0)
		return "junitparser failed: " + out;
	const size_t eol = out.find('\n');
	*failure_texts = eol == std::string::npos ? "" : out.substr(eol + 1);
	return out.substr(0, eol);
}

TEST(ledcheck, names_as_expected_only_the_periods_it_timed)
{
	fifo_dir pipes;
	process sim, check;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes));
	ASSERT_TRUE(check.start(LEDCHECK_PATH,
	                        with_ledsim_slack({"--periods", "3", pipes.reply, pipes.command}),
	                        stdio_mode::pipes));
	EXPECT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
	EXPECT_NE(check.out.find("expected: mean time between events within 25% of 200 ms\n"),
	          std::string::npos)
	        << check.out;
}

TEST(ledcheck_reports, a_passing_board_gives_files_the_readers_take)
{
	NEED_READERS();
	fifo_dir pipes;
	const std::string junit = pipes.path("ledcheck.xml"), vcd = pipes.path("session.vcd");
	process sim, check;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes));
	// A name of the board's own, with the characters XML escapes.
	const std::string name = "bench <A> & \"1\"";
	ASSERT_TRUE(check.start(
	        LEDCHECK_PATH,
	        with_ledsim_slack({"--periods", "3", "--name", name, "--junit", junit, "--vcd", vcd, "--html",
	                           pipes.path("page.html"), pipes.reply, pipes.command}),
	        stdio_mode::pipes));
	ASSERT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
	// The page's title and heading name the board too.
	const std::vector<char> page = file_bytes(pipes.path("page.html"));
	const std::string html(page.begin(), page.end());
	EXPECT_NE(html.find("<title>bench &lt;A&gt; &amp; &quot;1&quot; PASS: "), std::string::npos) << html;
	EXPECT_NE(html.find("PASS</span> bench &lt;A&gt; &amp; &quot;1&quot;</h1>"), std::string::npos);

	std::string out, failures;
	EXPECT_EQ(run_command("xmllint --noout '" + junit + "'", &out), 0) << out;
	EXPECT_EQ(run_command("xmllint --xpath 'string(/testsuites/testsuite/@name)' '" + junit + "'", &out),
	          0);
	EXPECT_EQ(out, name + "\n");
	// Every case's class is the suite's name.
	EXPECT_EQ(
	        run_command("xmllint --xpath 'count(//testcase[@classname=/testsuites/testsuite/@name])' '" +
	                            junit + "'",
	                    &out),
	        0)
	        << out;
	EXPECT_EQ(out, "8\n");
	EXPECT_EQ(junit_counts(junit, &failures), "8 0 0 1") << "cases, failures, errors, skips";
	EXPECT_NE(failures.find("farewell: not run"), std::string::npos) << failures;
	// The figures of every check that ran, passed ones included.
	EXPECT_EQ(run_command(
	                  "xmllint --xpath 'count(//testcase/system-out[starts-with(., \"measured: \")])' '" +
	                          junit + "'",
	                  &out),
	          0)
	        << out;
	EXPECT_EQ(out, "7\n");
	// Every case links the dump and the page.
	EXPECT_EQ(run_command("xmllint --xpath 'count(//testcase/system-out[contains(., \"[[ATTACHMENT|" +
	                              vcd + "]]\n[[ATTACHMENT|" + pipes.path("page.html") + "]]\")])' '" +
	                              junit + "'",
	                      &out),
	          0)
	        << out;
	EXPECT_EQ(out, "8\n");
	EXPECT_EQ(run_command("xmllint --xpath 'string(//testcase[@name=\"periods\"]/system-out)' '" + junit +
	                              "'",
	                      &out),
	          0)
	        << out;
	EXPECT_TRUE(std::regex_search(
	        out, std::regex("^measured: '3' mean [0-9.]+ ms \\(limits [0-9.]+-[0-9.]+\\), gaps min "
	                        "[0-9]+ max [0-9]+ ms\nexpected: mean "
	                        "time between events within 25% of 200 ms")))
	        << out;

	// sigrok: the led channel, with every event but the first 'o' (x reads as 0 there).
	std::smatch m;
	ASSERT_TRUE(std::regex_search(check.out, m, std::regex("alternation +PASS +([0-9]+) events")))
	        << check.out;
	const int events = std::stoi(m[1]);
	ASSERT_EQ(run_command("sigrok-cli -I vcd -i '" + vcd + "' -C led -O vcd", &out), 0) << out;
	int rises = 0, falls = 0;
	const std::regex change("#([0-9]+) ([01])!");
	for (auto it = std::sregex_iterator(out.begin(), out.end(), change); it != std::sregex_iterator();
	     ++it) {
		if ((*it)[1] == "0")
			continue;
		((*it)[2] == "1" ? rises : falls)++;
	}
	EXPECT_EQ(rises + falls, events - 1) << out;
	EXPECT_EQ(rises, events / 2) << "one rise for each 'x': " << out;

	// GTKWave: converted without a word, and the gaps read back from it.
	const std::string fst = pipes.path("session.fst");
	ASSERT_EQ(run_command("vcd2fst '" + vcd + "' '" + fst + "'", &out), 0) << out;
	EXPECT_EQ(out.find("rror"), std::string::npos) << out;
	EXPECT_EQ(out.find("arning"), std::string::npos) << out;
	ASSERT_EQ(run_command("fst2vcd '" + fst + "'", &out), 0) << out;
	const std::string gap_id = [&] {
		std::smatch id;
		std::regex_search(out, id, std::regex("\\$var real 64 (\\S+) event_gap_us \\$end"));
		return id.empty() ? std::string("?") : id[1].str();
	}();
	std::vector<double> near_200;
	const std::regex real_value("\\nr([0-9.e+]+) (\\S+)");
	for (auto it = std::sregex_iterator(out.begin(), out.end(), real_value); it != std::sregex_iterator();
	     ++it)
		if ((*it)[2] == gap_id && std::stod((*it)[1]) > 150000 && std::stod((*it)[1]) < 250000)
			near_200.push_back(std::stod((*it)[1]) / 1000.0);
	ASSERT_GE(near_200.size(), 10U) << out.substr(0, 2000);
	double sum = 0;
	for (double g : near_200)
		sum += g;
	ASSERT_TRUE(std::regex_search(check.out, m, std::regex("'3' mean ([0-9.]+) ms"))) << check.out;
	EXPECT_NEAR(sum / static_cast<double>(near_200.size()), std::stod(m[1]), 200 * 0.05)
	        << "the dump's gaps and the periods row disagree";
}

TEST(ledcheck_reports, a_failing_board_shows_its_failure_in_the_junit_file)
{
	NEED_READERS();
	fifo_dir dir; // for the files
	const std::string junit = dir.path("ledcheck.xml"), vcd = dir.path("session.vcd");
	std::string report;
	EXPECT_EQ(check_board(fault{"h_answered_a", "replies", true, false, false, false, 0}, &report,
	                      {"--junit", junit, "--vcd", vcd}),
	          1)
	        << report;
	std::string out, failures;
	EXPECT_EQ(run_command("xmllint --noout '" + junit + "'", &out), 0) << out;
	// As many failures as the report has FAIL rows (this fault fails the burst too).
	EXPECT_EQ(junit_counts(junit, &failures), "8 " + std::to_string(count_of(report, " FAIL ")) + " 0 1")
	        << report;
	EXPECT_NE(failures.find("replies: first: 'h' answered 'a', not 'h'"), std::string::npos) << failures;
	EXPECT_EQ(run_command("sigrok-cli -I vcd -i '" + vcd + "' -C led -O vcd", &out), 0) << out;
	EXPECT_EQ(run_command("vcd2fst '" + vcd + "' '" + dir.path("s.fst") + "'", &out), 0) << out;
}

// Every check is a case whether or not the board was reached, so that a CI
// keeps each check's history: here the first in error with the reason, the
// others skipped; the suite says when and where, and each case links the
// page.
TEST(ledcheck_reports, an_unreachable_board_gives_every_check_a_case)
{
	NEED_READERS();
	fifo_dir pipes;
	const std::string junit = pipes.path("ledcheck.xml"), page = pipes.path("page.html");
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH,
	                        {"--wait", "1", "--junit", junit, "--html", page, "--property",
	                         "firmware=fw <1.2>", "--property", "hash=a=b", pipes.reply, pipes.command},
	                        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(5000), 2);
	std::string out, failures;
	EXPECT_EQ(run_command("xmllint --noout '" + junit + "'", &out), 0) << out;
	EXPECT_EQ(junit_counts(junit, &failures), "8 0 1 7") << "cases, failures, errors, skips";
	std::string expected =
	        std::string(check_name(0)) + ": no board answered on " + pipes.command + " within 1 s\n";
	for (int i = 1; i < check_count; i++)
		expected += std::string(check_name(i)) + ": not run: the board could not be reached\n";
	EXPECT_EQ(failures, expected);
	const auto xpath = [&](const std::string &query) {
		std::string value;
		run_command("xmllint --xpath '" + query + "' '" + junit + "'", &value);
		return value;
	};
	// The first case took the time it waited for the board, not 0.
	EXPECT_GT(std::stod(xpath("string(//testcase[1]/@time)")), 0.9);
	EXPECT_TRUE(std::regex_match(
	        xpath("string(//testsuite/@timestamp)"),
	        std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}\n")))
	        << xpath("string(//testsuite/@timestamp)");
	char host[256] = "";
	gethostname(host, sizeof host - 1);
	EXPECT_EQ(xpath("string(//testsuite/@hostname)"), std::string(host) + "\n");
	EXPECT_EQ(xpath("string(//property[@name=\"firmware\"]/@value)"), "fw <1.2>\n");
	EXPECT_EQ(xpath("string(//property[@name=\"hash\"]/@value)"), "a=b\n");
	EXPECT_EQ(xpath("count(//testcase[contains(system-out, \"[[ATTACHMENT|" + page + "]]\")])"), "8\n");
}

// The reports are written only when whole: a file that cannot take them
// gives status 2 naming it, the last report is left as it was, an
// interrupted run writes its own whole, and nothing is left beside it.
enum class happening {
	none,
	interrupt,     // SIGINT during the session
	retarget_link, // link.xml pointed at new.xml during the session
	refused_first, // refused before the session: no check runs
};

struct report_case {
	const char *name;
	std::vector<std::string> options; // {} in a path: the folder of the case
	int status;
	std::string message; // on standard error, with {} for the folder
	happening what = happening::none;
	std::string made = ""; // a file the case leaves in the folder besides the fixture's
};

void PrintTo(const report_case &c, std::ostream *os)
{
	*os << c.name;
}

std::string in_folder(std::string text, const std::string &folder)
{
	for (size_t at; (at = text.find("{}")) != std::string::npos;)
		text.replace(at, 2, folder);
	return text;
}

// Why a report FIFO that nobody reads is not written: its open does not wait.
const std::string nobody_reads = "nobody reads it (a FIFO is written only while a reader has it open)\n";

// A report name as long as a folder entry may be, less 5, and one too long.
const std::string long_name = std::string(246, 'n') + ".xml";
const std::string too_long_name = std::string(252, 'n') + ".xml";

class report_file : public testing::TestWithParam<report_case> {};

TEST_P(report_file, is_written_whole_or_not_at_all)
{
	const report_case &c = GetParam();
	fifo_dir dir;
	const std::string old_report = dir.path("old.xml");
	{
		std::ofstream(old_report) << "<old/>\n";
	}
	symlink("old.xml", dir.path("link.xml").c_str());
	if (c.made == "report.fifo") {
		ASSERT_EQ(mkfifo(dir.path("report.fifo").c_str(), 0600), 0);
	}
	process sim, check;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {dir.command, dir.reply}, stdio_mode::pipes));
	std::vector<std::string> args = with_ledsim_slack({"--periods", "1"});
	for (const std::string &option : c.options)
		args.push_back(in_folder(option, dir.dir));
	args.push_back(dir.reply);
	args.push_back(dir.command);
	ASSERT_TRUE(check.start(LEDCHECK_PATH, args, stdio_mode::null_in));
	if (c.what == happening::interrupt || c.what == happening::retarget_link) {
		ASSERT_TRUE(check.wait_err("[2/7]", 10000)) << check.err;
	}
	if (c.what == happening::interrupt)
		kill(check.pid, SIGINT);
	if (c.what == happening::retarget_link) {
		unlink(dir.path("link.xml").c_str());
		ASSERT_EQ(symlink("new.xml", dir.path("link.xml").c_str()), 0);
	}
	EXPECT_EQ(check.wait_exit(30000), c.status) << check.out << check.err;
	EXPECT_NE(check.err.find(in_folder(c.message, dir.dir)), std::string::npos) << check.err;
	if (c.what == happening::refused_first) {
		EXPECT_EQ(check.out.find("checks passed"), std::string::npos) << "refused after the session";
	}
	const std::vector<char> old = file_bytes(old_report);
	EXPECT_EQ(std::string(old.begin(), old.end()), "<old/>\n") << "the last report was touched";
	std::set<std::string> names = {"command", "link.xml", "old.xml", "reply"};
	if (!c.made.empty()) {
		names.insert(c.made);
		if (c.made != "report.fifo") {
			const std::vector<char> made = file_bytes(dir.path(c.made.c_str()));
			EXPECT_NE(std::string(made.begin(), made.end()).find("<testsuites>"),
			          std::string::npos)
			        << c.made << " holds no report";
		}
	}
	std::string expected_names;
	for (const std::string &name : names)
		expected_names += name + "\n";
	std::string out;
	run_command("LC_ALL=C ls -A '" + dir.dir + "'", &out);
	EXPECT_EQ(out, expected_names) << "left in the folder";
	struct stat st {};
	EXPECT_TRUE(stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) << "/dev/full is no longer a device";
}

INSTANTIATE_TEST_SUITE_P(
        report_paths, report_file,
        testing::Values(report_case{"device_full",
                                    {"--junit", "/dev/full"},
                                    2,
                                    "ledcheck: cannot write /dev/full: No space left on device\n"},
                        report_case{"interrupted",
                                    {"--junit", "{}/new.xml"},
                                    128 + SIGINT,
                                    "ledcheck: ended by signal INT\n",
                                    happening::interrupt,
                                    "new.xml"},
                        report_case{"same_file_twice",
                                    {"--junit", "{}/new.xml", "--vcd", "{}/new.xml"},
                                    2,
                                    "ledcheck: --junit and --vcd name the same file, {}/new.xml\n"},
                        report_case{"same_file_by_a_link",
                                    {"--junit", "{}/old.xml", "--vcd", "{}/link.xml"},
                                    2,
                                    "ledcheck: --junit and --vcd name the same file, {}/link.xml\n"},
                        report_case{"page_on_a_full_device",
                                    {"--html", "/dev/full"},
                                    2,
                                    "ledcheck: cannot write /dev/full: No space left on device\n"},
                        report_case{"page_and_dump_the_same_file",
                                    {"--vcd", "{}/new.x", "--html", "{}/new.x"},
                                    2,
                                    "ledcheck: --vcd and --html name the same file, {}/new.x\n"},
                        report_case{"page_and_junit_by_a_link",
                                    {"--junit", "{}/link.xml", "--html", "{}/old.xml"},
                                    2,
                                    "ledcheck: --junit and --html name the same file, {}/old.xml\n"},
                        report_case{"folder_missing",
                                    {"--junit", "{}/no/such/dir.xml"},
                                    2,
                                    "ledcheck: cannot write {}/no/such/dir.xml: No such file or directory\n"},
                        report_case{"fifo_nobody_reads",
                                    {"--junit", "{}/report.fifo"},
                                    2,
                                    "ledcheck: cannot write {}/report.fifo: " + nobody_reads,
                                    happening::none,
                                    "report.fifo"},
                        report_case{"name_of_250_bytes",
                                    {"--junit", "{}/" + long_name},
                                    0,
                                    "",
                                    happening::none,
                                    long_name},
                        report_case{"name_too_long",
                                    {"--junit", "{}/" + too_long_name},
                                    2,
                                    "ledcheck: cannot write {}/" + too_long_name + ": File name too long\n",
                                    happening::refused_first},
                        // Root may write anything by access(), but not make a file in /proc.
                        report_case{"a_folder_that_takes_no_file",
                                    {"--junit", "/proc/ledcheck.xml"},
                                    2,
                                    "ledcheck: cannot write /proc/ledcheck.xml: ",
                                    happening::refused_first},
                        report_case{"link_retargeted",
                                    {"--junit", "{}/link.xml"},
                                    0,
                                    "",
                                    happening::retarget_link,
                                    "new.xml"}),
        [](const auto &p) { return p.param.name; });

// A report through a link replaces the file the link names, not the link.
TEST(ledcheck_reports, a_report_through_a_link_replaces_the_file_it_names)
{
	fifo_dir dir;
	{
		std::ofstream(dir.path("old.xml")) << "<old/>\n";
	}
	ASSERT_EQ(symlink("old.xml", dir.path("link.xml").c_str()), 0);
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH,
	                        {"--wait", "1", "--junit", dir.path("link.xml"), dir.reply, dir.command},
	                        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(5000), 2);
	struct stat st {};
	ASSERT_EQ(lstat(dir.path("link.xml").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	const std::vector<char> xml = file_bytes(dir.path("old.xml"));
	EXPECT_NE(std::string(xml.begin(), xml.end()).find("no board answered"), std::string::npos);
}

// After a failed connect as after a session: a report FIFO that nobody
// reads fails at once with the reason, and the other reports are written.
TEST(ledcheck_reports, a_fifo_nobody_reads_after_a_failed_connect_fails_alone)
{
	fifo_dir dir;
	const std::string fifo = dir.path("report.fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	process check;
	const long start = now_ms();
	ASSERT_TRUE(check.start(
	        LEDCHECK_PATH,
	        {"--wait", "1", "--junit", fifo, "--vcd", dir.path("dump.vcd"), dir.reply, dir.command},
	        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(10000), 2) << check.err;
	EXPECT_LT(now_ms() - start, 5000) << "waited for the FIFO's reader";
	EXPECT_NE(check.err.find("ledcheck: cannot write " + fifo + ": " + nobody_reads), std::string::npos)
	        << check.err;
	EXPECT_FALSE(file_bytes(dir.path("dump.vcd")).empty()) << "the other report was not written";
}

// Paths that are not UTF-8 still give a JUnit file that XML readers take.
TEST(ledcheck_reports, a_path_that_is_not_utf_8_keeps_the_junit_file_valid)
{
	NEED_READERS();
	fifo_dir dir;
	const std::string junit = dir.path("report.xml");
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--junit", junit, dir.path("\xff\xfe\x01"), dir.command},
	                        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(15000), 2) << check.err;
	std::string out;
	EXPECT_EQ(run_command("xmllint --noout '" + junit + "'", &out), 0) << out;
	EXPECT_EQ(run_command("/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as t; "
	                      "t.parse(sys.argv[1])' '" +
	                              junit + "'",
	                      &out),
	          0)
	        << out;
}

TEST(ledcheck_reports, a_report_path_that_cannot_be_written_is_said_at_once)
{
	fifo_dir pipes;
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH,
	                        {"--junit", pipes.path("no/such/dir.xml"), pipes.reply, pipes.command},
	                        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(3000), 2);
	EXPECT_NE(check.err.find("ledcheck: cannot write " + pipes.path("no/such/dir.xml")),
	          std::string::npos)
	        << check.err;
}

} // namespace
