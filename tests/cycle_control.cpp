// The control beside ledsim in a timing test: ledsim's 10 ms cycle, a poll
// with a 10 ms time-out and the same timer slack, with nothing else in it.
// Started as ledsim is (a session of its own), it runs until its standard
// input ends, then prints "cycles N mean_us M": how long its cycles took on
// this machine, under the load that ledsim had too.
#include <cstdio>

#include <poll.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include "clock.h"

int main()
{
#ifdef __linux__
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
	const long start_us = monotonic_us();
	long cycles = 0;
	for (;;) {
		pollfd in{STDIN_FILENO, POLLIN, 0};
		if (poll(&in, 1, 10) != 0)
			break; // the end of input, or an error
		cycles++;
	}
	const long took_us = monotonic_us() - start_us;
	printf("cycles %ld mean_us %ld\n", cycles, cycles > 0 ? took_us / cycles : 0);
	return 0;
}
