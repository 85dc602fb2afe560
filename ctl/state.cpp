#include "ledctl.h"

pthread_mutex_t data_mutex;
pthread_cond_t data_cond;
