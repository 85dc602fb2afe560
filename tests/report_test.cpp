// ledcheck's reports written from hand-made session records, read back by
// the readers a firmware author uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "harness.h"
#include "ledcheck.h"
#include "require.h"

namespace {

// Writes one report of *report at path, as the writer of its kind does.
void write_file(const std::string &path, void (*write)(FILE *, const session_report *),
                const session_report *report)
{
	FILE *to = fopen(path.c_str(), "w");
	ASSERT_NE(to, nullptr) << path;
	write(to, report);
	fclose(to);
}

// The JUnit file and the page of a session on link whose every check
// passed, written into dir under the name stem.
struct written_reports {
	std::string junit, page;
};
written_reports write_passing_session(const board_link *link, const fifo_dir &dir, const std::string &stem)
{
	check_row rows[check_count]{};
	for (int i = 0; i < check_count; i++) {
		rows[i].name = check_name(i);
		rows[i].pass = true;
		rows[i].finding_us = -1;
	}
	check_options options{};
	options.name = "ledcheck";
	options.reply_path = options.command_path = "board";
	const session_report report{&options, link, rows, "", 0, 0, 3000};
	const written_reports written{dir.path((stem + ".xml").c_str()), dir.path((stem + ".html").c_str())};
	write_file(written.junit, write_junit, &report);
	write_file(written.page, write_html, &report);
	return written;
}

// The bytes sigrok's parallel decoder reads off one strobe and its eight
// wires, each as two hex digits, in order.
std::string decoded(const std::string &vcd, const std::string &bus)
{
	std::string decoder = "parallel:clk=" + bus + "_strobe";
	for (int bit = 0; bit < 8; bit++)
		decoder += ":d" + std::to_string(bit) + "=" + bus + "[" + std::to_string(bit) + "]";
	std::string out;
	// Idle stretches compressed, so that the 100 ns steps make few samples.
	// Debian's sigrok-cli 0.7 may abort as its Python ends, after the
	// decoder's output: its status is not the decoder's.
	run_command("sigrok-cli -I vcd:compress=100 -i '" + vcd + "' -P '" + decoder +
	                    "' -A parallel=items 2>&1",
	            &out);
	std::istringstream in(out);
	std::string bytes;
	for (std::string line; std::getline(in, line);)
		if (line.rfind("parallel-1: ", 0) == 0)
			bytes += line.substr(12) + " ";
	return bytes.empty() ? "nothing decoded: " + out : bytes;
}

TEST(ledcheck_reports, the_dump_has_a_pulse_for_each_byte_of_one_microsecond)
{
	if (!on_path("sigrok-cli"))
		SKIP_OR_FAIL_WITHOUT("no sigrok-cli (Debian: sigrok-cli)", "the dump's decoder test",
		                     "LEDLINK_REQUIRE_READERS");
	auto link = std::make_unique<board_link>();
	// Commands and replies, several in one microsecond, an event among them;
	// the decoder shows a byte at the next rise of its strobe, so the last
	// of each kind, a second later, is not read.
	struct logged {
		long us;
		char byte;
		wire_kind kind;
	};
	constexpr wire_kind c = wire_kind::command, r = wire_kind::reply, e = wire_kind::event;
	const logged log[] = {
	        {1000, 'h', c}, {1300, 'h', r}, {2000, '1', c},    {2000, '2', c},    {2000, '3', c},
	        {2400, 'a', r}, {2400, 'a', r}, {2400, 'o', e},    {2400, 'a', r},    {2401, '5', c},
	        {2401, '<', r}, {2401, 0, r},   {1002401, 's', c}, {1002401, 'a', r},
	};
	for (const logged &w : log)
		link->wire[link->logged++] = {w.us, w.byte, w.kind, outside_rule::none, 0, -1};
	check_options options{};
	options.name = "ledcheck";
	const session_report report{&options, link.get(), nullptr, "", 0, 0, 3000};
	fifo_dir dir;
	const std::string vcd = dir.path("bytes.vcd");
	write_file(vcd, write_vcd, &report);
	EXPECT_EQ(decoded(vcd, "command"), "68 31 32 33 35 ");
	EXPECT_EQ(decoded(vcd, "reply"), "68 61 61 61 3c 00 ");
}

// The board's start, quoted with its non-printing bytes escaped, in the
// JUnit file's first case and in the page's items.
TEST(ledcheck_reports, the_start_bytes_are_quoted_in_the_junit_file_and_the_page)
{
	if (!on_path("xmllint"))
		SKIP_OR_FAIL_WITHOUT("no xmllint (Debian: libxml2-utils)", "the start's report test",
		                     "LEDLINK_REQUIRE_READERS");
	auto link = std::make_unique<board_link>();
	for (const char b : std::string("Boot <1>\r\n\x01"))
		link->wire[link->logged++] = {100, b, wire_kind::start, outside_rule::none, -1, -1};
	link->counts.start = static_cast<int>(link->logged);
	const fifo_dir dir;
	const auto [junit, page] = write_passing_session(link.get(), dir, "start");
	const std::string said =
	        "the board's start: 11 bytes before its first answer, \"Boot <1>\\r\\n\\x01\"";
	std::string out;
	EXPECT_EQ(run_command("xmllint --xpath 'string(//testcase[1]/system-out)' '" + junit + "'", &out), 0);
	EXPECT_NE(out.find("\n" + said + "\n"), std::string::npos) << out;
	EXPECT_EQ(run_command("xmllint --xpath 'count(//system-out[contains(., \"start\")])' '" + junit + "'",
	                      &out),
	          0);
	EXPECT_EQ(out, "1\n") << "the start once, with the first case";
	const std::vector<char> html = file_bytes(page);
	EXPECT_NE(std::string(html.begin(), html.end())
	                  .find("<dt>board's start</dt><dd>11 bytes before its first answer, &quot;Boot "
	                        "&lt;1&gt;"
	                        "\\r\\n\\x01&quot;</dd>"),
	          std::string::npos);
}

// The line's speed in the JUnit file's properties and the page's items,
// where the line has one of ours: a serial line's, an rfc2217:// server's.
TEST(ledcheck_reports, name_the_speed_of_a_line_that_has_one)
{
	if (!on_path("xmllint"))
		SKIP_OR_FAIL_WITHOUT("no xmllint (Debian: libxml2-utils)", "the speed's report test",
		                     "LEDLINK_REQUIRE_READERS");
	struct speed_case {
		link_kind kind;
		const char *property; // xmllint's answer
		bool item;
	};
	for (const speed_case &c :
	     {speed_case{link_kind::terminal, "9600\n", true}, speed_case{link_kind::rfc2217, "9600\n", true},
	      speed_case{link_kind::fifo_pair, "\n", false}, speed_case{link_kind::tcp, "\n", false}}) {
		auto link = std::make_unique<board_link>();
		link->line.kind = c.kind;
		link->line.speed = 9600;
		const fifo_dir dir;
		const auto [junit, page] = write_passing_session(link.get(), dir, "speed");
		std::string out;
		EXPECT_EQ(run_command("xmllint --xpath 'string(//property[@name=\"speed\"]/@value)' '" +
		                              junit + "' 2>/dev/null",
		                      &out),
		          0);
		EXPECT_EQ(out, c.property) << static_cast<int>(c.kind);
		const std::vector<char> html = file_bytes(page);
		EXPECT_EQ(std::string(html.begin(), html.end()).find("<dt>speed</dt><dd>9600 baud</dd>") !=
		                  std::string::npos,
		          c.item)
		        << static_cast<int>(c.kind);
	}
}

} // namespace
