// main() of every test program. Those built with LEDLINK_NEEDS_PTY are
// skipped, not failed, where no pseudo-terminal can be had. Every process a
// test starts carries this run's mark: a test that leaves one running fails,
// and a test program ended from outside (CTest's time-out) leaves none.
#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"

namespace {

// Placed before the result printer, so that the test is shown failed.
struct leftover_check : testing::EmptyTestEventListener {
	void OnTestEnd(const testing::TestInfo &) override
	{
		// What is on its way out (a test program's reaper at work) is let go.
		const std::vector<std::string> left = end_marked_processes(500);
		std::string list;
		for (const std::string &p : left)
			list += "\n  " + p;
		if (!left.empty())
			ADD_FAILURE() << "the test left " << left.size()
			              << " process(es) running, now ended:" << list;
	}
};

} // namespace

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
	// The UUCP locks of the lines the tests open go into a lock folder of
	// this program's own, never the machine's; where that cannot be had, the
	// tests of the locks skip with the reason.
	make_lock_folder_private();
	// The test writes into pipes whose reader may have gone; it wants EPIPE.
	signal(SIGPIPE, SIG_IGN);
	mark_this_run();
	testing::InitGoogleTest(&argc, argv);
	testing::TestEventListeners &listeners = testing::UnitTest::GetInstance()->listeners();
	testing::TestEventListener *printer = listeners.Release(listeners.default_result_printer());
	listeners.Append(new leftover_check);
	if (printer != nullptr)
		listeners.Append(printer);
	return RUN_ALL_TESTS();
}
