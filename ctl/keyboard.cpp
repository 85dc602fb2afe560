#include "ledctl.h"

#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <unistd.h>

#include "clock.h"
#include "protocol.h"
#include "vyx_io_nonblock.h"
#include "wait.h"

bool is_command_key(int key)
{
	return is_command_byte(key);
}

bool ends_wait(int key)
{
	return key == 'q' || key == 0x03;
}

// How long the replies to the last commands are waited for without one.
static constexpr long drain_quiet_ms = 1000;

bool input_drained(int unanswered, long quiet_ms)
{
	return unanswered <= 0 || quiet_ms >= drain_quiet_ms;
}

// After the end of input: waits, outside the lock, until every command sent
// has had its reply or none has come for a second, so that a board that
// drops what a departed host left still carries out the last commands.
static void wait_for_replies(app_data *data)
{
	int last = -1;
	long since_ms = monotonic_us() / 1000;
	for (;;) {
		pthread_mutex_lock(&data_mutex);
		const int unanswered = data->unanswered;
		const bool quit = data->quit;
		pthread_mutex_unlock(&data_mutex);
		const long now_ms = monotonic_us() / 1000;
		if (unanswered != last) {
			last = unanswered;
			since_ms = now_ms;
		}
		if (quit || input_drained(unanswered, now_ms - since_ms))
			return;
		usleep(10000);
	}
}

// Command keys that wait for room in the command pipe, oldest first. The
// thread stops reading keys while it is full, so a push always finds room.
struct key_queue {
	char keys[64];
	unsigned head;
	unsigned count;
};

static void push_key(key_queue *queue, char key)
{
	queue->keys[(queue->head + queue->count) % sizeof queue->keys] = key;
	queue->count++;
}

static void pop_key(key_queue *queue)
{
	queue->head = static_cast<unsigned>((queue->head + 1) % sizeof queue->keys);
	queue->count--;
}

enum class send_result { sent, no_room, dropped, failed };

// The one write under the lock. The descriptor is non-blocking, so a pipe
// that another writer filled since the poll sends us back to waiting.
static send_result send_key(app_data *data, char key)
{
	pthread_mutex_lock(&data_mutex);
	send_result result = send_result::sent;
	// While the board is gone from its line there is nothing to send to.
	const bool gone = serial_board.gone;
	if (!gone && link_put(&serial_board.line, data->fd_out, key, monotonic_us()) == 1) {
		data->sent = key;
		data->received = '?';
		data->unanswered++;
	} else if (!gone && (errno == EAGAIN || errno == EWOULDBLOCK)) {
		result = send_result::no_room;
	} else if (gone || (line_comes_back() && kind_of(&serial_board.line).write_hung_up(errno))) {
		result = send_result::dropped; // a line that hung up: the Input thread says so
	} else {
		// Fixed on purpose, as the other messages of the threads: scripts match them.
		fputs("ERROR: Cannot send command to Nucleo, exit program\n", stderr);
		result = send_result::failed;
	}
	pthread_mutex_unlock(&data_mutex);
	return result;
}

void *keyboard_thread(void *arg)
{
	static int exit_value = 0;
	auto *data = static_cast<app_data *>(arg);
	key_queue waiting{};
	bool end = false;
	bool input_ended = false; // the end of standard input: the waiting keys go, then we end

	while (!end) {
		if (input_ended && waiting.count == 0) {
			wait_for_replies(data);
			break;
		}
		// Keys are read while commands wait for room in the command pipe,
		// so that 'q' is heard however full the pipe is; reading stops only
		// when the queue is full. The lock is never held while waiting.
		pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {data->fd_out, POLLOUT, 0}};
		if (waiting.count == sizeof waiting.keys || input_ended)
			fds[0].fd = -1;
		if (waiting.count == 0)
			fds[1].fd = -1;
		if (wait_for(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			fds[0].revents = fds[0].fd >= 0 ? POLLIN : 0;
			fds[1].revents = fds[1].fd >= 0 ? POLLOUT : 0;
		}

		// The waiting command goes first, so that keys typed together are all
		// sent before a 'q' among them. POLLERR, POLLHUP and POLLNVAL (a
		// macOS tty) go to the write too, whose result decides.
		if (fds[1].revents != 0) {
			switch (send_key(data, waiting.keys[waiting.head])) {
			case send_result::sent:
			case send_result::dropped:
				pop_key(&waiting);
				break;
			case send_result::no_room:
				if ((fds[1].revents & POLLNVAL) != 0)
					usleep(10000); // poll cannot wait for room here
				break;
			case send_result::failed:
				end = true;
				exit_value = 1;
				break;
			}
		}

		if (!end && fds[0].revents != 0) {
			unsigned char key = 0;
			const ssize_t got = read(STDIN_FILENO, &key, 1);
			// End of input (a file that ends, a terminal that closes) ends the
			// program as 'q' does, once what it asked for is done; otherwise it
			// would be read again for ever.
			if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
				input_ended = true;
				continue;
			}
			if (key == 'q')
				break;
			if (got == 1 && is_command_key(key))
				push_key(&waiting, static_cast<char>(key));
		}
	}

	fputs("set quit\n", stderr);
	set_quit(data);
	print_thread_exit("keyboard");
	return &exit_value;
}
