// The scripted peers the tests put on the other end of a line: a board or a
// host on a FIFO pair, a relay that records both directions, a null-modem
// cable of two pseudo-terminals, and a host on a serial line.
#ifndef LEDLINK_PEERS_H
#define LEDLINK_PEERS_H

#include <atomic>
#include <string>
#include <vector>

#include "processes.h"

// Opens path for reading at once (writer or not); blocking afterwards.
int open_read_now(const std::string &path);
// Opens path for writing once a reader has it open, within ms; -1 otherwise.
int open_write_within(const std::string &path, int ms);

// Everything fd gives for ms milliseconds; a read that gives nothing (a
// writer that has gone, a line that hung up) pauses 5 ms instead of spinning.
std::string read_fd_for(int fd, int ms);

// ledsim counts its own 10 ms cycles, so that its periods run slow on a
// loaded machine by design; where a test passes ledsim for what else it
// shows, it gives ledcheck this much slack (the README says so too).
std::vector<std::string> with_ledsim_slack(std::vector<std::string> args);

// A peer on one end of a FIFO pair: reads `in_fd`, writes `out_fd`.
struct peer {
	int in_fd = -1;
	int out_fd = -1;
	std::string got; // every byte read so far
	~peer();
	// Board side: reads the command pipe, writes the reply pipe.
	bool connect_board(const fifo_dir &pipes, int ms);
	// Host side: reads the reply pipe, writes the command pipe.
	bool connect_host(const fifo_dir &pipes, int ms);
	void send(const std::string &bytes);
	// Writes bytes a page at a time as the pipe makes room; false when a
	// write failed or *stop was set (checked every 50 ms) before the end.
	bool send_all(const std::string &bytes, const std::atomic<bool> *stop = nullptr);
	// Reads for ms milliseconds; returns what came in that time.
	std::string read_for(int ms);
	// Reads until got holds at least n bytes or ms have passed.
	bool read_until(size_t n, int ms);
	void close_in();
	void close_out();
};

// A relay between ledctl's FIFO pair and ledsim's, copying and recording
// every byte both ways, as a logic analyser on the line would.
struct relay {
	fifo_dir host_side;  // the pipes ledctl is given
	fifo_dir board_side; // the pipes ledsim is given
	relay();
	~relay();
	relay(const relay &) = delete;
	relay &operator=(const relay &) = delete;
	// Connects to both programs, which must have been started; then copies.
	bool connect(int ms);
	std::string commands() const; // every byte ledctl sent
	std::string replies() const;  // every byte ledsim sent
	struct state;
	state *s;
};

// Two pseudo-terminals joined by a relay, like a null-modem cable: what is
// written to one slave is read from the other. The slaves are left in the
// mode a new pty has; a test sets them raw as a serial line would be.
struct null_modem {
	int master[2] = {-1, -1};
	int slave[2] = {-1, -1};
	std::string name[2];
	null_modem() = default;
	null_modem(const null_modem &) = delete;
	null_modem &operator=(const null_modem &) = delete;
	~null_modem();
	bool open_line();
	void set_raw(int end);
	struct state;
	state *s = nullptr;
};

// A host on a serial line (a board's, or the emulator's pseudo-terminal):
// raw bytes, as ledcheck or ledctl would see them.
struct serial_line {
	int fd = -1;
	std::string got; // every byte read since the last clear
	serial_line() = default;
	serial_line(const serial_line &) = delete;
	serial_line &operator=(const serial_line &) = delete;
	~serial_line();
	// Opens path raw, discarding what waits in its input.
	bool open_line(const std::string &path);
	void send(char c);
	// Reads for ms; returns what came in that time.
	std::string read_for(int ms);
	// The next byte that is not an LED event, within ms; 0 for none.
	char reply_within(int ms);
	// 'h' until 'h' comes back: the first bytes after a start or a reopen
	// are up to a second late, or lost; the late answers are let pass.
	bool greet();
};

#endif
