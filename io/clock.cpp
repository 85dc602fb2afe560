#include "clock.h"

#include <ctime>

long monotonic_us()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000L + t.tv_nsec / 1000L;
}

// A relative sleep of what is left, again after each interruption: macOS has
// no clock_nanosleep to sleep to an absolute time.
void sleep_until_us(long deadline_us)
{
	for (;;) {
		const long rest_us = deadline_us - monotonic_us();
		if (rest_us <= 0)
			return;
		timespec rest{rest_us / 1000000L, (rest_us % 1000000L) * 1000L};
		if (nanosleep(&rest, nullptr) == 0)
			return;
	}
}
