// The tests that harness_test runs in a test program of their own, to see
// what the harness does with what they leave; not run by CTest.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"

namespace {

// The pid the shell printed on a line "pid N".
pid_t printed_pid(process &p)
{
	if (!p.wait_out("pid ", 5000) || !p.wait_out("\n", 1000))
		return -1;
	return static_cast<pid_t>(atoi(p.out.c_str() + p.out.find("pid ") + 4));
}

TEST(child, leaves_a_process_outside_its_session)
{
	process shell;
	// The pid is said once the process has left the shell's session (the
	// sixth field of its stat), so that ending the session cannot take it.
	ASSERT_TRUE(shell.start("sh",
	                        {"-c",
	                         "setsid sleep 30 & p=$!; while [ \"$(cut -d' ' -f6 /proc/$p/stat)\" = $$ ]; "
	                         "do sleep 0.01; done; echo pid $p"},
	                        stdio_mode::pipes));
	const pid_t child = printed_pid(shell);
	printf("pid %d\n", static_cast<int>(child));
	fflush(stdout);
	shell.wait_exit(2000);
}

TEST(child, is_killed_while_its_program_runs)
{
	process sim;
	fifo_dir pipes;
	// A folder in TMPDIR, as a program the test runs makes one (the browser's profile).
	std::string made;
	ASSERT_EQ(run_command("mktemp -d \"$TMPDIR/ledlink-chromium.XXXXXX\"", &made), 0) << made;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes));
	printf("pid %d\n", static_cast<int>(sim.pid));
	fflush(stdout);
	sleep_ms(30000);
}

} // namespace
