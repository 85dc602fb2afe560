// A board on a serial line goes away and comes back: it is flashed again and
// re-enumerates, a cable is pulled, an emulator is restarted on its link.
// On a terminal line ledctl then waits for it instead of ending. The two
// descriptor numbers never change while the threads run: a placeholder
// (/dev/null) is put onto both while the board is gone, which closes the dead
// line at once, and the reopened line onto both when it is back. On a FIFO
// none of this applies.
#include "ledctl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line_mode.h"
#include "startup.h"

board_line serial_board;

bool is_hang_up(int got, int error, short revents, bool node_present)
{
	if (!node_present)
		return true;
	if (got < 0)
		return error == EIO || error == ENXIO;
	return got == 0 && (revents & (POLLHUP | POLLERR)) != 0;
}

void remember_line(const char *read_path, const char *write_path, int fd_in)
{
	serial_board = {};
	serial_board.read_path = read_path;
	serial_board.write_path = write_path;
	serial_board.terminal = isatty(fd_in) != 0 && tcgetattr(fd_in, &serial_board.settings) == 0;
}

bool line_hung_up(int fd, int got, int error)
{
	pollfd p{fd, POLLIN, 0};
	short revents = 0;
	if (got == 0 && poll(&p, 1, 0) > 0)
		revents = p.revents;
	struct stat st {};
	return is_hang_up(got, error, revents, stat(serial_board.read_path, &st) == 0);
}

void drop_line(app_data *data)
{
	const int placeholder = open("/dev/null", O_RDWR);
	if (placeholder >= 0) {
		dup2(placeholder, data->fd_in);
		dup2(placeholder, data->fd_out);
		close(placeholder);
	}
	// Its settings go with it: a device held open would keep the next one off its name.
	forget_line_modes();
	serial_board.gone = true;
	serial_board.refused_by_host = false;
	fprintf(stderr, "\nBoard gone from %s: waiting for it to come back (q quits)\n",
	        serial_board.read_path);
}

// Whether an emulator's link may be opened: beside it, PATH.lock is held by
// the emulator for as long as the link is its. A link whose lock nobody holds
// is stale, and may point at a terminal that another program now owns.
static bool link_is_live(const char *path)
{
	char lock_path[4096];
	if (snprintf(lock_path, sizeof lock_path, "%s.lock", path) >= static_cast<int>(sizeof lock_path))
		return false;
	const int lock = open(lock_path, O_RDONLY | O_NOCTTY);
	if (lock < 0)
		return errno == ENOENT; // no emulator's link: a plain device
	const bool held = flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
	close(lock);
	return held;
}

bool reopen_line(app_data *data)
{
	if (!link_is_live(serial_board.read_path) || !link_is_live(serial_board.write_path))
		return false;
	const int in = open(serial_board.read_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	if (in < 0)
		return false;
	const int out = open(serial_board.write_path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
	if (out < 0 || isatty(in) == 0) {
		close(in);
		if (out >= 0)
			close(out);
		return false;
	}
	if (lock_reader(in) != 0) {
		if (!serial_board.refused_by_host)
			fprintf(stderr,
			        "\nBoard on %s is in use: another host already reads it; still waiting\n",
			        serial_board.read_path);
		serial_board.refused_by_host = true;
		close(in);
		close(out);
		return false;
	}
	// A new device comes up with the defaults: they are what it gets back at
	// the end; meanwhile the settings of the first open again, what waits on
	// the line dropped, reads blocking as before.
	save_line_mode(in);
	tcsetattr(in, TCSANOW, &serial_board.settings);
	tcflush(in, TCIOFLUSH);
	const int flags = fcntl(in, F_GETFL);
	if (flags >= 0)
		fcntl(in, F_SETFL, flags & ~O_NONBLOCK);
	dup2(in, data->fd_in);
	dup2(out, data->fd_out);
	close(in);
	close(out);
	serial_board.gone = false;
	fprintf(stderr, "\nBoard back on %s\n", serial_board.read_path);
	return true;
}
