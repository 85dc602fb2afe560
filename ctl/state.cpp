#include "ledctl.h"

pthread_mutex_t data_mutex;
pthread_cond_t data_cond;

void set_quit(app_data *data)
{
	pthread_mutex_lock(&data_mutex);
	data->quit = true;
	pthread_cond_broadcast(&data_cond);
	pthread_mutex_unlock(&data_mutex);
}
