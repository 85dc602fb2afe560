#include "ledctl.h"

#include <cstdio>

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
	data->received = static_cast<char>(byte);
	return true;
}

void *in_pipe_thread(void *arg)
{
	static int exit_value = 0;
	auto *data = static_cast<app_data *>(arg);

	pthread_mutex_lock(&data_mutex);
	bool end = data->quit;
	pthread_mutex_unlock(&data_mutex);

	while (!end) {
		char byte = 0;
		const int got = io_getc_timeout(data->fd_in, 500, &byte);
		pthread_mutex_lock(&data_mutex);
		bool broadcast = true;
		if (got > 0) {
			if (!apply_reply(data, static_cast<unsigned char>(byte))) {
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

	pthread_mutex_lock(&data_mutex);
	data->quit = true;
	pthread_cond_broadcast(&data_cond);
	pthread_mutex_unlock(&data_mutex);
	print_thread_exit("in_pipe");
	return &exit_value;
}
