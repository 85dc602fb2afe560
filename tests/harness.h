// Test harness: private FIFOs, the real programs started with posix_spawn on
// a pseudo-terminal or on plain pipes, and byte-level peers for either end.
#ifndef LEDLINK_HARNESS_H
#define LEDLINK_HARNESS_H

#include <atomic>
#include <string>
#include <vector>

#include <sys/types.h>
#include <sys/ioctl.h>
#include <termios.h>

// Exit code that CTest reads as "skipped" (no pseudo-terminal to be had).
inline constexpr int skip_return_code = 77;

// A private temporary folder with the two FIFOs, removed with everything in it.
struct fifo_dir {
	std::string dir;
	std::string command; // host writes, board reads
	std::string reply;   // board writes, host reads
	fifo_dir();
	~fifo_dir();
	fifo_dir(const fifo_dir &) = delete;
	fifo_dir &operator=(const fifo_dir &) = delete;
	std::string path(const char *name) const
	{
		return dir + "/" + name;
	}
};

enum class stdio_mode {
	pty,       // standard input and output on a pty (80x24), standard error on a pipe
	pipes,     // each of the three on a pipe of its own
	null_in,   // standard input from /dev/null, output and error on pipes
	closed_in, // standard input closed, output and error on pipes
	closed_io, // standard input and output closed, error on a pipe
};

// One started program. The destructor ends it by its pid if it still runs.
struct process {
	pid_t pid = -1;
	int in_fd = -1;                     // what the test writes: the pty master or a pipe
	int out_fd = -1;                    // standard output: the pty master or a pipe
	int err_fd = -1;                    // standard error
	int master_fd = -1;                 // the pty master, or -1
	std::string out, err;               // what came so far; a test may clear them
	std::string transcript;             // all of standard output, never cleared
	int status = -1;                    // exit code, 128 + signal, or -1 while it runs
	termios initial{};                  // the pty's settings before the program started
	std::vector<std::string> env_set;   // "NAME=value" added to the environment
	std::vector<std::string> env_unset; // names taken out of it

	process() = default;
	process(const process &) = delete;
	process &operator=(const process &) = delete;
	~process();

	bool start(const std::string &program, const std::vector<std::string> &args, stdio_mode mode);
	void type(const std::string &keys);
	// Reads what the program printed for up to ms milliseconds.
	void pump(int ms);
	// Waits until needle shows in out (or err), up to ms; true when it did.
	bool wait_out(const std::string &needle, int ms);
	bool wait_err(const std::string &needle, int ms);
	// Waits up to ms for the end; returns the exit status, or -1 if it runs on.
	int wait_exit(int ms);
	bool running();
	void kill_now();
	void close_input();
	// User plus system CPU time so far, in clock ticks.
	long cpu_ticks() const;
	// The pty's settings now (the program's standard input).
	termios settings() const;
};

// Opens a pseudo-terminal pair with the POSIX calls (posix_openpt, grantpt,
// unlockpt, ptsname): the master and the slave, the slave's path in *name,
// and the window size when size is given. false when none can be had.
bool open_pty(int *master, int *slave, std::string *name, const winsize *size);

// Opens path for reading at once (writer or not); blocking afterwards.
int open_read_now(const std::string &path);
// Opens path for writing once a reader has it open, within ms; -1 otherwise.
int open_write_within(const std::string &path, int ms);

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

// Whether program is an executable in one of PATH's folders.
bool on_path(const char *program);
// The whole of a file.
std::vector<char> file_bytes(const std::string &path);
// The bytes an Arm ELF image takes in flash (its allocated sections outside
// RAM, and .data's copy) and in RAM (those at 0x20000000 and up); false when
// the file is no 32-bit Arm ELF.
bool elf_sizes(const std::string &path, unsigned *flash, unsigned *ram);
// The words of text, split at spaces: the build's lists of firmware images.
std::vector<std::string> words_of(const std::string &text);

// A memory figure of /proc/PID/status ("VmRSS", "VmHWM") in KiB, or -1.
long status_kib(const char *field, pid_t pid);

long now_ms();
void sleep_ms(int ms);
// The bytes without the LED events 'o' and 'x': the replies.
std::string without_events(const std::string &bytes);
// Counts the occurrences of needle in text.
int count_of(const std::string &text, const std::string &needle);
// What a program prints when it cannot open path: the message, then the reason.
std::string open_failure(const std::string &path, int error);
// Whether the termios records match in everything a user would notice.
bool same_termios(const termios &a, const termios &b);

#endif
