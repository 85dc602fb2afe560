// The checks, each filling one report row, and their table.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <poll.h>

#include "checks.h"
#include "ledcheck.h"
#include "protocol.h"

void join_part(char *text, size_t size, const char *part)
{
	if (part[0] == '\0')
		return;
	const size_t used = strlen(text);
	snprintf(text + used, size - used, "%s%s", used > 0 ? "; " : "", part);
}

long session_now(const board_link *link)
{
	return monotonic_us() - link->opened_us;
}

void found(check_row *row, long at_us)
{
	if (row->finding_us < 0 || at_us < row->finding_us)
		row->finding_us = at_us;
}

void describe_byte(char *buf, size_t size, unsigned char b)
{
	if (b >= 0x20 && b < 0x7f)
		snprintf(buf, size, "'%c'", b);
	else
		snprintf(buf, size, "0x%02x", b);
}

void describe_reply(char *buf, size_t size, int reply)
{
	if (reply == no_reply)
		snprintf(buf, size, "nothing");
	else
		describe_byte(buf, size, static_cast<unsigned char>(reply));
}

namespace {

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

// The reply a board owes to a command byte.
constexpr char expected_reply(unsigned char command)
{
	if (command == cmd_hello)
		return reply_hello;
	if (command == cmd_bye)
		return reply_bye;
	return is_command_byte(command) ? reply_ack : reply_fail;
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

// What a check found wrong so far, each part joined to the last; the first
// sets the row's finding.
struct check_failures {
	check_row *row;
	const board_link *link;
	char text[sizeof check_row::measured];
};

void add_failure(check_failures *failures, const char *what)
{
	if (failures->text[0] == '\0')
		found(failures->row, session_now(failures->link));
	join_part(failures->text, sizeof failures->text, what);
}

// A new period while blinking: the next event comes a new period after the
// last one, with no restart between. The time it came after, in ms, or 0.
double check_period_change(board_link *link, check_failures *failures)
{
	const int fast = blink_periods[0], slow = blink_periods[change_to];
	exchange(link, cmd_blink_first, nullptr);
	next_event(link, fast + 550);
	next_event(link, 4 * fast);
	exchange(link, blink_command(change_to), nullptr);
	const int before = link->events_at_reply;
	double change_ms = 0;
	if ((link->events > before || next_event(link, slow + 500) == 1) && before > 0)
		change_ms = interval_ms(link, before);
	if (change_ms >= slow * 0.85 && change_ms <= slow * 1.2)
		return change_ms;
	char text[160];
	if (change_ms > 0)
		snprintf(text, sizeof text,
		         "a change from %d to %d ms did not take effect within one new period: the next "
		         "event came %.1f ms after the last one",
		         fast, slow, change_ms);
	else
		snprintf(text, sizeof text,
		         "a change from %d to %d ms did not take effect within one new period: no event "
		         "within %d ms of the change",
		         fast, slow, slow + 500);
	add_failure(failures, text);
	return change_ms;
}

// A stop is acknowledged and ends the events at once.
void check_stop(board_link *link, char stop, check_failures *failures)
{
	if (const int reply = exchange(link, stop, nullptr); reply != reply_ack) {
		char got[8], text[48];
		describe_reply(got, sizeof got, reply);
		snprintf(text, sizeof text, "'%c' answered %s, not 'a'", stop, got);
		add_failure(failures, text);
	}
	const int at_stop = link->events_at_reply;
	drain(link, stop_watch_ms);
	if (link->events != at_stop) {
		char text[64];
		snprintf(text, sizeof text, "%d events in %d ms after '%c'", link->events - at_stop,
		         stop_watch_ms, stop);
		add_failure(failures, text);
	}
}

// A restart after a stop continues the alternation.
void check_restart(board_link *link, check_failures *failures)
{
	const char before_restart = link->last_event;
	const size_t logged = link->logged;
	exchange(link, cmd_blink_first, nullptr);
	// The first event after the command, from the record: the exchange may
	// have read it already, with the reply.
	if (first_event_since(link, logged) == 0)
		next_event(link, blink_periods[0] + 250);
	if (const char first = first_event_since(link, logged); first != 0 && first == before_restart)
		add_failure(failures, "the restart repeated the last event");
}

void check_change_and_stop(check_session *session, check_row *row)
{
	board_link *link = session->link;
	check_failures failures{row, link, ""};
	const double change_ms = check_period_change(link, &failures);
	// Either stop command ends the events; the first is restarted after.
	check_stop(link, cmd_stop_on, &failures);
	check_restart(link, &failures);
	check_stop(link, cmd_stop_off, &failures);

	const int fast = blink_periods[0], slow = blink_periods[change_to];
	row->pass = failures.text[0] == '\0';
	if (row->pass)
		snprintf(row->measured, sizeof row->measured,
		         "%d to %d ms: next event after %.1f ms; none after s or e; restart went on "
		         "alternating",
		         fast, slow, change_ms);
	else
		snprintf(row->measured, sizeof row->measured, "%s", failures.text);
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

} // namespace

constexpr check_entry checks[check_count] = {
        {"replies", "replies to 255 byte values (all but 'b'), about 5 s", check_replies, 0, 4, false, true,
         false, nullptr},
        {"idle is quiet", "no events while idle", check_idle, 1, 0, false, true, false, nullptr},
        {"alternation", "alternation of the events seen", check_alternation, 6, 6, false, false, false,
         nullptr},
        {"periods", "periods", check_periods, 2, 1, false, true, true, nullptr},
        {"change and stop", "period change and stops, about 1 s", check_change_and_stop, 3, 2, false, true,
         true, nullptr},
        {"burst", "a burst of commands", check_burst, 4, 3, false, true, false, nullptr},
        {"reply latency", "latency of the replies seen", check_latency, 5, 5, false, false, false, nullptr},
        {"farewell", "farewell", check_farewell, 7, 7, true, true, false,
         "not run: give --farewell to check it"},
};

// Every place in each order of the run is taken once, the latency comes
// after the replies it is measured from and the farewell last, and every
// check that may be left out says why.
constexpr const check_entry &entry_named(std::string_view name)
{
	return *std::find_if(std::begin(checks), std::end(checks),
	                     [&](const check_entry &e) { return name == e.name; });
}
constexpr bool order_is_whole(int check_entry::*order)
{
	for (int place = 0; place < check_count; place++)
		if (std::count_if(std::begin(checks), std::end(checks),
		                  [&](const check_entry &e) { return e.*order == place; }) != 1)
			return false;
	return entry_named("replies").*order < entry_named("reply latency").*order &&
	       entry_named("farewell").*order == check_count - 1;
}
constexpr bool table_is_whole()
{
	return order_is_whole(&check_entry::run_order) && order_is_whole(&check_entry::late_order) &&
	       std::none_of(std::begin(checks), std::end(checks), [](const check_entry &e) {
		       return e.needs_farewell && e.skip_reason == nullptr;
	       });
}
static_assert(table_is_whole(), "each check needs a place of its own in the run, and a reason to be skipped");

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

const char *check_name(int i)
{
	return checks[i].name;
}
