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
	link->opened_us = monotonic_us();
	// We are the host; the command path is tried again and again, so that a
	// board that never comes is reported instead of waited for.
	const link_request request{&link->line, link_role::host, options->wait_s};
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

static void log_byte(board_link *link, char c, bool sent)
{
	if (link->logged < max_wire)
		link->wire[link->logged++] = {monotonic_us() - link->opened_us, c, sent};
}

void send_byte(board_link *link, char c)
{
	if (link_putc(&link->line, link->fd_out, c) != 1)
		return;
	log_byte(link, c, true);
	link->owed++;
	if (blink_period_of(c) > 0)
		link->blink_period = blink_period_of(c);
	else if (c == cmd_stop_on || c == cmd_stop_off || c == cmd_bye)
		link->blink_period = 0;
}

void give_up_replies(board_link *link)
{
	link->owed = 0;
}

void end_opening(board_link *link)
{
	link->opening = false;
	link->owed = 0;
}

static void count_outside(board_link *link, char c)
{
	outside_bytes *o = &link->outside;
	if (o->count++ == 0)
		*o = {1, static_cast<unsigned char>(c), monotonic_us() - link->opened_us, link->blink_period};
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

byte_kind next_byte(board_link *link, int timeout_ms, char *c)
{
	if (link_getc_timeout(&link->line, link->fd_in, timeout_ms, c) != 1)
		return byte_kind::none;
	log_byte(link, *c, false);
	const bool event = *c == event_led_on || *c == event_led_off;
	if (event && (!link->bye_answered || link->events_after_bye++ == 0)) {
		log_event(link, *c);
		return byte_kind::event;
	}
	if (!event && (link->owed > 0 || link->opening)) {
		if (link->owed > 0)
			link->owed--;
		return byte_kind::reply;
	}
	count_outside(link, *c);
	return byte_kind::outside;
}

int next_reply(board_link *link, int timeout_ms, char *reply)
{
	const long deadline = monotonic_us() + timeout_ms * 1000L;
	for (long left = timeout_ms; left > 0; left = (deadline - monotonic_us()) / 1000) {
		char c = 0;
		if (next_byte(link, static_cast<int>(left), &c) == byte_kind::reply) {
			*reply = c;
			return 1;
		}
	}
	return 0;
}

void drain(board_link *link, int ms)
{
	const long deadline = monotonic_us() + ms * 1000L;
	for (long left = ms; left > 0; left = (deadline - monotonic_us()) / 1000) {
		char c = 0;
		next_byte(link, static_cast<int>(left), &c);
	}
}
