// vyx_io_nonblock: byte-at-a-time I/O on the two named pipes of ledlink.
//
// Both programs open the pipe they read first and the pipe they write
// second. The read open asks for O_NONBLOCK, so it returns at once even when
// no process has the FIFO open for writing; the write open waits until some
// process has the FIFO open for reading. Right after either open the
// descriptor is switched back to blocking mode, so later reads and writes
// behave as on any blocking pipe. That is what lets either program start
// first: the one that comes first waits in its write open for the other.
//
// The unit buffers nothing and keeps no state: every byte is one write() or
// one read(), descriptors belong to the caller, and nothing here changes a
// signal disposition (a write into a pipe without a reader raises SIGPIPE
// unless the caller has blocked it, and then returns -1 with EPIPE).
//
// A reader cannot tell a quiet peer from one that has gone: both make
// io_getc_timeout() return 0 after its time-out. A writer that opens the pipe
// again is heard on a later call.
#ifndef VYX_IO_NONBLOCK_H
#define VYX_IO_NONBLOCK_H

// Opens path with flags | O_NOCTTY | O_SYNC and switches the descriptor to
// blocking mode. Never creates the path. Returns the descriptor, or -1 with
// errno from open(). When the switch to blocking mode fails, one diagnostic
// goes to standard error and the descriptor is returned all the same.
int io_open(const char *path, int flags);

// io_open(path, O_RDONLY | O_NONBLOCK): returns at once, writer or not.
int io_open_read(const char *path);

// io_open(path, O_WRONLY): on a FIFO, waits until a reader has it open.
int io_open_write(const char *path);

// Closes fd. The result of close() is not reported.
void io_close(int fd);

// Writes the single byte c. Returns 1 when written, -1 on failure (errno set),
// for instance EBADF on a closed descriptor or EPIPE without a reader.
int io_putc(int fd, char c);

// Reads one byte, waiting while fd is blocking and empty. Returns the byte
// as 0 to 255, or -1 at end of file or on a failed read.
int io_getc(int fd);

// Waits up to timeout_ms (0: only looks; below 0: no limit) for a byte and
// reads at most one into *c. Returns 1 with *c set; 0 with *c unchanged when
// nothing came: the time-out passed, poll() failed, or the writer has gone
// (hang-up or end of file; with a positive time-out the call then waits the
// time-out out before it returns, so a polling caller never spins); -1 with
// errno set only when read() failed after poll() reported input.
int io_getc_timeout(int fd, int timeout_ms, char *c);

#endif
