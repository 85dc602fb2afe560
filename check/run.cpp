// The run of the checks' table, row by row: what each check needs before it
// runs, and what the link and the board did while it ran.
#include <algorithm>
#include <iterator>
#include <cstdio>

#include "checks.h"
#include "ledcheck.h"
#include "protocol.h"
#include "uucp_lock.h"

namespace {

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

// What a signal that ended the session makes of the rows: "ended by
// signal TERM" for the one it came in, "not run: ended by signal TERM" after.
static void name_stop(check_session *session)
{
	board_link *link = session->link;
	if (link->fault[0] != '\0')
		return;
	const int sig = session_stopped();
	const char *name = signal_name(sig);
	snprintf(link->fault, sizeof link->fault, "ended by signal %s", name);
	snprintf(session->not_run, sizeof session->not_run, "not run: ended by signal %s", name);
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

// The opening, before the first check: the greeting, and what the board
// said of its own before it answered. False when the link failed in it (a
// signal, a network link that never answered): link->fault says why.
static bool open_session(check_session *session)
{
	board_link *link = session->link;
	for (const check_entry &entry : checks)
		if (!entry.needs_farewell || session->options->farewell)
			session->steps++;

	const bool greeted = greet(link, session->options);
	if (session_stopped() != 0) {
		name_stop(session);
		return false;
	}
	if (!greeted) {
		if (kind_of(&link->line).network) {
			name_link_fault(link, session->options, "the greeting");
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
	return true;
}

// Whether the check is left out before it runs: not asked for, after a fault
// of the link, or what it needs is gone. The row then says why.
static bool left_out(check_session *session, const check_entry &entry, check_row *row)
{
	const board_link *link = session->link;
	if (entry.needs_farewell && !session->options->farewell) {
		row->skipped = entry.skip_reason;
		return true;
	}
	// After a fault of the link, nothing more is the board's.
	if (link->fault[0] != '\0') {
		row->skipped = session_stopped() != 0 ? session->not_run : "not run: the link failed";
		return true;
	}
	if (entry.needs_board && link->gone) {
		row->pass = false;
		snprintf(row->measured, sizeof row->measured, "%s",
		         link->flooding ? "not measured: the board floods the line with events"
		                        : "not measured: the board has gone");
		snprintf(row->expected, sizeof row->expected, "a board that answers");
		return true;
	}
	if (entry.uses_event_times && static_cast<size_t>(link->events) > max_events) {
		row->pass = false;
		snprintf(row->measured, sizeof row->measured,
		         "not measured: the log of event times was full (more than %zu events)", max_events);
		return true;
	}
	return false;
}

// What the link was before a check ran, for what it did during it.
struct link_before {
	bool gone;
	bool log_full;
	int events;
	int missing;
};

// A fault of the link during the check: a signal, a network link that
// closed, or replies that went missing while another program has the line
// open. The row is then an error, with no verdict on the board.
static bool link_failed(check_session *session, const check_entry &entry, const link_before &before,
                        check_row *row)
{
	board_link *link = session->link;
	// A signal ended it: no verdict on the board, and the rest not run.
	if (session_stopped() != 0)
		name_stop(session);
	// A network link that closed is the link's fault: the check ends
	// in an error, not a failure, and none of what it saw counts.
	else if (link->line.closed)
		name_link_fault(link, session->options, entry.name);
	// Replies that went missing while another program has the line
	// open are that program's: it may have read them. No verdict then.
	else if (link->missing <= before.missing || !another_reader(link, session->options))
		return false;
	row->error = link->fault;
	row->pass = false;
	return true;
}

// What the board did during the check, beyond the check's own verdict: the
// log filled, bytes outside the protocol, a flood of events, or its going.
static void judge_board(check_session *session, const check_entry &entry, int i, const link_before &before,
                        check_row *row)
{
	board_link *link = session->link;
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
	if (const int events = link->events - before.events;
	    entry.needs_board && floods(events, row->seconds)) {
		char text[96];
		snprintf(text, sizeof text, "%d events in %.1f s, more than its period allows", events,
		         row->seconds);
		row->pass = false;
		if (static_cast<size_t>(before.events) < max_events)
			found(row, link->event_us[before.events] - link->opened_us);
		add_to_measured(row, text);
		link->flooding = true;
	}
	if (row->pass)
		row->finding_us = -1;
	if (!before.gone && link->gone && !link->flooding) {
		char text[128];
		snprintf(text, sizeof text, "no answer from the board after %s (check %d): it has gone",
		         entry.name, i + 1);
		fprintf(stderr, "ledcheck: %s\n", text);
		row->pass = false;
		add_to_measured(row, text);
	}
}

// Runs check i, timed, and judges what the link and the board did meanwhile.
static void run_check(check_session *session, const check_entry &entry, int i, check_row *row)
{
	board_link *link = session->link;
	const link_before before{link->gone, static_cast<size_t>(link->events) > max_events, link->events,
	                         link->missing};
	begin_check(link, i);
	progress(session, entry);
	const long start = monotonic_us();
	entry.run(session, row);
	const long end = monotonic_us();
	row->seconds = static_cast<double>(end - start) / 1e6;
	row->start_us = start - link->opened_us;
	row->end_us = end - link->opened_us;
	// The check during which the log filled fails, and says so (but for one
	// that a signal ended: that one is in error).
	if (session_stopped() == 0 && !before.log_full && static_cast<size_t>(link->events) > max_events) {
		char text[96];
		snprintf(text, sizeof text, "more than %zu events in %.1f s", max_events,
		         static_cast<double>(link->log_full_us - link->event_us[0]) / 1e6);
		row->pass = false;
		add_to_measured(row, text);
	}
	if (!link_failed(session, entry, before, row))
		judge_board(session, entry, i, before, row);
}

bool run_checks(check_session *session, check_row rows[check_count])
{
	if (!open_session(session))
		return false;
	const auto order =
	        session->options->replies_last ? &check_entry::late_order : &check_entry::run_order;
	for (int place = 0; place < check_count; place++) {
		const auto at = std::find_if(std::begin(checks), std::end(checks),
		                             [&](const check_entry &e) { return e.*order == place; });
		const int i = static_cast<int>(at - std::begin(checks));
		check_row *row = &rows[i];
		*row = {at->name, true, nullptr, nullptr, 0.0, 0, 0, -1, "", ""};
		if (!left_out(session, *at, row))
			run_check(session, *at, i, row);
	}
	return true;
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
