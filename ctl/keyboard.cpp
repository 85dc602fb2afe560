#include "ledctl.h"

#include <cstdio>

#include "protocol.h"
#include "vyx_io_nonblock.h"

bool is_command_key(int key)
{
	return is_command_byte(key);
}

void *keyboard_thread(void *arg)
{
	static int exit_value = 0;
	auto *data = static_cast<app_data *>(arg);
	bool end = false;

	while (!end) {
		const int key = getchar();
		// End of input (a file that ends, a terminal that closes) ends the
		// program as 'q' does; otherwise EOF would be read again for ever.
		if (key == 'q' || key == EOF)
			break;
		pthread_mutex_lock(&data_mutex);
		if (is_command_key(key)) {
			if (io_putc(data->fd_out, static_cast<char>(key)) == 1) {
				data->sent = static_cast<char>(key);
				data->received = '?';
			} else {
				fputs("ERROR: Cannot send command to Nucleo, exit program\n", stderr);
				end = true;
				exit_value = 1;
			}
		}
		pthread_mutex_unlock(&data_mutex);
	}

	fputs("set quit\n", stderr);
	pthread_mutex_lock(&data_mutex);
	data->quit = true;
	pthread_cond_broadcast(&data_cond);
	pthread_mutex_unlock(&data_mutex);
	print_thread_exit("keyboard");
	return &exit_value;
}
