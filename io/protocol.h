// The ledlink byte protocol: one byte per message, no framing.
//
// The host (ledctl) writes command bytes into the command pipe; the board,
// or ledsim in its place, answers every command byte with one reply byte on
// the reply pipe and, while it blinks, adds LED events there on its own.
#ifndef LEDLINK_PROTOCOL_H
#define LEDLINK_PROTOCOL_H

#include <array>

inline constexpr const char *default_command_path = "/tmp/ledlink.in";
inline constexpr const char *default_reply_path = "/tmp/ledlink.out";

// Command bytes, host to board.
inline constexpr char cmd_blink_50ms = '1';
inline constexpr char cmd_blink_1000ms = '5';
inline constexpr char cmd_stop_on = 's';  // stop; the host then shows the LED on
inline constexpr char cmd_stop_off = 'e'; // stop; the host then shows the LED off
inline constexpr char cmd_hello = 'h';
inline constexpr char cmd_bye = 'b'; // the board ends after this cycle

// Reply and event bytes, board to host.
inline constexpr char reply_ack = 'a';   // to '1'..'5', 's', 'e'
inline constexpr char reply_hello = 'h'; // to 'h'
inline constexpr char reply_bye = 'b';   // to 'b'
inline constexpr char reply_fail = 'f';  // to any other byte
inline constexpr char reply_info = 'i';  // accepted by the host, never sent by ledsim
inline constexpr char event_led_on = 'x';
inline constexpr char event_led_off = 'o';

// Blink periods in milliseconds, indexed by the command byte minus '1'.
inline constexpr std::array<int, 5> blink_periods = {50, 100, 200, 500, 1000};

// Whether c is one of the command bytes: '1' to '5', 's', 'e', 'h', 'b'.
constexpr bool is_command_byte(int c)
{
	return (c >= cmd_blink_50ms && c <= cmd_blink_1000ms) || c == cmd_stop_on || c == cmd_stop_off ||
	       c == cmd_hello || c == cmd_bye;
}

// The two paths of one program: each program names the pipe it reads first.
struct link_paths {
	const char *read_path;
	const char *write_path;
};

enum class command_line_action { run, help, version };

// Takes the paths from argv: the first argument replaces read_default, the
// second write_default, any further ones are ignored; an empty argument is a
// path. The exact words "-h", "--help" and "--version" anywhere ask for help
// or the version instead. Fills *paths in every case.
command_line_action parse_command_line(int argc, char *const argv[], const char *read_default,
                                       const char *write_default, link_paths *paths);

#endif
