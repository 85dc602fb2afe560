// ledsim: stands in for the Nucleo board. Answers every command byte with
// one reply and, while blinking, reports each LED switch.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "ledsim.h"
#include "protocol.h"
#include "startup.h"
#include "vyx_io_nonblock.h"

static void print_usage()
{
	printf("usage: ledsim [command-pipe [reply-pipe]]\n"
	       "\n"
	       "Simulates the Nucleo board that ledctl drives. Reads commands from\n"
	       "command-pipe (default %s) and writes replies and LED events to\n"
	       "reply-pipe (default %s). ledctl takes the same two paths the other\n"
	       "way round: reply pipe first. Both pipes must exist (mkfifo).\n"
	       "\n"
	       "replies: 'a' to 1-5, s, e; 'h' to h; 'b' to b, after which it ends; 'f' to\n"
	       "any other byte. While blinking it sends 'o' and 'x' alternately, one per\n"
	       "period (1: 50 ms ... 5: 1000 ms), and turns a spinner on standard output.\n"
	       "Exit status: 0 after b, or 100 when a pipe cannot be opened.\n",
	       default_command_path, default_reply_path);
}

int main(int argc, char *argv[])
{
	sim_data sim = sim_data_initial;
	int elapsed = 0;

	// Closed standard streams are held open on /dev/null, so that no pipe
	// takes their numbers.
	open_standard_streams();

	// Take the paths: command pipe first, then the reply pipe.
	link_paths paths{};
	switch (parse_command_line(argc, argv, default_command_path, default_reply_path, &paths)) {
	case command_line_action::help:
		print_usage();
		return 0;
	case command_line_action::version:
		printf("ledsim %s\n", LEDLINK_VERSION);
		return 0;
	case command_line_action::run:
		break;
	}

	// A reply or event written while no host reads must fail quietly, so
	// that the board runs on and serves the next host that connects.
	block_sigpipe();

	// Open the command pipe first, so that the host may start before or after us.
	sim.fd_in = io_open_read(paths.read_path);
	sim.fd_out = io_open_write(paths.write_path);
	if (sim.fd_in == -1) {
		fprintf(stderr, "Cannot open named pipe port %s\n", paths.read_path);
		return 100;
	}
	if (sim.fd_out == -1) {
		fprintf(stderr, "Cannot open named pipe port %s\n", paths.write_path);
		return 100;
	}

#ifdef __linux__
	// Ask for the least timer slack, so that each 10 ms sleep overshoots as
	// little as the kernel allows; the cycle count is the only clock.
	if constexpr (LEDSIM_TIMERSLACK)
		prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif

	while (!sim.quit) {
		// Command: at most one byte, answered at once.
		char byte = 0;
		if (io_getc_timeout(sim.fd_in, 0, &byte) == 1) {
			const char *message = sim_command(&sim, static_cast<unsigned char>(byte));
			if (message != nullptr)
				fputs(message, stdout);
			io_putc(sim.fd_out, sim.reply);
		}

		// Tick: the sleep paces the loop and counts the blink period.
		usleep(cycle_ms * 1000);
		const char event = blink_tick(&sim, &elapsed);
		if (event != 0) {
			spinner_step();
			io_putc(sim.fd_out, event);
		}
	}

	fputs("quit\n", stderr);
	io_close(sim.fd_in);
	io_close(sim.fd_out);
	return 0;
}
