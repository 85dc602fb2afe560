// Start-up guards shared by the programs: the standard streams, SIGPIPE, and
// what each program does to a line right after opening it.
#ifndef LEDLINK_STARTUP_H
#define LEDLINK_STARTUP_H

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// a pipe opened later never takes its number: a reply pipe on 0 would be read
// as the keyboard, a reply pipe on 1 would carry the spinner. A descriptor
// that cannot be opened is left closed.
void open_standard_streams();

// Blocks SIGPIPE in the calling thread and every thread it creates later, so
// that a write into a pipe whose reader has gone returns -1 (EPIPE) instead of
// ending the process. The disposition of SIGPIPE is not changed.
void block_sigpipe();

// Takes a non-blocking exclusive flock on fd, the descriptor a program reads,
// when it is a line (a FIFO or a terminal), so that a second reader of the
// same line is refused as a second terminal program on a serial port is.
// Returns 0 when locked, when fd is no line (a file, /dev/null: nodes that
// every process may lock) or when the platform cannot lock this kind of
// file; -1 when another process holds the lock.
int lock_reader(int fd);

// Discards what waits in the input of the line a host reads: a serial line
// and a FIFO both keep what a board wrote for an earlier host. A terminal's
// input is flushed; anything else is read with time-out 0 until nothing
// comes, at most 64 KiB. Called right after the read open, before the write
// open lets the board answer us.
void discard_waiting_input(int fd);

// Sets O_NONBLOCK on fd. Returns 0, or -1 with errno from fcntl().
int set_nonblocking(int fd);

#endif
