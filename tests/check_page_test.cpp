// ledcheck's session page as headless Chromium renders it, compared with the
// JUnit file and the dump of the same session.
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

// The session as a web page, read back from the DOM that headless Chromium
// renders, and compared with the JUnit file and the dump of the same session.
std::string missing_chromium()
{
	return on_path("chromium") ? "" : "no chromium (Debian: chromium)";
}

#define NEED_CHROMIUM()                                                                                      \
	SKIP_OR_FAIL_WITHOUT(missing_chromium(), "the page's browser tests", "LEDLINK_REQUIRE_READERS")

// Runs headless Chromium as the tools do; returns its status and its
// standard output in *out.
int run_chromium(const std::string &args, std::string *out)
{
	return run_command(std::string(LEDLINK_SOURCE_DIR) + "/tools/headless-chromium " + args, out);
}

// What the rendered page shows, one "key<TAB>value" line each: the verdict,
// the reason, the failures listed first, the header's items, script
// elements, the LED's edges (the vertical segments of its path), each check
// row as name, verdict and measured text; each phase as its title, rendered
// width and whether it is on top at its middle; each finding's mark as its
// title, time, rendered x and plot; the main time axis's times and rendered
// ends; and the page's width in a 390-pixel window, with what reaches past it.
std::string rendered_page(const fifo_dir &dir, const std::string &page)
{
	const std::string probe = dir.path("probe.html");
	std::ofstream(probe) << R"(<!DOCTYPE html><html><body><pre id="out"></pre><iframe src="file://)"
	                     << page << R"(" width="1300" height="3000"></iframe><iframe src="file://)"
	                     << page << R"(" width="390" height="800"></iframe><script>
window.onload = function () {
  var frames = document.querySelectorAll('iframe'), d = frames[0].contentDocument, out = [], e = encodeURIComponent;
  var text = function (q) { var n = d.querySelector(q); return n ? e(n.textContent) : '-'; };
  out.push('verdict\t' + text('#verdict'));
  out.push('reason\t' + text('#reason'));
  d.querySelectorAll('#failures li').forEach(function (n) { out.push('failure\t' + e(n.textContent)); });
  var list = d.getElementById('failures'), items = d.querySelector('dl');
  out.push('failures_first\t' + (list !== null && (list.compareDocumentPosition(items) & 4) !== 0));
  d.querySelectorAll('dd').forEach(function (n) { out.push('item\t' + e(n.textContent)); });
  out.push('scripts\t' + d.querySelectorAll('script').length);
  var led = d.getElementById('led');
  out.push('edges\t' + (led ? (led.getAttribute('d').match(/V/g) || []).length : 0));
  d.querySelectorAll('#checks tbody tr').forEach(function (r) {
    out.push('row\t' + e(r.querySelector('.name').textContent) + '\t' + e(r.querySelector('.verdict').textContent) +
             '\t' + e(r.querySelector('.measured').textContent));
  });
  d.querySelectorAll('rect.phase').forEach(function (r) {
    var b = r.getBoundingClientRect();
    out.push('phase\t' + e(r.textContent) + '\t' + b.width.toFixed(1) + '\t' +
             (d.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) === r));
  });
  d.querySelectorAll('.finding').forEach(function (m) {
    var b = m.getBoundingClientRect();
    out.push('finding\t' + e(m.textContent) + '\t' + m.getAttribute('data-us') + '\t' +
             (b.left + b.width / 2).toFixed(1) + '\t' + (m.closest('svg').id || 'inset'));
  });
  d.querySelectorAll('svg.inset').forEach(function (z) {
    out.push('inset\t' + z.getAttribute('data-from-us') + '\t' + z.getAttribute('data-to-us'));
  });
  var axis = d.getElementById('timing-axis');
  if (axis) {
    var a = axis.getBoundingClientRect();
    out.push('axis\t' + axis.getAttribute('data-from-us') + '\t' + axis.getAttribute('data-to-us') + '\t' +
             a.left.toFixed(1) + '\t' + a.right.toFixed(1));
  }
  var narrow = frames[1].contentDocument;
  out.push('narrow\t' + narrow.documentElement.scrollWidth);
  narrow.querySelectorAll('body *').forEach(function (n) {
    var b = n.getBoundingClientRect();
    if (b.right > 390 && n.children.length === 0)
      out.push('wide\t' + n.tagName + '.' + (n.getAttribute('class') || '') + ' to ' + b.right.toFixed(0) + ': ' +
               e(n.textContent.slice(0, 300)));
  });
  document.getElementById('out').textContent = out.join('\n') + '\nend\n';
};
</script></body></html>)";
	std::string out;
	run_chromium("--allow-file-access-from-files --dump-dom 'file://" + probe + "'", &out);
	const size_t from = out.find("<pre id=\"out\">"), to = out.find("</pre>");
	if (from == std::string::npos || to == std::string::npos)
		return "no probe output: " + out.substr(0, 2000);
	return out.substr(from + 14, to - from - 14);
}

// The lines of the rendered page that start with key, decoded.
std::vector<std::string> page_lines(const std::string &rendered, const std::string &key)
{
	std::vector<std::string> lines;
	std::istringstream in(rendered);
	for (std::string line; std::getline(in, line);)
		if (line.compare(0, key.size() + 1, key + "\t") == 0)
			lines.push_back(percent_decoded(line.substr(key.size() + 1)));
	return lines;
}

// The JUnit file's cases as the page's rows say them: name, verdict, and
// the measured text (the skip's reason for a skipped case).
std::vector<std::string> junit_rows(const std::string &path)
{
	const std::string script =
	        "import sys, xml.etree.ElementTree as t\n"
	        "for c in t.parse(sys.argv[1]).getroot().iter('testcase'):\n"
	        "    s, e, f = c.find('skipped'), c.find('error'), c.find('failure')\n"
	        "    out = c.find('system-out')\n"
	        "    v = 'SKIP' if s is not None else 'ERROR' if e is not None else 'FAIL' if f is not None "
	        "else 'PASS'\n"
	        "    m = (s if s is not None else e if e is not None else None)\n"
	        "    m = m.get('message') if m is not None else out.text.split('\\n')[0][10:]\n"
	        "    sys.stdout.buffer.write(('%s\\t%s\\t%s\\n' % (c.get('name'), v, m)).encode())\n";
	std::string out;
	run_command("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" '" + path + "'", &out);
	std::vector<std::string> rows;
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);)
		rows.push_back(line);
	return rows;
}

// The LED's changes in the dump: each value unlike the one before it.
int vcd_led_edges(const std::string &path)
{
	const std::vector<char> bytes = file_bytes(path);
	std::istringstream in(std::string(bytes.begin(), bytes.end()));
	int edges = 0;
	char last = 'x';
	for (std::string line; std::getline(in, line);)
		if (line == "0!" || line == "1!") {
			if (last != 'x' && line[0] != last)
				edges++;
			last = line[0];
		}
	return edges;
}

enum class page_board { ledsim, slow, unreachable, hostile, flood, double_events, slow_replies };

struct page_case {
	const char *name;
	page_board board;
	int status;
	const char *verdict;
	const char *failing = nullptr; // a check whose failure the page must show, with its finding
};

std::vector<std::string> fields(const std::string &line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	for (std::string field; std::getline(in, field, '\t');)
		out.push_back(field);
	return out;
}

// The time, in us, of what the dump shows as the first finding: the first
// LED event equal to the one before (alternation), or the first reply that
// came more than 100 ms after the last command (latency).
long dump_finding_us(const std::string &path, page_board board)
{
	const std::vector<char> bytes = file_bytes(path);
	std::istringstream in(std::string(bytes.begin(), bytes.end()));
	long step = 0, command_step = -1; // 100 ns steps
	char led = 'x';
	for (std::string line; std::getline(in, line);) {
		if (line[0] == '#')
			step = std::stol(line.substr(1));
		else if (board == page_board::double_events && (line == "0!" || line == "1!")) {
			if (line[0] == led)
				return step / 10;
			led = line[0];
		} else if (line == "1*")
			command_step = step;
		else if (board == page_board::slow_replies && line == "13" && command_step >= 0 &&
		         step - command_step > 1000000)
			return step / 10;
	}
	return -1;
}

void PrintTo(const page_case &c, std::ostream *os)
{
	*os << c.name;
}

class session_page : public testing::TestWithParam<page_case> {};

// A path and board bytes that would be markup if they were not escaped.
const std::string hostile_name = "<script>&amp;\"'\xff\xfe";

TEST_P(session_page, shows_in_a_browser_what_the_junit_file_and_the_dump_say)
{
	NEED_CHROMIUM();
	NEED_READERS();
	const page_case &c = GetParam();
	fifo_dir dir;
	const std::string page = dir.path("session.html"), junit = dir.path("session.xml"),
	                  vcd = dir.path("session.vcd");
	const std::vector<std::string> reports = {"--html", page, "--junit", junit, "--vcd", vcd};
	std::string report;
	int status = -1;
	if (c.board == page_board::ledsim) {
		process sim, check;
		ASSERT_TRUE(sim.start(LEDSIM_PATH, {dir.command, dir.reply}, stdio_mode::pipes));
		std::vector<std::string> args = with_ledsim_slack({"--periods", "1,3", "--farewell"});
		args.insert(args.end(), reports.begin(), reports.end());
		args.push_back(dir.reply);
		args.push_back(dir.command);
		ASSERT_TRUE(check.start(LEDCHECK_PATH, args, stdio_mode::pipes));
		status = check.wait_exit(60000);
		report = check.out + check.err;
		sim.wait_exit(2000);
	} else if (c.board == page_board::unreachable) {
		process check;
		std::vector<std::string> args = {"--wait", "1"};
		args.insert(args.end(), reports.begin(), reports.end());
		args.push_back(dir.reply);
		args.push_back(dir.command);
		ASSERT_TRUE(check.start(LEDCHECK_PATH, args, stdio_mode::null_in));
		status = check.wait_exit(10000);
		report = check.err;
	} else {
		fault f{c.name, "", false, c.board == page_board::slow, c.board == page_board::double_events,
		        false,  0};
		f.flood = c.board == page_board::flood;
		// A flood that began before the session: a start with no space to
		// wrap at, as long as the page quotes.
		if (f.flood)
			for (int i = 0; i < 100; i++)
				f.banner += "ox";
		f.slow_every = c.board == page_board::slow_replies ? 40 : 0;
		if (c.board == page_board::hostile) {
			// Markup, then every byte value, in the answer to 'z'.
			f.z_answer = "<&\"'";
			for (int b = 1; b < 256; b++)
				if (b != 'o' && b != 'x')
					f.z_answer += static_cast<char>(b);
			f.z_answer += '\0';
			dir.reply = dir.path((hostile_name + " reply").c_str());
			dir.command = dir.path((hostile_name + " command").c_str());
			ASSERT_EQ(mkfifo(dir.reply.c_str(), 0600), 0);
			ASSERT_EQ(mkfifo(dir.command.c_str(), 0600), 0);
		}
		status = check_board(f, &report, reports, &dir);
	}
	ASSERT_EQ(status, c.status) << report;

	const std::string rendered = rendered_page(dir, page);
	EXPECT_EQ(page_lines(rendered, "verdict"), std::vector<std::string>{c.verdict}) << rendered;
	EXPECT_EQ(page_lines(rendered, "scripts"), std::vector<std::string>{"0"}) << rendered;
	EXPECT_EQ(page_lines(rendered, "edges"), std::vector<std::string>{std::to_string(vcd_led_edges(vcd))})
	        << "the page's LED and the dump's disagree";
	const std::vector<std::string> items = page_lines(rendered, "item");
	ASSERT_GE(items.size(), 2U) << rendered;
	if (c.board == page_board::hostile) {
		// The path as text, its bytes that are not UTF-8 as U+FFFD.
		EXPECT_EQ(items[0], dir.dir + "/<script>&amp;\"'\xEF\xBF\xBD\xEF\xBF\xBD reply") << rendered;
	} else {
		EXPECT_EQ(items[0], dir.reply);
	}
	if (c.board == page_board::unreachable) {
		EXPECT_EQ(page_lines(rendered, "reason"),
		          std::vector<std::string>{"no board answered on " + dir.command + " within 1 s"})
		        << rendered;
	}
	// Every check, whether or not the board was reached.
	EXPECT_EQ(page_lines(rendered, "row"), junit_rows(junit)) << "the page's rows and the JUnit file's";
	EXPECT_EQ(page_lines(rendered, "row").size(), 8U) << rendered;
	const std::vector<std::string> narrow = page_lines(rendered, "narrow");
	ASSERT_EQ(narrow.size(), 1U) << rendered;
	EXPECT_LE(std::stoi(narrow[0]), 390) << "the page is wider than a 390-pixel window:\n"
	                                     << testing::PrintToString(page_lines(rendered, "wide"));
	if (c.failing != nullptr) {
		// The failure first; its phase on top, wide enough to see; a mark at
		// its finding on the timeline, where the dump has it.
		const std::string failing = c.failing;
		const std::vector<std::string> failures = page_lines(rendered, "failure");
		EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), [&](const std::string &f) {
			return f.rfind(failing + " FAIL: ", 0) == 0;
		})) << rendered;
		EXPECT_EQ(page_lines(rendered, "failures_first"), std::vector<std::string>{"true"})
		        << rendered;
		int phases = 0;
		for (const std::string &line : page_lines(rendered, "phase"))
			if (const std::vector<std::string> f = fields(line);
			    f.size() == 3 && f[0] == failing + ": FAIL") {
				phases++;
				EXPECT_GE(std::stod(f[1]), 4.0) << line;
				EXPECT_EQ(f[2], "true") << "another phase drawn over it: " << line;
			}
		EXPECT_EQ(phases, 1) << rendered;
		const std::vector<std::string> axis = fields(page_lines(rendered, "axis").at(0));
		ASSERT_EQ(axis.size(), 4U) << rendered;
		const long at = dump_finding_us(vcd, c.board);
		ASSERT_GE(at, 0) << "the dump shows no finding";
		int marks = 0, zoomed = 0;
		double marked_us = -1; // the finding's time, as the main plot has it
		for (const std::string &line : page_lines(rendered, "finding")) {
			const std::vector<std::string> f = fields(line);
			if (f.size() != 4 || f[0].rfind(failing + ": first finding at ", 0) != 0)
				continue;
			EXPECT_NEAR(std::stod(f[1]), static_cast<double>(at), 2000) << line;
			if (f[3] != "timing") {
				zoomed++;
				continue;
			}
			marks++;
			marked_us = std::stod(f[1]);
			const double from = std::stod(axis[0]), to = std::stod(axis[1]);
			const double x0 = std::stod(axis[2]), x1 = std::stod(axis[3]);
			EXPECT_NEAR(std::stod(f[2]), x0 + (std::stod(f[1]) - from) / (to - from) * (x1 - x0),
			            2.0)
			        << line;
		}
		EXPECT_EQ(marks, 1) << rendered;
		// A late reply of the sweep is in the zoomed plot whose span has it.
		// (Which plot that is, if any, is the machine's: a reply late from
		// the load splits the sweep's dense run where it comes.)
		if (c.board == page_board::slow_replies) {
			const std::vector<std::string> insets = page_lines(rendered, "inset");
			EXPECT_FALSE(insets.empty()) << "the sweep has no zoomed plot\n" << rendered;
			int covering = 0;
			for (const std::string &line : insets)
				if (const std::vector<std::string> z = fields(line);
				    z.size() == 2 && std::stod(z[0]) <= marked_us &&
				    marked_us <= std::stod(z[1]))
					covering++;
			EXPECT_EQ(zoomed, covering) << rendered;
		}
	}
	if (c.board == page_board::hostile) {
		const std::vector<std::string> rows = page_lines(rendered, "row");
		ASSERT_EQ(rows.size(), 8U);
		EXPECT_NE(rows[5].find("\"ha<&\"'\\x01\\x02\\x03\" back"), std::string::npos)
		        << "the burst's bytes as text: " << rows[5];
	}
	const size_t bytes = file_bytes(page).size();
	EXPECT_LT(bytes, 1U << 20) << "the page's bound";

	// A screenshot that is not blank: far larger than one of an empty page.
	std::string out;
	const std::string empty = dir.path("empty.html");
	std::ofstream(empty) << "<!DOCTYPE html><html><body></body></html>\n";
	run_chromium("--window-size=1240,1400 --screenshot='" + dir.path("empty.png") + "' 'file://" + empty +
	                     "'",
	             &out);
	run_chromium("--window-size=1240,1400 --screenshot='" + dir.path("page.png") + "' 'file://" + page +
	                     "'",
	             &out);
	const size_t blank = file_bytes(dir.path("empty.png")).size(),
	             shot = file_bytes(dir.path("page.png")).size();
	EXPECT_GT(blank, 0U) << out;
	EXPECT_GT(shot, 4 * blank) << "a blank screenshot of the page";
}

INSTANTIATE_TEST_SUITE_P(
        sessions, session_page,
        testing::Values(page_case{"ledsim_passes", page_board::ledsim, 0, "PASS"},
                        page_case{"slow_board_fails", page_board::slow, 1, "FAIL"},
                        page_case{"unreachable_board", page_board::unreachable, 2, "ERROR"},
                        page_case{"hostile_text", page_board::hostile, 1, "FAIL"},
                        page_case{"event_flood", page_board::flood, 1, "FAIL"},
                        page_case{"failing_alternation", page_board::double_events, 1, "FAIL", "alternation"},
                        page_case{"failing_latency", page_board::slow_replies, 1, "FAIL", "reply latency"}),
        [](const auto &p) { return p.param.name; });

} // namespace
