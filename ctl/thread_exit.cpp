#include "ledctl.h"
#include "thread_id.h"

void print_thread_exit(const char *name)
{
	char line[96];
	format_thread_exit(line, sizeof line, name, pthread_self());
	fputs(line, stderr);
}
