// The tests' processes: private folders of FIFOs, the real programs started
// with posix_spawn on a pseudo-terminal or on plain pipes and ended by their
// pid, and commands run through the shell for their output.
#ifndef LEDLINK_PROCESSES_H
#define LEDLINK_PROCESSES_H

#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <sys/types.h>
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

// One started program, the leader of a session of its own. kill_now and the
// destructor end the whole session: the program and all it started.
struct process {
	pid_t pid = -1;
	int in_fd = -1;                     // what the test writes: the pty master or a pipe
	int out_fd = -1;                    // standard output: the pty master or a pipe
	int err_fd = -1;                    // standard error
	int master_fd = -1;                 // the pty master, or -1
	std::string out, err;               // what came so far; a test may clear them
	std::string transcript;             // all of standard output, never cleared
	int status = -1;                    // exit code, 128 + signal, or -1 while it runs
	bool reaped = false;                // waited for: the pid is no longer ours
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
	// Ends the program and every process of its session, and reaps it.
	void kill_now();
	void close_input();
	// User plus system CPU time so far, in clock ticks.
	long cpu_ticks() const;
	// The pty's settings now (the program's standard input).
	termios settings() const;
};

// Starts the launcher's board mode on a pseudo-terminal, as a user runs it
// outside tmux: tools/ledlink board LINK OPTIONS --bin with this build's
// programs. True once ledctl's first screen shows within ms.
bool start_board_mode(process *ctl, const std::string &link, const std::vector<std::string> &options, int ms);

// Opens a pseudo-terminal pair with the POSIX calls (posix_openpt, grantpt,
// unlockpt, ptsname): the master and the slave, the slave's path in *name,
// and the window size when size is given. false when none can be had.
bool open_pty(int *master, int *slave, std::string *name, const winsize *size);

// Runs command with sh, its standard error joined to its standard output:
// returns the status as pclose gives it (-1 when it could not be run) and
// what it printed in *output.
int run_command(const std::string &command, std::string *output);

// The name of the environment variable that marks every process a test
// program started, directly or not (a shell's children, a daemon).
inline constexpr const char *run_mark_name = "LEDLINK_TEST_RUN";

// Puts a mark of this run into the environment, which everything started
// afterwards inherits, and starts a reaper that, once this process has ended
// in whatever way, ends every process that carries the mark and removes the
// run's folder: the private folders of fifo_dir are made there, and TMPDIR
// is set to it. Called at the start of main, before any thread.
void mark_this_run();

// The live processes but the caller whose environment holds entry
// ("NAME=value"): what a test started, wherever it was reparented to.
std::vector<pid_t> processes_carrying(const std::string &entry);

// Ends, by pid, every process but the caller that carries this run's mark,
// once grace_ms have passed or none is left; returns each one's pid and
// command line.
std::vector<std::string> end_marked_processes(int grace_ms);

// The system's lock folder (/var/lock), where minicom, ser2net and ledlink
// keep their UUCP locks, made private to this test program: called at the
// start of main, before any thread, it enters a mount namespace of its own
// and mounts an empty tmpfs over /var/lock there, so that nothing the tests
// start locks a line in the machine's folder. Returns "" when done, else why
// it could not be (no privilege for a namespace), said again by
// private_lock_folder.
std::string make_lock_folder_private();

// A fresh, empty lock folder for one test, mounted over the program's
// private one and taken off again at the end; read_only: one that nothing
// can write, even as root. missing is "" when it is in place, else why not:
// the test then skips with it.
struct private_lock_folder {
	std::string missing;
	explicit private_lock_folder(bool read_only = false);
	~private_lock_folder();
	private_lock_folder(const private_lock_folder &) = delete;
	private_lock_folder &operator=(const private_lock_folder &) = delete;
	// "/var/lock/NAME".
	static std::string file(const std::string &name);
};

long now_ms();
void sleep_ms(int ms);

#endif
