// main() of every test program. Those built with LEDLINK_NEEDS_PTY are
// skipped, not failed, where no pseudo-terminal can be had.
#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"

int main(int argc, char **argv)
{
#if LEDLINK_NEEDS_PTY
	int master = -1, slave = -1;
	if (!open_pty(&master, &slave, nullptr, nullptr)) {
		fprintf(stderr, "no pseudo-terminal here: skipped\n");
		return skip_return_code;
	}
	close(master);
	close(slave);
#endif
	// The test writes into pipes whose reader may have gone; it wants EPIPE.
	signal(SIGPIPE, SIG_IGN);
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
