// A board goes away and comes back: it is flashed again and re-enumerates, a
// cable is pulled, an emulator is restarted on its link, a network serial
// server is restarted. On such a line ledctl then waits for it instead of
// ending. The two descriptor numbers never change while the threads run: a
// placeholder (/dev/null) is put onto both while the board is gone, which
// closes the dead line at once, and the reopened line onto both when it is
// back. On a FIFO none of this applies.
#include "ledctl.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "line_mode.h"
#include "startup.h"

board_line serial_board;

bool line_comes_back()
{
	return kind_of(&serial_board.line).comes_back;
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
	data->cut = true;
	fprintf(stderr, "\nBoard gone from %s: waiting for it to come back (q quits)\n",
	        serial_board.line.read_path);
}

bool reopen_line(int *in, int *out)
{
	link_line *line = &serial_board.line;
	link_ends ends{};
	const link_failure failure = kind_of(line).reopen(line, &ends);
	if (failure == link_failure::busy) {
		if (!serial_board.refused_by_host)
			fprintf(stderr, "\nBoard on %s is in use: %s; still waiting\n", line->read_path,
			        kind_of(line).taken_by);
		serial_board.refused_by_host = true;
		return false;
	}
	if (failure != link_failure::none)
		return false;
	*in = ends.fd_in;
	*out = ends.fd_out;
	return true;
}

void put_line_back(app_data *data, int in, int out)
{
	dup2(in, data->fd_in);
	dup2(out, data->fd_out);
	close(in);
	close(out);
	// The Keyboard thread's write under the lock must never wait.
	set_nonblocking(data->fd_out);
	serial_board.gone = false;
	fprintf(stderr, "\nBoard back on %s\n", serial_board.line.read_path);
}
