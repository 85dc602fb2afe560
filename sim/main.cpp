// ledsim: stands in for the Nucleo board. Answers every command byte with
// one reply and, while blinking, reports each LED switch.
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "ledsim.h"
#include "clock.h"
#include "command_line.h"
#include "link.h"
#include "protocol.h"
#include "startup.h"
#include "vyx_io_nonblock.h"

// The host has gone: closing our end, the last one, drops what the reply
// pipe held for it, and the commands it left are dropped too, so that the
// next host reads nothing meant for this one.
static void let_go_of_host(sim_data *sim)
{
	io_close(sim->fd_out);
	sim->fd_out = -1;
	char byte = 0;
	for (int n = 0; n < 65536 && io_getc_timeout(sim->fd_in, 0, &byte) == 1; n++) {
	}
}

// Sleeps one cycle. On a FIFO the sleep is a poll of the reply end that asks
// for nothing, so that only its reader's going (POLLERR on Linux, POLLHUP on
// the BSDs) wakes it early; the host is then let go of at once, before a new
// one can open the pipe, and the rest of the cycle is slept out.
static void sleep_cycle(sim_data *sim, bool watch)
{
	if (!watch || sim->fd_out < 0) {
		usleep(cycle_ms * 1000);
		return;
	}
	const long start_us = monotonic_us();
	pollfd reply{sim->fd_out, 0, 0};
	if (poll(&reply, 1, cycle_ms) <= 0 || (reply.revents & (POLLERR | POLLHUP)) == 0)
		return;
	let_go_of_host(sim);
	sleep_until_us(start_us + cycle_ms * 1000L);
}

static void print_usage()
{
	printf("usage: ledsim [command-pipe [reply-pipe]]\n"
	       "\n"
	       "Simulates the Nucleo board that ledctl drives. Reads commands from\n"
	       "command-pipe (default %s) and writes replies and LED events to\n"
	       "reply-pipe (default %s). ledctl takes the same two paths the other\n"
	       "way round: reply pipe first. Both pipes must exist (mkfifo).\n"
	       "\n"
	       "replies: 'a' to %c-%c, s, e; 'h' to h; 'b' to b, after which it ends; 'f' to\n"
	       "any other byte. While blinking it sends 'o' and 'x' alternately, one per\n"
	       "period (%c: %d ms ... %c: %d ms), and turns a spinner on standard output.\n"
	       "Exit status: 0 after b, or 100 when a pipe cannot be opened.\n",
	       default_command_path, default_reply_path, cmd_blink_first, cmd_blink_last, cmd_blink_first,
	       blink_periods[0], cmd_blink_last, blink_periods[blink_period_count - 1]);
}

// The loop of 10 ms cycles, until 'b'.
static void serve(sim_data *sim, const char *reply_path)
{
	int elapsed = 0;
	struct stat reply_stat {};
	const bool reply_is_fifo = fstat(sim->fd_out, &reply_stat) == 0 && S_ISFIFO(reply_stat.st_mode);
	while (!sim->quit) {
		// A host that left has been let go of; the next one is served as
		// soon as it has the reply pipe open.
		if (sim->fd_out < 0)
			sim->fd_out = io_open(reply_path, O_WRONLY | O_NONBLOCK);

		// Command: at most one byte, answered at once.
		char byte = 0;
		if (io_getc_timeout(sim->fd_in, 0, &byte) == 1) {
			const char *message = sim_command(sim, static_cast<unsigned char>(byte));
			if (message != nullptr)
				fputs(message, stdout);
			io_putc(sim->fd_out, sim->reply);
		}

		// Tick: the sleep paces the loop and counts the blink period.
		sleep_cycle(sim, reply_is_fifo);
		const char event = blink_tick(sim, &elapsed);
		if (event != 0) {
			spinner_step();
			io_putc(sim->fd_out, event);
		}
	}
}

int main(int argc, char *argv[])
{
	sim_data sim = sim_data_initial;

	// Closed standard streams are held open on /dev/null, so that no pipe
	// takes their numbers.
	open_standard_streams();

	// Take the paths: command pipe first, then the reply pipe.
	link_paths paths{};
	switch (parse_command_line(argc, argv, default_command_path, default_reply_path, false, &paths)) {
	case command_line_action::help:
		print_usage();
		return 0;
	case command_line_action::version:
		printf("ledsim %s\n", LEDLINK_VERSION);
		return 0;
	case command_line_action::run:
	case command_line_action::usage_error: // not without --speed
		break;
	}

	// A console that is a file (the demo's log) is written a line at a
	// time, so that it reads in order and can be followed live.
	if (!isatty(STDOUT_FILENO))
		setvbuf(stdout, nullptr, _IOLBF, 0);

	// Both pipes as a board, the command pipe first, so that the host may
	// start before or after us. SIGPIPE is blocked: a reply or event written
	// while no host reads fails quietly, so that the board serves the next host.
	static link_line line;
	choose_link(paths.read_path, paths.write_path, false, &line);
	const link_request request{&line, link_role::board, -1, nullptr};
	if (open_link_or_report(&request, &sim.fd_in, &sim.fd_out) != link_failure::none) {
		report_paths_taken_for_options("ledsim", command_line_options, &paths);
		return 100;
	}

#ifdef __linux__
	// Ask for the least timer slack, so that each 10 ms sleep overshoots as
	// little as the kernel allows; the cycle count is the only clock.
	if constexpr (LEDSIM_TIMERSLACK)
		prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif

	serve(&sim, paths.write_path);

	fputs("quit\n", stderr);
	io_close(sim.fd_in);
	if (sim.fd_out >= 0)
		io_close(sim.fd_out);
	return 0;
}
