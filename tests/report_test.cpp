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
	FILE *to = fopen(vcd.c_str(), "w");
	ASSERT_NE(to, nullptr);
	write_vcd(to, &report);
	fclose(to);
	EXPECT_EQ(decoded(vcd, "command"), "68 31 32 33 35 ");
	EXPECT_EQ(decoded(vcd, "reply"), "68 61 61 61 3c 00 ");
}

} // namespace
