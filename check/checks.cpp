#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "greeting.h"
#include "ledcheck.h"
#include "protocol.h"
#include "uucp_lock.h"

namespace {

constexpr int reply_timeout_ms = 200;
constexpr int max_latency_ms = 100;

// What the checks share in one run: the link, the options, and the reply
// latencies that the first check gathers for a later one.
struct check_session {
	board_link *link;
	const check_options *options;
	std::array<long, 256> latency_us;
	std::array<long, 256> latency_at_us; // when each reply came, from the link's opening
	int latency_samples;
	int steps;      // progress lines this run prints
	int steps_done; // printed so far
};

// How long a reply is followed for a byte right behind it.
constexpr int settle_ms = 1;

// What exchange() gives when no reply came.
constexpr int no_reply = -1;

// Sends c and reads its reply; returns the reply, any byte value from 0 to
// 255, or no_reply when none came within reply_timeout_ms (one that comes
// later is outside the protocol). Two commands in a row without an answer,
// or a line that hangs up, mean that the board has gone.
int exchange(board_link *link, char c, long *latency)
{
	const long start = monotonic_us();
	send_byte(link, c);
	char reply = 0;
	link->events_at_reply = link->events;
	if (session_stopped() != 0)
		return no_reply; // not the board's doing
	if (next_reply(link, reply_timeout_ms, &reply) != 1) {
		give_up_replies(link);
		link->missing++;
		if (++link->unanswered >= 2 || link_hung_up(link))
			link->gone = true;
		return no_reply;
	}
	link->unanswered = 0;
	link->events_at_reply = link->events;
	if (latency != nullptr)
		*latency = monotonic_us() - start;
	// A byte right behind the reply (a board that answers "ff") is read
	// now, as a reply too many, and never taken for the next command's: a
	// millisecond covers the next byte at 9600 baud and faster.
	char behind = 0;
	for (int n = 0; n < 64 && next_byte(link, settle_ms, &behind).got; n++) {
	}
	return static_cast<unsigned char>(reply);
}

// Appends part to text, "; " between parts; an empty part is left out.
void join_part(char *text, size_t size, const char *part)
{
	if (part[0] == '\0')
		return;
	const size_t used = strlen(text);
	snprintf(text + used, size - used, "%s%s", used > 0 ? "; " : "", part);
}

// Now, from the link's opening: the time of a finding.
long session_now(const board_link *link)
{
	return monotonic_us() - link->opened_us;
}

// Keeps the first finding of a check.
void found(check_row *row, long at_us)
{
	if (row->finding_us < 0 || at_us < row->finding_us)
		row->finding_us = at_us;
}

// How long the line must be quiet, with nothing owed, before a drain ends:
// a reply too many comes within a board's cycle or two.
constexpr int quiet_ms = 60;

// The reply a board owes to a command byte.
constexpr char expected_reply(unsigned char command)
{
	if (command == cmd_hello)
		return reply_hello;
	if (command == cmd_bye)
		return reply_bye;
	return is_command_byte(command) ? reply_ack : reply_fail;
}

void describe_byte(char *buf, size_t size, unsigned char b)
{
	if (b >= 0x20 && b < 0x7f)
		snprintf(buf, size, "'%c'", b);
	else
		snprintf(buf, size, "0x%02x", b);
}

// What came back for a command, as the texts name it: the byte, or "nothing".
void describe_reply(char *buf, size_t size, int reply)
{
	if (reply == no_reply)
		snprintf(buf, size, "nothing");
	else
		describe_byte(buf, size, static_cast<unsigned char>(reply));
}

// The bytes between quotes, those that do not print (0x00 among them) as \xNN.
void quote_bytes(char *buf, size_t size, const char *bytes, size_t n)
{
	size_t used = static_cast<size_t>(snprintf(buf, size, "\""));
	for (size_t i = 0; i < n && used < size; i++) {
		const auto b = static_cast<unsigned char>(bytes[i]);
		used += static_cast<size_t>(b >= 0x20 && b < 0x7f
		                                    ? snprintf(buf + used, size - used, "%c", b)
		                                    : snprintf(buf + used, size - used, "\\x%02x", b));
	}
	if (used < size)
		snprintf(buf + used, size - used, "\"");
}

void check_replies(check_session *session, check_row *row)
{
	board_link *link = session->link;
	int wrong = 0, missing = 0, asked = 0;
	char first[96] = "";
	session->latency_samples = 0;
	for (int b = 0; b < 256 && !link->gone && session_stopped() == 0; b++) {
		if (b == cmd_bye)
			continue; // the farewell ends the board: its own check
		asked++;
		long latency = 0;
		const long sent_at = session_now(link);
		const int reply = exchange(link, static_cast<char>(b), &latency);
		const char expected = expected_reply(static_cast<unsigned char>(b));
		if (reply != no_reply) {
			const auto i = static_cast<size_t>(session->latency_samples++);
			session->latency_us[i] = latency;
			session->latency_at_us[i] = sent_at + latency;
		}
		if (reply == static_cast<unsigned char>(expected))
			continue;
		reply == no_reply ? missing++ : wrong++;
		if (first[0] == '\0') {
			char name[8], got[8];
			describe_byte(name, sizeof name, static_cast<unsigned char>(b));
			describe_reply(got, sizeof got, reply);
			snprintf(first, sizeof first, "first: %s answered %s, not '%c'", name, got, expected);
			found(row, sent_at);
		}
	}
	// The board stopped, and time for a reply too many to the last commands.
	exchange(link, cmd_stop_off, nullptr);
	drain_until_quiet(link, 300, quiet_ms);
	row->pass = wrong == 0 && missing == 0 && !link->gone;
	char counts[96];
	snprintf(counts, sizeof counts, "%d of %d answered right, %d wrong, %d missing",
	         asked - wrong - missing, asked, wrong, missing);
	join_part(row->measured, sizeof row->measured, first);
	join_part(row->measured, sizeof row->measured, counts);
	snprintf(row->expected, sizeof row->expected,
	         "one reply each, in order: 'a' to %c-%c s e, 'h' to h, 'f' to every other byte",
	         cmd_blink_first, cmd_blink_last);
}

// How long an idle board is watched: the slowest period and a tenth, so
// that a board that blinks at any period shows an event.
constexpr int idle_ms = blink_periods[blink_period_count - 1] * 11 / 10;

void check_idle(check_session *session, check_row *row)
{
	board_link *link = session->link;
	const int reply = exchange(link, cmd_stop_off, nullptr);
	const int before = link->events_at_reply; // what came behind the reply counts
	drain(link, idle_ms);
	const int events = link->events - before;
	row->pass = reply == reply_ack && events == 0;
	if (events > 0 && static_cast<size_t>(before) < max_events)
		found(row, link->event_us[before] - link->opened_us);
	char got[8];
	describe_reply(got, sizeof got, reply);
	if (reply == reply_ack)
		snprintf(row->measured, sizeof row->measured, "%d events in %.1f s after 'e'", events,
		         idle_ms / 1000.0);
	else
		snprintf(row->measured, sizeof row->measured,
		         "'e' answered %s, not 'a'; %d events in %.1f s after it", got, events,
		         idle_ms / 1000.0);
	snprintf(row->expected, sizeof row->expected, "no events while not blinking");
}

// Waits for the next LED event; returns 1, or 0 after timeout_ms.
int next_event(board_link *link, int timeout_ms)
{
	const int before = link->events;
	const long deadline = monotonic_us() + timeout_ms * 1000L;
	for (long left = timeout_ms; left > 0 && link->events == before && session_stopped() == 0;
	     left = (deadline - monotonic_us()) / 1000) {
		char c = 0;
		next_byte(link, static_cast<int>(left), &c);
	}
	return link->events > before ? 1 : 0;
}

// The first LED event the record holds from its entry at on, or 0.
char first_event_since(const board_link *link, size_t at)
{
	for (size_t i = at; i < link->logged; i++)
		if (link->wire[i].kind == wire_kind::event)
			return link->wire[i].byte;
	return 0;
}

// The time between event number event and the one before it, or NAN when
// either is not in the log (it holds the first max_events).
double interval_ms(const board_link *link, int event)
{
	const auto at = static_cast<size_t>(event);
	if (event < 1 || at >= std::size(link->event_us))
		return NAN;
	return static_cast<double>(link->event_us[at] - link->event_us[at - 1]) / 1000.0;
}

void check_periods(check_session *session, check_row *row)
{
	board_link *link = session->link;
	const check_options *options = session->options;
	bool pass = true;
	link->periods_timed = 0;
	for (int i = 0; i < blink_period_count && !link->gone && session_stopped() == 0; i++) {
		if (!options->periods[i])
			continue;
		const int period = blink_periods[i];
		timed_period &timed = link->periods[link->periods_timed++];
		timed = {blink_command(i), period, 0, 0, 0, intervals_for(period), 0, 0, 0, false, false,
		         no_reply};
		timed.reply = exchange(link, timed.command, nullptr);
		timed.answered = timed.reply == reply_ack;
		// The first event only sets the phase: the counter ran before the command.
		int got = 0;
		if (timed.answered && next_event(link, period + 500) == 1) {
			while (got < timed.wanted && next_event(link, 2 * period + 200) == 1 &&
			       static_cast<size_t>(link->events) < max_events)
				got++;
		}
		double sum = 0, low = 1e9, high = 0;
		for (int e = link->events - got; e < link->events; e++) {
			const double ms = interval_ms(link, e);
			sum += ms;
			low = std::min(low, ms);
			high = std::max(high, ms);
		}
		timed.gaps = got;
		if (got > 0) {
			const auto at = [&](int e) {
				return link->event_us[static_cast<size_t>(e)] - link->opened_us;
			};
			timed.first_us = at(link->events - got - 1);
			timed.last_us = at(link->events - 1);
			timed.mean_ms = sum / got;
			timed.min_ms = low;
			timed.max_ms = high;
		}
		timed.within =
		        got == timed.wanted && period_within(timed.mean_ms, period, options->tolerance_pct);
		if (!timed.within && pass)
			found(row, got > 0 ? timed.first_us : session_now(link));
		pass = pass && timed.within;
	}
	describe_periods(row->measured, sizeof row->measured, link->periods, link->periods_timed,
	                 options->tolerance_pct);
	exchange(link, cmd_stop_off, nullptr);
	row->pass = pass;
	// Only the periods that were timed are named.
	int at = snprintf(row->expected, sizeof row->expected, "mean time between events within %g%% of",
	                  options->tolerance_pct);
	for (int i = 0; i < blink_period_count && at > 0 && static_cast<size_t>(at) < sizeof row->expected;
	     i++)
		if (options->periods[i])
			at += snprintf(row->expected + at, sizeof row->expected - static_cast<size_t>(at),
			               " %d", blink_periods[i]);
	if (at > 0 && static_cast<size_t>(at) < sizeof row->expected)
		snprintf(row->expected + at, sizeof row->expected - static_cast<size_t>(at), " ms");
}

// The change goes from the fastest period to the third.
constexpr int change_to = blink_period_count > 2 ? 2 : blink_period_count - 1;
static_assert(blink_period_count >= 2, "the change needs two periods");

// How long after a stop the line is watched for an event that should not
// come: a period at the slower rate, and a quarter.
constexpr int stop_watch_ms = blink_periods[change_to] * 5 / 4;

void check_change_and_stop(check_session *session, check_row *row)
{
	board_link *link = session->link;
	char failed[sizeof row->measured] = "";
	const auto fail = [&](const char *what) {
		if (failed[0] == '\0')
			found(row, session_now(link));
		join_part(failed, sizeof failed, what);
	};
	// A new period while blinking: the next event comes a new period after
	// the last one, with no restart between.
	const int fast = blink_periods[0], slow = blink_periods[change_to];
	exchange(link, cmd_blink_first, nullptr);
	next_event(link, fast + 550);
	next_event(link, 4 * fast);
	exchange(link, blink_command(change_to), nullptr);
	const int before = link->events_at_reply;
	double change_ms = 0;
	if ((link->events > before || next_event(link, slow + 500) == 1) && before > 0)
		change_ms = interval_ms(link, before);
	if (!(change_ms >= slow * 0.85 && change_ms <= slow * 1.2)) {
		char text[160];
		if (change_ms > 0)
			snprintf(text, sizeof text,
			         "a change from %d to %d ms did not take effect within one new period: the "
			         "next "
			         "event came %.1f ms after the last one",
			         fast, slow, change_ms);
		else
			snprintf(text, sizeof text,
			         "a change from %d to %d ms did not take effect within one new period: no "
			         "event "
			         "within %d ms of the change",
			         fast, slow, slow + 500);
		fail(text);
	}

	// A stop ends the events at once, for either stop command.
	for (char stop : {cmd_stop_on, cmd_stop_off}) {
		if (const int reply = exchange(link, stop, nullptr); reply != reply_ack) {
			char got[8], text[48];
			describe_reply(got, sizeof got, reply);
			snprintf(text, sizeof text, "'%c' answered %s, not 'a'", stop, got);
			fail(text);
		}
		const int at_stop = link->events_at_reply;
		drain(link, stop_watch_ms);
		if (link->events != at_stop) {
			char text[64];
			snprintf(text, sizeof text, "%d events in %d ms after '%c'", link->events - at_stop,
			         stop_watch_ms, stop);
			fail(text);
		}
		// A restart continues the alternation.
		if (stop == cmd_stop_on) {
			const char before_restart = link->last_event;
			const size_t logged = link->logged;
			exchange(link, cmd_blink_first, nullptr);
			// The first event after the command, from the record: the
			// exchange may have read it already, with the reply.
			if (first_event_since(link, logged) == 0)
				next_event(link, fast + 250);
			if (const char first = first_event_since(link, logged);
			    first != 0 && first == before_restart)
				fail("the restart repeated the last event");
		}
	}
	row->pass = failed[0] == '\0';
	if (failed[0] == '\0')
		snprintf(row->measured, sizeof row->measured,
		         "%d to %d ms: next event after %.1f ms; none after s or e; restart went on "
		         "alternating",
		         fast, slow, change_ms);
	else
		snprintf(row->measured, sizeof row->measured, "%s", failed);
	snprintf(row->expected, sizeof row->expected,
	         "a change applies without restart, the next event %.0f-%.0f ms after the last; s and e "
	         "end events at once; alternation goes on",
	         slow * 0.85, slow * 1.2);
}

// The burst: greetings, the first three blink commands, a byte outside the
// command alphabet, and a stop; and the replies it is owed.
constexpr char no_command = 'z';
static_assert(!is_command_byte(no_command));
constexpr std::array<char, 10> burst = {
        cmd_hello, blink_command(0),         no_command,   cmd_hello, blink_command(1), no_command,
        cmd_hello, blink_command(change_to), cmd_stop_off, '\0'};
constexpr std::array<char, burst.size()> burst_replies()
{
	std::array<char, burst.size()> replies{};
	for (size_t i = 0; i + 1 < burst.size(); i++)
		replies[i] = expected_reply(static_cast<unsigned char>(burst[i]));
	return replies;
}
constexpr std::array<char, burst.size()> wanted = burst_replies();

void check_burst(check_session *session, check_row *row)
{
	board_link *link = session->link;
	const size_t length = burst.size() - 1;
	const size_t from = link->logged;
	const int replies_before = link->counts.replies;
	for (size_t i = 0; i < length; i++)
		send_byte(link, burst[i]);
	// The replies, from the record: the first may have come, and been read,
	// while the rest of the burst went out.
	char got[burst.size()] = "";
	size_t n = 0;
	const auto gather = [&] {
		n = 0;
		for (size_t i = from; i < link->logged && n < length; i++)
			if (link->wire[i].kind == wire_kind::reply)
				got[n++] = link->wire[i].byte;
	};
	const long sent_at = session_now(link);
	char c = 0;
	while (static_cast<size_t>(link->counts.replies - replies_before) < length &&
	       next_reply(link, 500, &c) == 1) {
	}
	gather();
	give_up_replies(link);
	drain_until_quiet(link, 200, quiet_ms); // time for a reply too many
	row->pass = n == length && memcmp(got, wanted.data(), length) == 0;
	if (!row->pass)
		found(row, sent_at);
	char back[4 * sizeof got + 3];
	quote_bytes(back, sizeof back, got, n);
	snprintf(row->measured, sizeof row->measured, "\"%s\" sent at once, %s back", burst.data(), back);
	snprintf(row->expected, sizeof row->expected, "\"%s\", one reply per command, in order",
	         wanted.data());
}

void check_latency(check_session *session, check_row *row)
{
	const int samples = session->latency_samples;
	for (int i = 0; i < samples; i++)
		if (session->latency_us[static_cast<size_t>(i)] > max_latency_ms * 1000L) {
			found(row, session->latency_at_us[static_cast<size_t>(i)]);
			break;
		}
	std::sort(session->latency_us.begin(), session->latency_us.begin() + samples);
	const auto at = [&](double p) {
		return samples == 0
		               ? 0.0
		               : static_cast<double>(session->latency_us[static_cast<size_t>(p * samples)]) /
		                         1000.0;
	};
	const double p50 = at(0.50), p99 = at(0.99);
	row->pass = samples > 0 && p99 <= max_latency_ms;
	if (samples == 0)
		snprintf(row->measured, sizeof row->measured, "no replies to time");
	else
		snprintf(row->measured, sizeof row->measured, "p50 %.1f ms, p99 %.1f ms over %d replies", p50,
		         p99, samples);
	snprintf(row->expected, sizeof row->expected,
	         "p99 at most %d ms (a 10 ms cycle answers within about 10 ms)", max_latency_ms);
}

void check_alternation(check_session *session, check_row *row)
{
	const board_link *link = session->link;
	row->pass = link->events > 0 && link->alternation_errors == 0;
	if (link->alternation_errors > 0 && static_cast<size_t>(link->first_error_at) < max_events)
		found(row, link->event_us[link->first_error_at] - link->opened_us);
	const char *fresh =
	        link->first_event == event_led_off
	                ? "the first seen was 'o'"
	                : "the first seen was 'x': the board had blinked before, so checked from there";
	if (link->events == 0)
		snprintf(row->measured, sizeof row->measured, "no events at all");
	else if (link->alternation_errors == 0)
		snprintf(row->measured, sizeof row->measured, "%d events, each unlike the one before; %s",
		         link->events, fresh);
	else
		snprintf(row->measured, sizeof row->measured,
		         "%d of %d events repeat the one before, first event %d", link->alternation_errors,
		         link->events, link->first_error_at + 1);
	snprintf(row->expected, sizeof row->expected,
	         "'o' and 'x' alternate; a board fresh from its start sends 'o' first");
}

void check_farewell(check_session *session, check_row *row)
{
	board_link *link = session->link;
	const long sent_at = session_now(link);
	const int reply = exchange(link, cmd_bye, nullptr);
	// At most one event may follow; then the board closes its end.
	link->bye_answered = reply != no_reply;
	bool closed = false;
	const long start = monotonic_us();
	long closed_ms = 0;
	const bool shows_close = kind_of(&link->line).shows_close;
	if (shows_close) {
		while (!closed && monotonic_us() - start < 1000000L && session_stopped() == 0) {
			pollfd p{link->fd_in, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			char c = 0;
			if ((p.revents & POLLIN) != 0 && next_byte(link, 0, &c).got)
				continue;
			closed = true;
			closed_ms = (monotonic_us() - start) / 1000;
		}
	}
	row->pass = reply == reply_bye && (closed || !shows_close);
	if (!row->pass)
		found(row, sent_at);
	char got[8];
	describe_reply(got, sizeof got, reply);
	if (!shows_close)
		snprintf(row->measured, sizeof row->measured, "answered %s; a %s does not show the close",
		         got, kind_of(&link->line).name);
	else
		snprintf(row->measured, sizeof row->measured, "answered %s; %s", got,
		         closed ? "then closed its end" : "its end still open after 1 s");
	if (closed)
		snprintf(row->measured + strlen(row->measured), sizeof row->measured - strlen(row->measured),
		         " after %ld ms", closed_ms);
	snprintf(row->expected, sizeof row->expected, "'b', then the board closes its end");
}

// The checks in the order of the report. Each row knows what it needs: the
// farewell ends the board, so it runs last and only when asked; latency and
// alternation are measured from what the checks before them saw, so they run
// after them and keep their verdicts when the board has gone.
struct check_entry {
	const char *name;
	const char *progress; // the progress line
	void (*run)(check_session *, check_row *);
	int run_order;           // its place in the run
	bool needs_farewell;     // run only with --farewell
	bool needs_board;        // talks to the board, so cannot be measured once it has gone
	bool uses_event_times;   // reads the log of event times
	const char *skip_reason; // what the report says when it is not run, or nullptr
};

constexpr check_entry checks[check_count] = {
        {"replies", "replies to 255 byte values (all but 'b'), about 5 s", check_replies, 0, false, true,
         false, nullptr},
        {"idle is quiet", "no events while idle", check_idle, 1, false, true, false, nullptr},
        {"alternation", "alternation of the events seen", check_alternation, 6, false, false, false, nullptr},
        {"periods", "periods", check_periods, 2, false, true, true, nullptr},
        {"change and stop", "period change and stops, about 1 s", check_change_and_stop, 3, false, true, true,
         nullptr},
        {"burst", "a burst of commands", check_burst, 4, false, true, false, nullptr},
        {"reply latency", "latency of the replies seen", check_latency, 5, false, false, false, nullptr},
        {"farewell", "farewell", check_farewell, 7, true, true, false,
         "not run: give --farewell to check it"},
};

// Every place in the run is taken once, and every check that may be left
// out says why.
constexpr bool table_is_whole()
{
	for (int place = 0; place < check_count; place++)
		if (std::count_if(std::begin(checks), std::end(checks),
		                  [place](const check_entry &e) { return e.run_order == place; }) != 1)
			return false;
	return std::none_of(std::begin(checks), std::end(checks), [](const check_entry &e) {
		return e.needs_farewell && e.skip_reason == nullptr;
	});
}
static_assert(table_is_whole(), "each check needs a place of its own in the run, and a reason to be skipped");

// How long the periods take, in whole seconds.
int periods_seconds(const check_options *options)
{
	int seconds = 0;
	for (int i = 0; i < blink_period_count; i++)
		if (options->periods[i])
			seconds += period_seconds(blink_periods[i]);
	return seconds;
}

void progress(check_session *session, const check_entry &entry)
{
	if (entry.run == check_periods)
		fprintf(stderr, "ledcheck: [%d/%d] %s, about %d s\n", ++session->steps_done, session->steps,
		        entry.progress, periods_seconds(session->options));
	else if (entry.run == check_idle)
		fprintf(stderr, "ledcheck: [%d/%d] %s, %.1f s\n", ++session->steps_done, session->steps,
		        entry.progress, idle_ms / 1000.0);
	else
		fprintf(stderr, "ledcheck: [%d/%d] %s\n", ++session->steps_done, session->steps,
		        entry.progress);
}

// "board sent 25 bytes outside the protocol (first 0x00 at 4.2 s, unasked) while blinking at 500 ms"
void describe_outside(char *buf, size_t size, const outside_bytes *o)
{
	char first[8], doing[32];
	describe_byte(first, sizeof first, o->first);
	if (o->blink_period > 0)
		snprintf(doing, sizeof doing, "blinking at %d ms", o->blink_period);
	else
		snprintf(doing, sizeof doing, "idle");
	snprintf(buf, size, "board sent %d byte%s outside the protocol (first %s at %.1f s, %s) while %s",
	         o->count, o->count == 1 ? "" : "s", first, static_cast<double>(o->first_us) / 1e6,
	         outside_rule_text(o->rule), doing);
}

// Appends text to the row's measured value, after what is there.
void add_to_measured(check_row *row, const char *text)
{
	join_part(row->measured, sizeof row->measured, text);
}

// More events in seconds than the fastest period allows, with room for
// the phase and a slow clock: a board that floods the line.
bool floods(int events, double seconds)
{
	return events > 3 + static_cast<int>(seconds * 1000.0 / blink_periods[0] * 1.5);
}

} // namespace

int intervals_for(int period)
{
	return std::max(3, 2000 / period);
}

int period_seconds(int period)
{
	return (period * (intervals_for(period) + 1) + 999) / 1000;
}

bool period_within(double mean_ms, int nominal_ms, double tolerance_pct)
{
	// Judged on the mean to a tenth of a microsecond, the finest the text
	// prints, so that the figures always show the verdict.
	const double mean = std::round(mean_ms * 10000) / 10000;
	return std::fabs(mean - nominal_ms) <= nominal_ms * tolerance_pct / 100.0;
}

int timed_phases_ms(const check_options *options)
{
	int ms = blink_periods[blink_period_count - 1]; // idle: one slowest period with no event
	for (int i = 0; i < blink_period_count; i++)
		if (options->periods[i])
			ms += blink_periods[i] * (intervals_for(blink_periods[i]) + 1);
	// The change: the first event and one more at the fastest, one new
	// period; then one period at the new rate after each stop.
	return ms + 2 * blink_periods[0] + 3 * blink_periods[change_to];
}

// The greeting before the first check: an emulated board's line delivers the
// first byte after a reopen up to a second late, or drops it. On a serial
// line and a network link the late answers to the other greetings (or one to
// a host before us) are let pass before the checks begin. A network link
// tries for --wait at most: a server that never answers is the link's fault,
// not the board's.
static bool greet(board_link *link, const check_options *options)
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
	const greeting_plan plan{network ? std::max(1, options->wait_s * 10 / 3) : 30, 300, 1200,
	                         !kind_of(&link->line).shows_close};
	const bool answered = greet_board(&through, &plan);
	// What a board may still have had to say, before the checks.
	if (!link->line.closed)
		drain_until_quiet(link, 300, 100);
	return answered;
}

// What a signal that ended the session makes of the rows: "ended by
// signal TERM" for the one it came in, "not run: ended by signal TERM" after.
static char not_run_text[64];
static void name_stop(board_link *link)
{
	if (link->fault[0] != '\0')
		return;
	const int sig = session_stopped();
	const char *name = signal_name(sig);
	snprintf(link->fault, sizeof link->fault, "ended by signal %s", name);
	snprintf(not_run_text, sizeof not_run_text, "not run: ended by signal %s", name);
	fprintf(stderr, "ledcheck: %s\n", link->fault);
}

// Whether another program has the line open, a terminal's, as a terminal
// program left running would: then link->fault says which, once.
static bool another_reader(board_link *link, const check_options *options)
{
	other_opener who{};
	if (!kind_of(&link->line).terminal || !find_other_opener(options->reply_path, &who))
		return false;
	if (link->fault[0] == '\0') {
		snprintf(link->fault, sizeof link->fault,
		         "another program (%d %s) has the line open: replies went missing on %s, and it may "
		         "have "
		         "read them",
		         static_cast<int>(who.pid), who.name, options->reply_path);
		fprintf(stderr, "ledcheck: %s\n", link->fault);
	}
	return true;
}

// The link's fault, said once: the server's refusal, a connection it closed
// during a check, or one that never answered.
static void name_link_fault(board_link *link, const check_options *options, const char *during)
{
	if (link->fault[0] != '\0')
		return;
	if (link_said_in_use(&link->line))
		snprintf(link->fault, sizeof link->fault,
		         "%s is in use: the server said \"Port already in use\"", options->reply_path);
	else if (link_kept_negotiating(&link->line))
		snprintf(link->fault, sizeof link->fault,
		         "the server at %s kept negotiating and sent no data", options->reply_path);
	else if (link->line.closed)
		snprintf(link->fault, sizeof link->fault, "%s: %s during %s", options->reply_path,
		         link_end_reason(&link->line), during);
	else
		snprintf(link->fault, sizeof link->fault, "no board answered on %s within %d s",
		         options->reply_path, options->wait_s);
	fprintf(stderr, "ledcheck: %s\n", link->fault);
}

bool run_checks(board_link *link, const check_options *options, check_row rows[check_count])
{
	static check_session session;
	session = {link, options, {}, {}, 0, 0, 0};
	for (const check_entry &entry : checks)
		if (!entry.needs_farewell || options->farewell)
			session.steps++;

	const bool greeted = greet(link, options);
	if (session_stopped() != 0) {
		name_stop(link);
		return false;
	}
	if (!greeted) {
		if (kind_of(&link->line).network) {
			name_link_fault(link, options, "the greeting");
			return false;
		}
		fputs("ledcheck: the board does not answer 'h'; checking all the same\n", stderr);
	}
	// What the board said of its own before it answered: shown, never judged.
	char said[256];
	if (describe_start_bytes(link, said, sizeof said) > 0)
		fprintf(stderr, "ledcheck: the board's start: %s\n", said);
	end_opening(link);
	link->unanswered = 0;
	for (int place = 0; place < check_count; place++) {
		const auto at = std::find_if(std::begin(checks), std::end(checks),
		                             [&](const check_entry &e) { return e.run_order == place; });
		const int i = static_cast<int>(at - std::begin(checks));
		const check_entry &entry = *at;
		check_row *row = &rows[i];
		*row = {entry.name, true, nullptr, nullptr, 0.0, 0, 0, -1, "", ""};
		if (entry.needs_farewell && !options->farewell) {
			row->skipped = entry.skip_reason;
			continue;
		}
		// After a fault of the link, nothing more is the board's.
		if (link->fault[0] != '\0') {
			row->skipped = session_stopped() != 0 ? not_run_text : "not run: the link failed";
			continue;
		}
		if (entry.needs_board && link->gone) {
			row->pass = false;
			snprintf(row->measured, sizeof row->measured, "%s",
			         link->flooding ? "not measured: the board floods the line with events"
			                        : "not measured: the board has gone");
			snprintf(row->expected, sizeof row->expected, "a board that answers");
			continue;
		}
		if (entry.uses_event_times && static_cast<size_t>(link->events) > max_events) {
			row->pass = false;
			snprintf(row->measured, sizeof row->measured,
			         "not measured: the log of event times was full (more than %zu events)",
			         max_events);
			continue;
		}
		const bool was_gone = link->gone;
		const bool log_was_full = static_cast<size_t>(link->events) > max_events;
		const int events_before = link->events;
		const int missing_before = link->missing;
		begin_check(link, i);
		progress(&session, entry);
		const long start = monotonic_us();
		entry.run(&session, row);
		const long end = monotonic_us();
		row->seconds = static_cast<double>(end - start) / 1e6;
		row->start_us = start - link->opened_us;
		row->end_us = end - link->opened_us;
		// A signal ended it: no verdict on the board, and the rest not run.
		if (session_stopped() != 0) {
			name_stop(link);
			row->error = link->fault;
			row->pass = false;
			continue;
		}

		// The check during which the log filled or the board went fails, and says so.
		if (!log_was_full && static_cast<size_t>(link->events) > max_events) {
			char text[96];
			snprintf(text, sizeof text, "more than %zu events in %.1f s", max_events,
			         static_cast<double>(link->log_full_us - link->event_us[0]) / 1e6);
			row->pass = false;
			add_to_measured(row, text);
		}
		// A network link that closed is the link's fault: the check ends
		// in an error, not a failure, and none of what it saw counts.
		if (link->line.closed) {
			name_link_fault(link, options, entry.name);
			row->error = link->fault;
			row->pass = false;
			continue;
		}
		// Replies that went missing while another program has the line
		// open are that program's: it may have read them. No verdict then.
		if (link->missing > missing_before && another_reader(link, options)) {
			row->error = link->fault;
			row->pass = false;
			continue;
		}
		// Whatever it read that the protocol does not have fails it.
		if (link->outside.count > 0) {
			row->pass = false;
			found(row, link->outside.first_us);
			char text[160];
			describe_outside(text, sizeof text, &link->outside);
			add_to_measured(row, text);
		}
		// A board that floods the line with events is named so, not idle
		// nor gone: its replies were lost in the flood.
		if (const int events = link->events - events_before;
		    entry.needs_board && floods(events, row->seconds)) {
			char text[96];
			snprintf(text, sizeof text, "%d events in %.1f s, more than its period allows",
			         events, row->seconds);
			row->pass = false;
			if (static_cast<size_t>(events_before) < max_events)
				found(row, link->event_us[events_before] - link->opened_us);
			add_to_measured(row, text);
			link->flooding = true;
		}
		if (row->pass)
			row->finding_us = -1;
		// The check has changed the link through its function pointer.
		// cppcheck-suppress knownConditionTrueFalse
		if (!was_gone && link->gone && !link->flooding) {
			char text[128];
			snprintf(text, sizeof text,
			         "no answer from the board after %s (check %d): it has gone", entry.name,
			         i + 1);
			fprintf(stderr, "ledcheck: %s\n", text);
			row->pass = false;
			add_to_measured(row, text);
		}
	}
	return true;
}

namespace {
// The decimals a mean and its limits are printed with: as few as let the
// printed figures show the verdict, at most four.
int decimals_for(double mean, double low, double high, bool within)
{
	for (int d = 1; d < 4; d++) {
		const double scale = std::pow(10.0, d);
		const double m = std::round(mean * scale), l = std::round(low * scale),
		             h = std::round(high * scale);
		if ((m >= l && m <= h) == within && m != l && m != h)
			return d;
	}
	return 4;
}
} // namespace

void describe_periods(char *to, size_t size, const timed_period *periods, int count, double tolerance_pct)
{
	size_t used = 0;
	to[0] = '\0';
	for (int i = 0; i < count; i++) {
		const timed_period &p = periods[i];
		const double low = p.nominal_ms * (100.0 - tolerance_pct) / 100.0;
		const double high = p.nominal_ms * (100.0 + tolerance_pct) / 100.0;
		// Each says what it saw: no answer, no events, too few, or the times.
		char seen[160];
		if (!p.answered) {
			char got[8];
			describe_reply(got, sizeof got, p.reply);
			snprintf(seen, sizeof seen, "'%c' answered %s, not 'a'", p.command, got);
		} else if (p.gaps == 0) {
			snprintf(seen, sizeof seen, "'%c' no events", p.command);
		} else {
			const int d = decimals_for(p.mean_ms, low, high, p.gaps < p.wanted || p.within);
			char events[40] = "";
			if (p.gaps < p.wanted)
				snprintf(events, sizeof events, " %d of %d gaps,", p.gaps, p.wanted);
			snprintf(seen, sizeof seen,
			         "'%c'%s mean %.*f ms (limits %.*f-%.*f), gaps min %.0f max %.0f ms",
			         p.command, events, d, p.mean_ms, d, low, d, high, p.min_ms, p.max_ms);
		}
		used += static_cast<size_t>(snprintf(to + used, size - used, "%s%s%s", used > 0 ? ", " : "",
		                                     seen, p.within ? "" : " FAIL"));
		used = std::min(used, size - 1);
	}
}

const char *check_name(int i)
{
	return checks[i].name;
}

void print_report(const check_row rows[check_count])
{
	int passed = 0, failed = 0, skipped = 0, errors = 0;
	printf(" #  %-16s %-6s %s\n", "check", "result", "measured / expected");
	for (int i = 0; i < check_count; i++) {
		if (rows[i].skipped != nullptr) {
			skipped++;
			printf("%2d  %-16s %-6s %s\n", i + 1, rows[i].name, "SKIP", rows[i].skipped);
			continue;
		}
		if (rows[i].error != nullptr) {
			errors++;
			printf("%2d  %-16s %-6s %s\n", i + 1, rows[i].name, "ERROR", rows[i].error);
			continue;
		}
		rows[i].pass ? passed++ : failed++;
		printf("%2d  %-16s %-6s %s\n%27s expected: %s\n", i + 1, rows[i].name,
		       rows[i].pass ? "PASS" : "FAIL", rows[i].measured, "", rows[i].expected);
	}
	if (errors > 0)
		printf("ledcheck: %d checks passed, %d failed, %d skipped, %d not judged: the link failed\n",
		       passed, failed, skipped, errors);
	else if (skipped > 0)
		printf("ledcheck: %d checks passed, %d failed, %d skipped\n", passed, failed, skipped);
	else
		printf("ledcheck: %d checks passed, %d failed\n", passed, failed);
}
