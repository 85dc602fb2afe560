#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ledcheck.h"
#include "protocol.h"
#include "startup.h"
#include "vyx_io_nonblock.h"

long now_us()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000L + t.tv_nsec / 1000L;
}

link_failure open_link(board_link *link, const check_options *options, int *error)
{
	*link = {};
	link->first_error_at = -1;
	link->opened_us = now_us();
	link->fd_in = io_open_read(options->reply_path);
	if (link->fd_in < 0) {
		*error = errno;
		return link_failure::reply_path;
	}
	// We are the host: a second host on the same board would take our replies.
	if (lock_reader(link->fd_in) != 0) {
		io_close(link->fd_in);
		return link_failure::busy;
	}
	// What the line holds was written for an earlier host.
	discard_waiting_input(link->fd_in);
	// The command path is opened without waiting, again and again, so that
	// a board that never comes is reported instead of waited for.
	const long deadline = now_us() + options->wait_s * 1000000L;
	for (;;) {
		link->fd_out = io_open(options->command_path, O_WRONLY | O_NONBLOCK);
		if (link->fd_out >= 0 || errno != ENXIO || now_us() >= deadline)
			break;
		usleep(20000);
	}
	if (link->fd_out < 0) {
		*error = errno;
		io_close(link->fd_in);
		return *error == ENXIO ? link_failure::no_board : link_failure::command_path;
	}
	return link_failure::none;
}

void close_link(board_link *link)
{
	io_close(link->fd_in);
	io_close(link->fd_out);
}

bool link_hung_up(const board_link *link)
{
	pollfd p{link->fd_in, POLLIN, 0};
	return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

static void log_byte(board_link *link, char c, bool sent)
{
	if (link->logged < max_wire)
		link->wire[link->logged++] = {now_us() - link->opened_us, c, sent};
}

void send_byte(board_link *link, char c)
{
	if (io_putc(link->fd_out, c) == 1)
		log_byte(link, c, true);
}

static void log_event(board_link *link, char event)
{
	if (link->first_event == 0)
		link->first_event = event;
	else if (event == link->last_event && link->alternation_errors++ == 0)
		link->first_error_at = link->events;
	link->last_event = event;
	if (static_cast<size_t>(link->events) < max_events)
		link->event_us[link->events] = now_us();
	else if (link->log_full_us == 0)
		link->log_full_us = now_us();
	link->events++;
}

int next_byte(board_link *link, int timeout_ms, char *c)
{
	if (io_getc_timeout(link->fd_in, timeout_ms, c) != 1)
		return 0;
	log_byte(link, *c, false);
	if (*c == event_led_on || *c == event_led_off)
		log_event(link, *c);
	return 1;
}

int next_reply(board_link *link, int timeout_ms, char *reply)
{
	const long deadline = now_us() + timeout_ms * 1000L;
	for (long left = timeout_ms; left > 0; left = (deadline - now_us()) / 1000) {
		char c = 0;
		if (next_byte(link, static_cast<int>(left), &c) == 1 && c != event_led_on &&
		    c != event_led_off) {
			*reply = c;
			return 1;
		}
	}
	return 0;
}

int drain(board_link *link, int ms)
{
	int replies = 0;
	const long deadline = now_us() + ms * 1000L;
	for (long left = ms; left > 0; left = (deadline - now_us()) / 1000) {
		char c = 0;
		if (next_byte(link, static_cast<int>(left), &c) == 1 && c != event_led_on &&
		    c != event_led_off)
			replies++;
	}
	return replies;
}
