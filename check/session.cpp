#include <algorithm>
#include <csignal>
#include <cstdio>

#include "clock.h"
#include "ledcheck.h"
#include "link.h"
#include "protocol.h"
#include "vyx_io_nonblock.h"

link_failure connect_board(board_link *link, const check_options *options, int *error)
{
	const link_line line = link->line;
	*link = {};
	link->line = line;
	link->first_error_at = -1;
	link->opening = true;
	link->check = -1;
	link->opened_us = monotonic_us();
	// We are the host; the command path is tried again and again, so that a
	// board that never comes is reported instead of waited for. A network
	// link's connecting is said after a second, and ends with the session.
	static constexpr link_watch watch{
	        nullptr, [](void *, const link_line *connecting) { say_wait(connecting, false); },
	        [](void *, int ms) {
		        sleep_until_us(monotonic_us() + ms * 1000L);
		        return session_stopped() != 0;
	        }};
	const link_request request{&link->line, link_role::host, options->wait_s, &watch};
	link_ends ends{};
	const link_failure failure = open_link(&request, &ends, error);
	link->fd_in = ends.fd_in;
	link->fd_out = ends.fd_out;
	return failure;
}

void close_link(board_link *link)
{
	io_close(link->fd_in);
	io_close(link->fd_out);
}

bool link_hung_up(board_link *link)
{
	return kind_of(&link->line).hung_up(&link->line, link->fd_in, 0, 0);
}

void say_wait(const link_line *line, bool connected)
{
	char text[320];
	fprintf(stderr, "ledcheck: %s... (Ctrl-C ends it)\n",
	        describe_wait(line, connected, text, sizeof text));
}

const char *signal_name(int sig)
{
	return sig == SIGINT ? "INT" : sig == SIGTERM ? "TERM" : sig == SIGHUP ? "HUP" : "QUIT";
}

// The signal that ends the session, or 0: set by a handler, read by every wait.
static volatile sig_atomic_t ending_signal = 0;

void stop_session(int sig)
{
	ending_signal = sig;
}

int session_stopped()
{
	return ending_signal;
}

// How soon after a reply another byte with nothing owed is a reply too many,
// and not a byte unasked.
constexpr long too_many_us = 200000;

static int log_byte(board_link *link, char c, wire_kind kind, outside_rule rule, int answers)
{
	wire_counts &n = link->counts;
	switch (kind) {
	case wire_kind::command:
		n.commands++;
		break;
	case wire_kind::reply:
		n.replies++;
		break;
	case wire_kind::event:
		n.events++;
		break;
	case wire_kind::start:
		n.start++;
		break;
	case wire_kind::late_greeting:
		n.late_greetings++;
		break;
	case wire_kind::outside:
		n.outside++;
		break;
	}
	if (link->logged >= max_wire)
		return -1;
	link->wire[link->logged] = {monotonic_us() - link->opened_us,      c,      kind, rule,
	                            static_cast<signed char>(link->check), answers};
	return static_cast<int>(link->logged++);
}

// Whatever the board has sent so far, recorded before a command goes out.
// (A board that floods the line is read up to a bound: the command goes
// out all the same.)
static void take_waiting(board_link *link)
{
	char c = 0;
	for (int n = 0; n < 4096 && !link->line.closed && next_byte(link, 0, &c).got; n++) {
	}
}

void send_byte(board_link *link, char c)
{
	if (session_stopped() != 0)
		return;
	take_waiting(link);
	if (link_putc(&link->line, link->fd_out, c) != 1)
		return;
	const int at = log_byte(link, c, wire_kind::command, outside_rule::none, -1);
	link->sent++;
	if (link->owed < max_owed)
		link->owed_at[(link->owed_first + link->owed++) % max_owed] = at;
	if (blink_period_of(c) > 0)
		link->blink_period = blink_period_of(c);
	else if (c == cmd_stop_on || c == cmd_stop_off || c == cmd_bye)
		link->blink_period = 0;
}

void give_up_replies(board_link *link)
{
	link->given_up += link->owed;
	link->owed = 0;
}

void end_opening(board_link *link)
{
	link->opening = false;
	link->owed = 0;
	link->given_up = 0;
	link->last_reply_us = 0;
}

void begin_check(board_link *link, int row)
{
	link->check = row;
	link->outside = {};
}

static void count_outside(board_link *link, char c, outside_rule rule)
{
	outside_bytes *o = &link->outside;
	if (o->count++ == 0)
		*o = {1, static_cast<unsigned char>(c), monotonic_us() - link->opened_us, link->blink_period,
		      rule};
}

static void log_event(board_link *link, char event)
{
	if (link->first_event == 0)
		link->first_event = event;
	else if (event == link->last_event && link->alternation_errors++ == 0)
		link->first_error_at = link->events;
	link->last_event = event;
	if (static_cast<size_t>(link->events) < max_events)
		link->event_us[link->events] = monotonic_us();
	else if (link->log_full_us == 0)
		link->log_full_us = monotonic_us();
	link->events++;
}

// The oldest command owed a reply: its place in the log, and it is paid off.
static int pay_reply(board_link *link)
{
	const int at = link->owed_at[link->owed_first];
	link->owed_first = (link->owed_first + 1) % max_owed;
	link->owed--;
	link->last_reply_us = monotonic_us();
	return at;
}

// What a byte from the board is in the opening: before the first answer to
// a greeting, the board's start, whatever it is; then the answers to the
// greetings sent before the one answered, LED events, and still the start.
static wire_kind sort_opening_byte(board_link *link, char c, int *answers)
{
	if (!link->greeted) {
		if (c != reply_hello || link->owed == 0)
			return wire_kind::start;
		link->greeted = true;
		*answers = pay_reply(link);
		link->late_greetings = link->owed;
		link->owed = 0;
		return wire_kind::reply;
	}
	if (c == reply_hello && link->late_greetings > 0) {
		link->late_greetings--;
		return wire_kind::late_greeting;
	}
	if (is_led_event(c)) {
		log_event(link, c);
		return wire_kind::event;
	}
	if (c == reply_hello && link->owed > 0) {
		*answers = pay_reply(link);
		return wire_kind::reply;
	}
	return wire_kind::start;
}

// What a byte from the board is once the checks run, and why when it is
// outside the protocol.
static wire_kind sort_byte(board_link *link, char c, int *answers, outside_rule *rule)
{
	const bool after_bye = link->bye_answered && (!is_led_event(c) || link->events_after_bye++ > 0);
	if (is_led_event(c) && !after_bye) {
		log_event(link, c);
		return wire_kind::event;
	}
	if (!after_bye && link->owed > 0) {
		*answers = pay_reply(link);
		return wire_kind::reply;
	}
	if (!after_bye && c == reply_hello && link->late_greetings > 0) {
		link->late_greetings--;
		return wire_kind::late_greeting;
	}
	if (after_bye)
		*rule = outside_rule::after_bye;
	else if (link->given_up > 0) {
		link->given_up--;
		*rule = outside_rule::after_give_up;
	} else if (c == reply_info)
		*rule = outside_rule::unasked_info;
	else if (link->last_reply_us != 0 && monotonic_us() - link->last_reply_us < too_many_us)
		*rule = outside_rule::reply_too_many;
	else
		*rule = outside_rule::unasked;
	count_outside(link, c, *rule);
	return wire_kind::outside;
}

read_byte next_byte(board_link *link, int timeout_ms, char *c)
{
	if (session_stopped() != 0 || link_getc_timeout(&link->line, link->fd_in, timeout_ms, c) != 1)
		return {false, wire_kind::outside};
	int answers = -1;
	outside_rule rule = outside_rule::none;
	const wire_kind kind =
	        link->opening ? sort_opening_byte(link, *c, &answers) : sort_byte(link, *c, &answers, &rule);
	log_byte(link, *c, kind, rule, answers);
	return {true, kind};
}

int next_reply(board_link *link, int timeout_ms, char *reply)
{
	const long deadline = monotonic_us() + timeout_ms * 1000L;
	for (long left = timeout_ms; left > 0 && session_stopped() == 0;
	     left = (deadline - monotonic_us()) / 1000) {
		char c = 0;
		if (next_byte(link, static_cast<int>(left), &c).kind == wire_kind::reply) {
			*reply = c;
			return 1;
		}
	}
	return 0;
}

void drain(board_link *link, int ms)
{
	const long deadline = monotonic_us() + ms * 1000L;
	for (long left = ms; left > 0 && session_stopped() == 0; left = (deadline - monotonic_us()) / 1000) {
		char c = 0;
		next_byte(link, static_cast<int>(left), &c);
	}
}

int describe_start(const board_link *link, char *to, size_t size)
{
	size_t used = 0;
	to[0] = '\0';
	for (size_t i = 0; i < link->logged && used + 5 < size; i++) {
		const wire_byte &w = link->wire[i];
		if (w.kind != wire_kind::start)
			continue;
		const auto b = static_cast<unsigned char>(w.byte);
		const char *escape = b == '\r'   ? "\\r"
		                     : b == '\n' ? "\\n"
		                     : b == '\t' ? "\\t"
		                     : b == '\\' ? "\\\\"
		                                 : nullptr;
		if (escape != nullptr)
			used += static_cast<size_t>(snprintf(to + used, size - used, "%s", escape));
		else if (b >= 0x20 && b < 0x7f)
			used += static_cast<size_t>(snprintf(to + used, size - used, "%c", b));
		else
			used += static_cast<size_t>(snprintf(to + used, size - used, "\\x%02x", b));
	}
	return link->counts.start;
}

const char *outside_rule_text(outside_rule rule)
{
	switch (rule) {
	case outside_rule::none:
		break;
	case outside_rule::unasked:
		return "unasked";
	case outside_rule::reply_too_many:
		return "a reply too many";
	case outside_rule::after_give_up:
		return "a reply after its check gave up on it";
	case outside_rule::unasked_info:
		return "an unasked 'i'";
	case outside_rule::after_bye:
		return "after the farewell";
	}
	return "";
}

void drain_until_quiet(board_link *link, int max_ms, int quiet_ms)
{
	const long deadline = monotonic_us() + max_ms * 1000L;
	for (long left = max_ms; left > 0 && session_stopped() == 0;
	     left = (deadline - monotonic_us()) / 1000) {
		const bool waiting = link->owed > 0 || (link->opening && link->late_greetings > 0);
		char c = 0;
		if (!next_byte(link, static_cast<int>(waiting ? left : std::min<long>(left, quiet_ms)), &c)
		             .got &&
		    !waiting)
			return;
	}
}
