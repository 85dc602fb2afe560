// ledctl: the host side of ledlink. Main opens the pipes, starts the four
// threads, waits for them and puts the terminal back; it does nothing else.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "ledctl.h"
#include "protocol.h"
#include "startup.h"
#include "vyx_io_nonblock.h"

namespace {

struct thread_row {
	const char *label;
	void *(*function)(void *);
	pthread_t handle;
	bool created;
};

void print_usage()
{
	printf("usage: ledctl [reply-pipe [command-pipe]]\n"
	       "\n"
	       "Drives the LED of a Nucleo board, or of ledsim, from this terminal.\n"
	       "Reads replies from reply-pipe (default %s) and writes commands\n"
	       "to command-pipe (default %s). ledsim takes the same two paths\n"
	       "the other way round: command pipe first. A serial device may be given as both.\n"
	       "\n"
	       "keys: 1 2 3 4 5  blink every 50, 100, 200, 500, 1000 ms\n"
	       "      s e        stop blinking (the LED is then shown on, off)\n"
	       "      h          greeting      b  the board's farewell\n"
	       "      q          quit\n"
	       "\n"
	       "status line: LED state, last command sent, last byte received ('?' until the\n"
	       "reply), measured period T (??? until measured) and switch-ons in this 5 s window.\n"
	       "Exit status: 0, or 100 when a pipe cannot be opened.\n",
	       default_reply_path, default_command_path);
}

} // namespace

int main(int argc, char *argv[])
{
	app_data data = app_data_initial;
	std::array<thread_row, 4> threads = {{
	        {"Keyboard", keyboard_thread, {}, false},
	        {"Output", output_thread, {}, false},
	        {"Input", in_pipe_thread, {}, false},
	        {"Alarm", alarm_thread, {}, false},
	}};

	// Closed standard streams are held open on /dev/null, so that no pipe
	// takes their numbers.
	open_standard_streams();

	// Take the paths: reply pipe first, then the command pipe.
	link_paths paths{};
	switch (parse_command_line(argc, argv, default_reply_path, default_command_path, &paths)) {
	case command_line_action::help:
		print_usage();
		return 0;
	case command_line_action::version:
		printf("ledctl %s\n", LEDLINK_VERSION);
		return 0;
	case command_line_action::run:
		break;
	}

	// A send into a pipe whose reader has gone must fail, not kill us with
	// the terminal still raw. Every thread inherits this mask.
	block_sigpipe();

	// Open the reply pipe first, so that the board may start before or after us.
	data.fd_in = io_open_read(paths.read_path);
	data.fd_out = io_open_write(paths.write_path);
	if (data.fd_in == -1) {
		fprintf(stderr, "Cannot open named pipe port %s\n", paths.read_path);
		return 100;
	}
	if (data.fd_out == -1) {
		fprintf(stderr, "Cannot open named pipe port %s\n", paths.write_path);
		return 100;
	}

	pthread_mutex_init(&data_mutex, nullptr);
	pthread_cond_init(&data_cond, nullptr);

	// Raw mode; set_terminal_mode(true) below undoes it on the way out.
	set_terminal_mode(false);

	// Start the four threads in table order; a failure does not stop the others.
	for (thread_row &row : threads) {
		row.created = pthread_create(&row.handle, nullptr, row.function, &data) == 0;
		printf("Create thread '%s' %s\n", row.label, row.created ? "OK" : "FAIL");
	}

	// Keyboard is joined first: the program ends when it ends.
	for (thread_row &row : threads) {
		printf("Call join to the thread %s\n", row.label);
		void *result = nullptr;
		const bool joined = row.created && pthread_join(row.handle, &result) == 0;
		const int value = joined && result != nullptr ? *static_cast<int *>(result) : -1;
		printf("Joining the thread %s has been %s - exit value %i\n", row.label,
		       joined ? "OK" : "FAIL", value);
	}

	// Close the pipes and give the terminal back.
	io_close(data.fd_in);
	io_close(data.fd_out);
	set_terminal_mode(true);
	return 0;
}
