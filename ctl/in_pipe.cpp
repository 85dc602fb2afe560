#include "clock.h"
#include "ledctl.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "protocol.h"
#include "vyx_io_nonblock.h"

bool apply_reply(app_data *data, unsigned char byte)
{
	switch (byte) {
	case reply_ack:
		// An 'a' is read against the last command sent when it is handled,
		// not against the command it answers.
		if (data->sent == cmd_stop_on)
			data->led_on = true;
		else if (data->sent == cmd_stop_off)
			data->led_on = false;
		break;
	case reply_bye:
	case reply_fail:
	case reply_hello:
	case reply_info:
		break;
	case event_led_off:
		data->led_on = false;
		break;
	case event_led_on:
		data->ticker += 1;
		data->led_on = true;
		break;
	default:
		return false;
	}
	if (!is_led_event(byte) && data->unanswered > 0)
		data->unanswered--;
	data->received = static_cast<char>(byte);
	return true;
}

bool warning_due(long now_ms, long *last_ms)
{
	if (*last_ms >= 0 && now_ms - *last_ms < 1000)
		return false;
	*last_ms = now_ms;
	return true;
}

void *in_pipe_thread(void *arg)
{
	static int exit_value = 0;
	auto *data = static_cast<app_data *>(arg);
	// A board on the wrong baud rate sends foreign bytes without end: each is
	// dropped, but the warning is printed at most once a second.
	long last_warning_ms = -1;

	pthread_mutex_lock(&data_mutex);
	bool end = data->quit;
	pthread_mutex_unlock(&data_mutex);

	while (!end) {
		// A board gone from its line: a try every 200 ms until it is
		// back or we end.
		pthread_mutex_lock(&data_mutex);
		const bool gone = serial_board.gone;
		pthread_mutex_unlock(&data_mutex);
		if (gone) {
			timespec pause{0, 200000000L};
			nanosleep(&pause, nullptr);
			int in = -1, out = -1;
			const bool back = reopen_line(&in, &out);
			pthread_mutex_lock(&data_mutex);
			end = data->quit;
			if (back && !end) {
				put_line_back(data, in, out);
				// T from the next window on: what was counted before is of the old line.
				data->ticker = 0;
				data->period = -1;
				pthread_cond_broadcast(&data_cond);
			} else if (back) {
				close(in);
				close(out);
			}
			pthread_mutex_unlock(&data_mutex);
			continue;
		}

		char byte = 0;
		link_line *line = &serial_board.line;
		const int got = link_getc_timeout(line, data->fd_in, 500, &byte);
		const int error = errno;
		const bool hung_up =
		        line_comes_back() && got <= 0 && kind_of(line).hung_up(line, data->fd_in, got, error);
		pthread_mutex_lock(&data_mutex);
		bool broadcast = true;
		if (hung_up) {
			drop_line(data);
		} else if (got > 0) {
			if (!apply_reply(data, static_cast<unsigned char>(byte))) {
				// "discar" is fixed on purpose: scripts and peers match the text as it is.
				if (warning_due(monotonic_us() / 1000, &last_warning_ms))
					fputs("Warn: discar some characters\n", stderr);
				broadcast = false;
			}
		} else if (got < 0) {
			fputs("Error: cannot receive data from in pipe\n", stderr);
			end = true;
		}
		if (!end)
			end = data->quit;
		if (broadcast)
			pthread_cond_broadcast(&data_cond);
		pthread_mutex_unlock(&data_mutex);
	}

	// Let go of the reply pipe at once: what the board sends from now on is
	// for the next host, and must not wait in a pipe we still hold.
	io_close(data->fd_in);
	set_quit(data);
	print_thread_exit("in_pipe");
	return &exit_value;
}
