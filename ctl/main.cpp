// ledctl: the host side of ledlink. Main opens the pipes, starts the four
// threads, waits for them and puts the terminal back; it does nothing else.
#include <array>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "ledctl.h"
#include "command_line.h"
#include "line_mode.h"
#include "link.h"
#include "open_advice.h"
#include "protocol.h"
#include "startup.h"
#include "uucp_lock.h"
#include "vyx_io_nonblock.h"
#include "wait.h"

namespace {

struct thread_row {
	const char *label;
	void *(*function)(void *);
	pthread_t handle;
	bool created;
};

// Rows of the thread table that main looks at after starting them.
constexpr size_t keyboard_row = 0;
constexpr size_t input_row = 2;

void print_usage()
{
	printf("usage: ledctl [--speed BAUD] [reply-pipe [command-pipe]]\n"
	       "\n"
	       "Drives the LED of a Nucleo board, or of ledsim, from this terminal.\n"
	       "Reads replies from reply-pipe (default %s) and writes commands\n"
	       "to command-pipe (default %s). ledsim takes the same two paths\n"
	       "the other way round: command pipe first. A serial device may be given as both,\n"
	       "or a network serial server as tcp:HOST:PORT or rfc2217://HOST:PORT.\n"
	       "--speed BAUD: the serial line's speed, or the one asked of an rfc2217://\n"
	       "server (default %ld; not for named pipes or tcp:).\n"
	       "\n",
	       default_reply_path, default_command_path, default_line_speed);
	// The blink keys and their periods, from the protocol's table.
	printf("keys:");
	for (int i = 0; i < blink_period_count; i++)
		printf(" %c", blink_command(i));
	printf("  blink every");
	for (int i = 0; i < blink_period_count; i++)
		printf("%s %d", i > 0 ? "," : "", blink_periods[i]);
	printf(" ms\n"
	       "      s e        stop blinking (the LED is then shown on, off)\n"
	       "      h          greeting      b  the board's farewell\n"
	       "      q          quit\n"
	       "\n"
	       "status line: LED state, last command sent, last byte received ('?' until the\n"
	       "reply), measured period T (??? until measured) and switch-ons in this 5 s window.\n"
	       "Exit status: 0; 1 when a command could not be sent or a thread failed; 100 when\n"
	       "a pipe cannot be opened, another host already reads the reply pipe, or another\n"
	       "program holds the serial line's UUCP lock; 2 for a usage error: a serial line or\n"
	       "a network link given as the only path, a --speed the line does not take.\n");
}

// On a serial line or a network link, with a terminal for keys: the
// terminal is raw from the start, the keys' hint is said once, before the
// first word of a wait or once the link is open, and a long wait for a
// network link is said and ended by q. On named pipes the wait stays
// silent, as the protocol's start-up is.
bool keys_at_start = false;

void print_keys_hint()
{
	static bool hinted = false;
	if (hinted || !keys_at_start)
		return;
	hinted = true;
	fprintf(stderr, "ledctl: keys %c-%c blink, %c %c stop, %c hello, %c farewell, q quit\n",
	        cmd_blink_first, cmd_blink_last, cmd_stop_on, cmd_stop_off, cmd_hello, cmd_bye);
}

void say_wait(void * /*context*/, const link_line *line)
{
	print_keys_hint();
	char text[320];
	fprintf(stderr, "ledctl: %s... (%s)\n", describe_wait(line, false, text, sizeof text),
	        keys_at_start ? "q quits" : "Ctrl-C ends it");
}

// Waits up to ms for a key that ends the wait; other keys are dropped, as
// keys are while the board is gone.
bool key_ends_wait(void * /*context*/, int ms)
{
	if (!keys_at_start) {
		usleep(static_cast<useconds_t>(ms) * 1000);
		return false;
	}
	pollfd p{STDIN_FILENO, POLLIN, 0};
	if (wait_for(&p, 1, ms) <= 0)
		return false;
	unsigned char key = 0;
	const ssize_t got = read(STDIN_FILENO, &key, 1);
	return got == 0 || (got == 1 && ends_wait(key));
}

constexpr link_watch watch{nullptr, say_wait, key_ends_wait};

// Opens the link as a host: the reply pipe first, so that the board may
// start before or after us, and a reply pipe that cannot be opened is
// reported before any wait. Returns false after the message, with what
// failed in *failure.
bool open_pipes(app_data *data, link_failure *failure)
{
	*failure = link_failure::read_path;
	const link_line &line = serial_board.line;
	char reason[512];
	if (refuse_gone_emulator_link(line.read_path, reason, sizeof reason) ||
	    (strcmp(line.write_path, line.read_path) != 0 &&
	     refuse_gone_emulator_link(line.write_path, reason, sizeof reason)))
		return false;
	const link_request request{&serial_board.line, link_role::host, -1, &watch};
	*failure = open_link_or_report(&request, &data->fd_in, &data->fd_out);
	if (*failure != link_failure::none)
		return false;
	// The Keyboard thread waits for room outside the lock; its write under
	// the lock must then never wait.
	set_nonblocking(data->fd_out);
	return true;
}

// Starts the threads in table order; a failure does not stop the others.
// Returns false when one could not be started.
bool start_threads(std::array<thread_row, 4> *threads, app_data *data)
{
	bool started = true;
	for (thread_row &row : *threads) {
		row.created = pthread_create(&row.handle, nullptr, row.function, data) == 0;
		// The start-up and join lines are fixed on purpose: scripts match them.
		printf("Create thread '%s' %s\n", row.label, row.created ? "OK" : "FAIL");
		started = started && row.created;
	}
	// Without the Keyboard thread nothing would ever set quit.
	if (!(*threads)[keyboard_row].created)
		set_quit(data);
	return started;
}

// Joins the threads in table order, Keyboard first: the program ends when it
// ends. Returns false when one failed or could not be joined.
bool join_threads(std::array<thread_row, 4> *threads)
{
	bool joined_all = true;
	for (thread_row &row : *threads) {
		printf("Call join to the thread %s\n", row.label);
		void *result = nullptr;
		const bool joined = row.created && pthread_join(row.handle, &result) == 0;
		const int value = joined && result != nullptr ? *static_cast<int *>(result) : -1;
		printf("Joining the thread %s has been %s - exit value %i\n", row.label,
		       joined ? "OK" : "FAIL", value);
		joined_all = joined_all && joined && value == 0;
		// Nothing reads keys from here on: the terminal is given back now,
		// dropping what was typed to us, so that keys typed during the rest
		// of the shutdown are echoed and go to the shell as type-ahead.
		if (&row == &(*threads)[keyboard_row]) {
			fflush(stdout);
			give_terminal_back();
		}
	}
	return joined_all;
}

} // namespace

// Takes the paths, reply pipe first, then the command pipe, and the kind of
// line they name. Returns -1 to go on, or the status to end with after help,
// the version or the usage error said.
static int take_paths(int argc, char *argv[], link_paths *paths)
{
	switch (parse_command_line(argc, argv, default_reply_path, default_command_path, true, paths)) {
	case command_line_action::help:
		print_usage();
		return 0;
	case command_line_action::version:
		printf("ledctl %s\n", LEDLINK_VERSION);
		return 0;
	case command_line_action::usage_error:
		fprintf(stderr, "ledctl: --speed takes a speed in baud, such as %ld or 9600\n",
		        default_line_speed);
		return 2;
	case command_line_action::run:
		break;
	}
	// What kind of line the paths name, once.
	if (const paths_error wrong =
	            choose_link(paths->read_path, paths->write_path, true, &serial_board.line);
	    wrong != paths_error::none) {
		char text[512];
		describe_paths_error(wrong, &serial_board.line, text, sizeof text);
		fprintf(stderr, "ledctl: %s\n", text);
		return 2;
	}
	// The speed: set on a terminal line, asked of an rfc2217:// server.
	if (paths->speed != 0) {
		char text[512];
		if (!speed_allowed(&serial_board.line, paths->speed, text, sizeof text)) {
			fprintf(stderr, "ledctl: %s\n", text);
			return 2;
		}
		serial_board.line.speed = paths->speed;
	}
	// A serial line as the only path would carry the board's replies while
	// the commands went into the default command pipe.
	if (paths->given == 1 && kind_of(&serial_board.line).terminal) {
		fprintf(stderr,
		        "ledctl: %s is a serial line, given as the only path: the commands would go to %s, "
		        "not to the board\n"
		        "usage: ledctl %s %s, or tools/ledlink board %s (which sets the line's speed too)\n",
		        paths->read_path, paths->write_path, paths->read_path, paths->read_path,
		        paths->read_path);
		return 2;
	}
	return -1;
}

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

	link_paths paths{};
	if (const int status = take_paths(argc, argv, &paths); status >= 0)
		return status;

	// Raw mode, given back on the way out and on a signal that ends or stops
	// us: at once on a line that may keep us waiting, so that q is heard.
	const bool terminal_line = kind_of(&serial_board.line).terminal;
	keys_at_start = kind_of(&serial_board.line).says_wait && isatty(STDIN_FILENO) == 1;
	if (keys_at_start) {
		set_terminal_mode(false);
		restore_terminal_on_signals(terminal_line);
	}

	// Both pipes, with SIGPIPE blocked in every thread to come: a send to a
	// board that has gone fails instead of killing us with the terminal raw.
	if (link_failure failure{}; !open_pipes(&data, &failure)) {
		give_terminal_back();
		if (failure == link_failure::ended)
			return 0;
		if (failure == link_failure::speed)
			return 2;
		report_paths_taken_for_options("ledctl", command_line_options_with_speed, &paths);
		return 100;
	}

	print_keys_hint();

	pthread_mutex_init(&data_mutex, nullptr);
	pthread_cond_init(&data_cond, nullptr);

	if (!keys_at_start) {
		set_terminal_mode(false);
		restore_terminal_on_signals(terminal_line);
	}

	const bool started = start_threads(&threads, &data);
	const bool joined = join_threads(&threads);
	// A board's terminal line, set raw as the link was opened, as it was.
	restore_line_modes();

	// Close the command pipe and give the terminal back; the Input thread
	// has closed the reply pipe as it ended.
	if (!threads[input_row].created)
		io_close(data.fd_in);
	io_close(data.fd_out);
	release_uucp_locks();
	set_terminal_mode(true);
	return started && joined ? 0 : 1;
}
