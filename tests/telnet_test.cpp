// The telnet client's decisions, byte by byte, and the network paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link.h"
#include "network.h"
#include "telnet.h"

namespace {

using bytes = std::vector<unsigned char>;

struct fed {
	std::string data;
	bytes answers;
};

fed feed(telnet_state *state, const bytes &in)
{
	fed out;
	for (unsigned char b : in) {
		const telnet_step step = telnet_receive(state, b);
		if (step.data >= 0)
			out.data += static_cast<char>(step.data);
		out.answers.insert(out.answers.end(), step.answer, step.answer + step.answer_size);
	}
	return out;
}

telnet_state started(long speed = 115200)
{
	telnet_state state{};
	unsigned char opening[telnet_answer_size];
	telnet_start(&state, speed, opening);
	return state;
}

constexpr unsigned char iac = telnet_iac;

TEST(telnet, every_byte_value_crosses_both_ways)
{
	telnet_state state = started();
	for (int value = 0; value < 256; value++) {
		unsigned char wire[2];
		const size_t size = telnet_escape(static_cast<unsigned char>(value), wire);
		EXPECT_EQ(size, value == 0xff ? 2U : 1U);
		const fed got = feed(&state, bytes(wire, wire + size));
		ASSERT_EQ(got.data, std::string(1, static_cast<char>(value))) << value;
		EXPECT_TRUE(got.answers.empty()) << value;
	}
}

TEST(telnet, opens_with_binary_sga_dont_echo_and_the_com_port_option)
{
	telnet_state state{};
	unsigned char opening[telnet_answer_size];
	const size_t size = telnet_start(&state, 115200, opening);
	const bytes expected = {iac, telnet_will, option_binary, iac, telnet_do,   option_binary,
	                        iac, telnet_will, option_sga,    iac, telnet_do,   option_sga,
	                        iac, telnet_dont, option_echo,   iac, telnet_will, option_com_port};
	EXPECT_EQ(bytes(opening, opening + size), expected);
}

// ser2net's opening, answered: what we asked for is not asked again, its
// echo is refused once, and its agreement to the COM-PORT-OPTION brings the
// line's settings (no SET-CONTROL among them).
TEST(telnet, answers_ser2nets_opening_with_the_line_settings)
{
	telnet_state state = started(115200);
	const fed got = feed(&state, {iac, telnet_will, option_sga,     iac, telnet_do,   option_sga,
	                              iac, telnet_will, option_echo,    iac, telnet_dont, option_echo,
	                              iac, telnet_do,   option_binary,  iac, telnet_will, option_binary,
	                              iac, telnet_do,   option_com_port});
	EXPECT_EQ(got.data, "");
	const bytes expected = {iac, telnet_wont, option_echo,
	                        // SET-BAUDRATE 115200, SET-DATASIZE 8, SET-PARITY NONE, SET-STOPSIZE 1
	                        iac, telnet_sb, option_com_port, 1, 0x00, 0x01, 0xc2, 0x00, iac, telnet_se,
	                        iac, telnet_sb, option_com_port, 2, 8, iac, telnet_se, iac, telnet_sb,
	                        option_com_port, 3, 1, iac, telnet_se, iac, telnet_sb, option_com_port, 4, 1,
	                        iac, telnet_se};
	EXPECT_EQ(got.answers, expected);
	// Said once: the same opening again gets no answer at all.
	EXPECT_TRUE(feed(&state, {iac, telnet_do, option_com_port, iac, telnet_will, option_echo})
	                    .answers.empty());
}

TEST(telnet, a_speed_byte_of_0xff_is_doubled_in_the_subnegotiation)
{
	telnet_state state = started(0x0001ffffL);
	const fed got = feed(&state, {iac, telnet_do, option_com_port});
	const bytes baud = {iac,  telnet_sb, option_com_port, 1, 0x00, 0x01, 0xff, 0xff, 0xff,
	                    0xff, iac,       telnet_se};
	ASSERT_GE(got.answers.size(), baud.size());
	EXPECT_EQ(bytes(got.answers.begin(), got.answers.begin() + static_cast<long>(baud.size())), baud);
}

// Every other option is refused, once however often it is asked: a flood
// gets a bounded answer.
TEST(telnet, refuses_other_options_once_each)
{
	telnet_state state = started();
	bytes flood;
	for (int round = 0; round < 50; round++)
		for (int option = 0; option < 256; option++) {
			flood.insert(flood.end(), {iac, telnet_do, static_cast<unsigned char>(option)});
			flood.insert(flood.end(), {iac, telnet_will, static_cast<unsigned char>(option)});
		}
	const fed got = feed(&state, flood);
	EXPECT_EQ(got.data, "");
	// 256 - 3 refusals of DO, 256 - 2 of WILL, less ECHO's (refused at the start), plus the settings.
	size_t refusals = 0;
	for (size_t i = 0; i + 2 < got.answers.size(); i++)
		if (got.answers[i] == iac &&
		    (got.answers[i + 1] == telnet_wont || got.answers[i + 1] == telnet_dont))
			refusals++;
	EXPECT_EQ(refusals, 253U + 253U);
	EXPECT_EQ(feed(&state, {iac, telnet_do, 24}).answers, bytes{});
}

// Commands and subnegotiations are consumed, wherever a read cuts them;
// the bytes around them are the board's.
TEST(telnet, consumes_commands_cut_anywhere)
{
	const bytes stream = {'a',         iac,        241 /*NOP*/, 'b', iac,       242 /*DM*/,
	                      iac,         249 /*GA*/, 'c',         iac, telnet_sb, option_com_port,
	                      101,         0x00,       iac,         iac, 0x01,      iac,
	                      telnet_se,   'd',        iac,         iac, 'e',       iac,
	                      telnet_wont, 24,         'f'};
	// Fed whole, and cut at every place into two reads: one record carries
	// what a read left unfinished.
	for (size_t cut = 0; cut <= stream.size(); cut++) {
		telnet_state state = started();
		const fed first =
		        feed(&state, bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
		const fed second = feed(&state, bytes(stream.begin() + static_cast<long>(cut), stream.end()));
		EXPECT_EQ(first.data + second.data, std::string("abcd\xff") + "ef") << "cut at " << cut;
	}
}

// A host name as long as the name system allows, and one character more.
const std::string longest_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(61, 'd');
const std::string longest_host_path = "tcp:" + longest_host + ":80";
const std::string long_host_path = "tcp:" + longest_host + "e:80";

struct path_case {
	const char *path;
	address_error error;
	bool telnet;
	const char *host, *port;
};

TEST(network_path, takes_host_and_port_or_says_what_is_wrong)
{
	const path_case cases[] = {
	        {"tcp:127.0.0.1:4000", address_error::none, false, "127.0.0.1", "4000"},
	        {"rfc2217://localhost:65535", address_error::none, true, "localhost", "65535"},
	        {"tcp:[::1]:1", address_error::none, false, "::1", "1"},
	        {"rfc2217://[::1]:2217", address_error::none, true, "::1", "2217"},
	        {"tcp:host", address_error::no_port, false, "", ""},
	        {"tcp:host:", address_error::no_port, false, "", ""},
	        {"tcp:[::1]", address_error::no_port, false, "", ""},
	        {"tcp:host:65536", address_error::bad_port, false, "", ""},
	        {"tcp:host:0", address_error::bad_port, false, "", ""},
	        {"tcp:host:12a", address_error::bad_port, false, "", ""},
	        {"tcp:host:0000080", address_error::bad_port, false, "", ""},
	        {"tcp::80", address_error::no_host, false, "", ""},
	        {"tcp:::1:80", address_error::no_host, false, "", ""},
	        {"tcp:[::1:80", address_error::open_bracket, false, "", ""},
	        {"tcp:[::1]x:80", address_error::after_bracket, false, "", ""},
	        {"tcp:[::1]80", address_error::after_bracket, false, "", ""},
	        {"tcp:[]:80", address_error::no_host, false, "", ""},
	        {long_host_path.c_str(), address_error::long_host, false, "", ""},
	        {longest_host_path.c_str(), address_error::none, false, longest_host.c_str(), "80"},
	};
	for (const path_case &c : cases) {
		network_address address{};
		ASSERT_TRUE(is_network_path(c.path)) << c.path;
		EXPECT_EQ(parse_network_path(c.path, &address), c.error) << c.path;
		if (c.error != address_error::none)
			continue;
		EXPECT_EQ(address.telnet, c.telnet) << c.path;
		EXPECT_STREQ(address.host, c.host) << c.path;
		EXPECT_STREQ(address.port, c.port) << c.path;
	}
}

// What a wrong network path is told, as the programs print it.
TEST(network_path, says_what_is_wrong_in_words)
{
	struct text_case {
		std::string path;
		paths_error error;
		std::string text;
	};
	const text_case cases[] = {
	        {"tcp::80", paths_error::no_host,
	         "tcp::80: no host (tcp:HOST:PORT, rfc2217://HOST:PORT, an IPv6 address as [::1])"},
	        {long_host_path, paths_error::long_host,
	         long_host_path + ": the host name is longer than 253 characters"},
	        {"tcp:[::1:80", paths_error::open_bracket,
	         "tcp:[::1:80: the '[' of an IPv6 address has no ']' (tcp:[::1]:PORT)"},
	        {"tcp:[::1]x:80", paths_error::after_bracket,
	         "tcp:[::1]x:80: the ']' of an IPv6 address is followed by ':PORT' (tcp:[::1]:PORT)"},
	        {"rfc2217://[::1]", paths_error::no_port,
	         "rfc2217://[::1]: no port (tcp:HOST:PORT, rfc2217://HOST:PORT)"},
	};
	for (const text_case &c : cases) {
		link_line line{};
		EXPECT_EQ(choose_link(c.path.c_str(), c.path.c_str(), true, &line), c.error) << c.path;
		char text[512];
		describe_paths_error(c.error, &line, text, sizeof text);
		EXPECT_EQ(std::string(text), c.text);
	}
}

TEST(network_path, is_both_paths_or_none)
{
	link_line line{};
	EXPECT_EQ(choose_link("tcp:h:1", "tcp:h:1", true, &line), paths_error::none);
	EXPECT_EQ(line.kind, link_kind::tcp);
	EXPECT_EQ(choose_link("rfc2217://h:1", "rfc2217://h:1", true, &line), paths_error::none);
	EXPECT_EQ(line.kind, link_kind::rfc2217);
	EXPECT_EQ(choose_link("tcp:h:1", "/tmp/ledlink.in", true, &line), paths_error::mixed);
	EXPECT_EQ(choose_link("/tmp/ledlink.out", "tcp:h:1", true, &line), paths_error::mixed);
	EXPECT_EQ(choose_link("tcp:h:1", "tcp:h:2", true, &line), paths_error::mixed);
	EXPECT_EQ(choose_link("tcp:h", "tcp:h", true, &line), paths_error::no_port);
	// A file of that name, given so; and a program that takes no network link.
	EXPECT_EQ(choose_link("./tcp:h:1", "./tcp:h:1", true, &line), paths_error::none);
	EXPECT_EQ(line.kind, link_kind::fifo_pair);
	EXPECT_EQ(choose_link("tcp:h:1", "tcp:h:1", false, &line), paths_error::none);
	EXPECT_EQ(line.kind, link_kind::fifo_pair);
	EXPECT_EQ(choose_link("/dev/null", "/dev/null", true, &line), paths_error::none);
	EXPECT_EQ(line.kind, link_kind::terminal);
}

} // namespace
