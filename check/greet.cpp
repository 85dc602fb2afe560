#include <algorithm>

#include "checks.h"
#include "greeting.h"
#include "ledcheck.h"

// The greeting before the first check: an emulated board's line delivers the
// first byte after a reopen up to a second late, or drops it. On a serial
// line and a network link the late answers to the other greetings (or one to
// a host before us) are let pass before the checks begin. A network link
// tries for --wait at most: a server that never answers is the link's fault,
// not the board's; so does --greet, which waits out a board's start (a
// bootloader after the port's open reset it) before a host's session.
bool greet(board_link *link, const check_options *options)
{
	const greeting_link through{
	        link, [](void *l, char c) { send_byte(static_cast<board_link *>(l), c); },
	        [](void *l, int ms, char *c) { return next_reply(static_cast<board_link *>(l), ms, c); },
	        // Once every greeting has had its answer, a short quiet ends the drain.
	        [](void *l, int ms) { drain_until_quiet(static_cast<board_link *>(l), ms, 100); },
	        [](void *l) { return static_cast<board_link *>(l)->line.closed; },
	        // A board that keeps silent on a serial line or a network link is
	        // said after a second; named pipes stay silent.
	        kind_of(&link->line).says_wait
	                ? +[](void *l) { say_wait(&static_cast<board_link *>(l)->line, true); }
	                : nullptr};
	const bool network = kind_of(&link->line).network;
	const greeting_plan plan{network || options->greet_only ? std::max(1, options->wait_s * 10 / 3) : 30,
	                         300, 1200, !kind_of(&link->line).shows_close};
	const bool answered = greet_board(&through, &plan);
	// What a board may still have had to say, before the checks.
	if (!link->line.closed)
		drain_until_quiet(link, 300, 100);
	return answered;
}
