#include "ledctl.h"

#include <cerrno>
#include <ctime>

static constexpr int window_ms = 5000;

int period_from_ticker(int ticker)
{
	// Each switch-on report stands for two switches, on and off.
	if (ticker > 0)
		return window_ms / (2 * ticker);
	return -1;
}

void alarm_tick(app_data *data, bool line_gone)
{
	data->period = data->cut ? -1 : period_from_ticker(data->ticker);
	data->ticker = 0;
	data->cut = line_gone;
}

// usleep() need not take 5,000,000 µs (POSIX allows EINVAL from one
// second up), so the window is slept with nanosleep().
static void sleep_window()
{
	timespec rest{window_ms / 1000, 0};
	while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
	}
}

void *alarm_thread(void *arg)
{
	static int exit_value = 0;
	auto *data = static_cast<app_data *>(arg);

	pthread_mutex_lock(&data_mutex);
	bool end = data->quit;
	pthread_mutex_unlock(&data_mutex);

	while (!end) {
		sleep_window();
		pthread_mutex_lock(&data_mutex);
		end = data->quit;
		alarm_tick(data, serial_board.gone);
		pthread_cond_broadcast(&data_cond);
		pthread_mutex_unlock(&data_mutex);
	}

	print_thread_exit("alarm");
	return &exit_value;
}
