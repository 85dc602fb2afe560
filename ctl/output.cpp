#include "ledctl.h"

#include <cstdio>

int format_status_line(const app_data *data, char *buf, size_t size)
{
	const char *state = data->led_on ? "on" : "off";
	if (data->period >= 0)
		return snprintf(buf, size, "\rLED %3s send: '%c' received: '%c', T = %4d ms, ticker = %4d",
		                state, data->sent, data->received, data->period, data->ticker);
	return snprintf(buf, size, "\rLED %3s send: '%c' received: '%c', T = %4s ms, ticker = %4d", state,
	                data->sent, data->received, "???", data->ticker);
}

void *output_thread(void *arg)
{
	static int exit_value = 0;
	auto *data = static_cast<app_data *>(arg);
	bool end = false;

	while (!end) {
		char line[status_line_size];
		pthread_mutex_lock(&data_mutex);
		end = data->quit;
		format_status_line(data, line, sizeof line);
		fputs(line, stdout);
		fflush(stdout);
		// The pass that has seen quit draws the line once more and leaves
		// without waiting: the last broadcast may already have been given.
		if (!end)
			pthread_cond_wait(&data_cond, &data_mutex);
		pthread_mutex_unlock(&data_mutex);
	}

	print_thread_exit("output");
	return &exit_value;
}
