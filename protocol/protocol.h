// The ledlink byte protocol: one byte per message, no framing.
//
// The host (ledctl) writes command bytes into the command pipe; the board,
// or ledsim in its place, answers every command byte with one reply byte on
// the reply pipe and, while it blinks, adds LED events there on its own.
// Constants only, and freestanding: the firmware includes this header too,
// built by avr-g++ 5 as well, which has no inline variables: a constexpr
// variable at namespace scope is const and so has a copy in each file that
// includes it, all of them the same value.
#ifndef LEDLINK_PROTOCOL_H
#define LEDLINK_PROTOCOL_H

constexpr const char *default_command_path = "/tmp/ledlink.in";
constexpr const char *default_reply_path = "/tmp/ledlink.out";

// The blink periods in milliseconds, fastest first: the command byte '1'
// blinks at the first, '2' at the second, and so on. Everything that names
// the periods (the board, the help texts, ledcheck, the benchmark) counts
// them from here.
// A build may take a table of its own (-DLEDLINK_BLINK_PERIODS=40,100,250,500,1000),
// which proves that nothing else holds a period.
#ifdef LEDLINK_BLINK_PERIODS
constexpr int blink_periods[] = {LEDLINK_BLINK_PERIODS};
#else
constexpr int blink_periods[] = {50, 100, 200, 500, 1000};
#endif
constexpr int blink_period_count = sizeof blink_periods / sizeof blink_periods[0];
static_assert(blink_period_count >= 1 && blink_period_count <= 9, "the blink commands are digits");

// Command bytes, host to board.
constexpr char cmd_blink_first = '1'; // blink at blink_periods[0]
constexpr char cmd_blink_last = static_cast<char>(cmd_blink_first + blink_period_count - 1);
constexpr char cmd_stop_on = 's';  // stop; the host then shows the LED on
constexpr char cmd_stop_off = 'e'; // stop; the host then shows the LED off
constexpr char cmd_hello = 'h';
constexpr char cmd_bye = 'b'; // the board ends after this cycle

// Reply and event bytes, board to host.
constexpr char reply_ack = 'a';   // to the blink commands, 's', 'e'
constexpr char reply_hello = 'h'; // to 'h'
constexpr char reply_bye = 'b';   // to 'b'
constexpr char reply_fail = 'f';  // to any other byte
constexpr char reply_info = 'i';  // accepted by the host, never sent by ledsim
constexpr char event_led_on = 'x';
constexpr char event_led_off = 'o';

// Whether c is an LED event: the one test of it.
constexpr bool is_led_event(int c)
{
	return c == event_led_on || c == event_led_off;
}

// The blink command for period number i (0 for the fastest).
constexpr char blink_command(int i)
{
	return static_cast<char>(cmd_blink_first + i);
}

// The period that command byte c sets, in ms, or 0 when c is no blink command.
constexpr int blink_period_of(int c)
{
	return c >= cmd_blink_first && c <= cmd_blink_last ? blink_periods[c - cmd_blink_first] : 0;
}

// Whether c is one of the command bytes: a blink command, 's', 'e', 'h', 'b'.
constexpr bool is_command_byte(int c)
{
	return blink_period_of(c) > 0 || c == cmd_stop_on || c == cmd_stop_off || c == cmd_hello ||
	       c == cmd_bye;
}

#endif
