/*
 * Starts programs under test and plays the other end of their standard streams, named pipes,
 * pseudo-terminals and serial lines. Waits are built on deadlines from now_ms: a loop polls in
 * short slices and adds what arrives to a buffer, which tests then search or compare. A process
 * must be started before it is pumped or waited for, and its exit status is recorded once, when it
 * is reaped. The relay and the null modem share one copying loop, run on a thread of their own
 * that is stopped and joined before its descriptors are closed. The rest reads files, /proc and
 * ELF images for the figures that tests check.
 */
#include "harness.h"

#include "clock.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

long now_ms()
{
	return monotonic_us() / 1000;
}

void sleep_ms(int ms)
{
	timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
	// nanosleep writes the time still to go back into t, so a signal only interrupts the sleep and
	// the loop finishes the remainder instead of starting over.
	while (nanosleep(&t, &t) == -1 && errno == EINTR) {
	}
}

// Drops the bytes 'o' and 'x' wherever they stand and keeps the others in order: "hoxh" becomes
// "hh".
std::string without_events(const std::string &bytes)
{
	std::string replies;
	for (char c : bytes)
		if (c != 'o' && c != 'x')
			replies += c;
	return replies;
}

// Counts occurrences that do not overlap, as the search resumes behind each match: "aa" is found
// twice in "aaaa". The needle must not be empty, since the search advances by its length.
int count_of(const std::string &text, const std::string &needle)
{
	int n = 0;
	for (size_t at = text.find(needle); at != std::string::npos;
	     at = text.find(needle, at + needle.size()))
		n++;
	return n;
}

std::string open_failure(const std::string &path, int error)
{
	return "Cannot open named pipe port " + path + "\n" + strerror(error) + "\n";
}

// Compares member by member, because a memcmp of the whole structure would also take in padding
// and members that are not meant to count.
bool same_termios(const termios &a, const termios &b)
{
	return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
	       a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

fifo_dir::fifo_dir()
{
	const char *tmp = getenv("TMPDIR");
	std::string templ =
	        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ledlink-test.XXXXXX";
	// mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a NUL.
	std::vector<char> buf(templ.begin(), templ.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()) == nullptr) {
		perror("mkdtemp");
		abort();
	}
	dir = buf.data();
	command = dir + "/command";
	reply = dir + "/reply";
	if (mkfifo(command.c_str(), 0600) != 0 || mkfifo(reply.c_str(), 0600) != 0) {
		perror("mkfifo");
		abort();
	}
}

fifo_dir::~fifo_dir()
{
	const std::string cmd = "rm -rf '" + dir + "'";
	if (system(cmd.c_str()) != 0)
		fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// pump reads until read returns nothing more; on a blocking descriptor that last read would hang.
static void set_nonblock(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Keeps the tests' own pipe ends out of programs started later. A stray copy of a write end there
// would keep a reader from ever seeing end of file.
static void set_cloexec(int fd)
{
	fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Sets up the child's three streams by mode, spawns it and keeps the parent's ends. Standard error
// has a pipe of its own in every mode, so it never mixes with the output, even on a pty.
bool process::start(const std::string &program, const std::vector<std::string> &args, stdio_mode mode)
{
	int err_pipe[2];
	if (pipe(err_pipe) != 0)
		return false;
	// A value still -1 when the file actions are built means that the child starts with that
	// stream closed.
	int child_in = -1, child_out = -1;
	if (mode == stdio_mode::pty) {
		winsize size{24, 80, 0, 0};
		int slave = -1;
		if (!open_pty(&master_fd, &slave, nullptr, &size))
			return false;
		// Taken before the child runs, so that a test can compare it with settings() afterwards.
		tcgetattr(slave, &initial);
		child_in = child_out = slave;
		// One descriptor serves both directions here, which is why close_input and the destructor
		// compare with master_fd before closing.
		in_fd = out_fd = master_fd;
	} else {
		int out_pipe[2];
		if (pipe(out_pipe) != 0)
			return false;
		child_out = out_pipe[1];
		out_fd = out_pipe[0];
		if (mode == stdio_mode::closed_io) {
			// With the write end gone before the spawn, out_fd just reads end of file; child_in
			// stays -1 too, so the child has neither input nor output.
			close(out_pipe[1]);
			child_out = -1;
		}
		if (mode == stdio_mode::pipes) {
			int in_pipe[2];
			if (pipe(in_pipe) != 0)
				return false;
			child_in = in_pipe[0];
			in_fd = in_pipe[1];
		} else if (mode == stdio_mode::null_in) {
			child_in = open("/dev/null", O_RDONLY);
		}
	}
	err_fd = err_pipe[0];

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	if (child_in >= 0)
		posix_spawn_file_actions_adddup2(&actions, child_in, 0);
	else
		posix_spawn_file_actions_addclose(&actions, 0);
	if (child_out >= 0)
		posix_spawn_file_actions_adddup2(&actions, child_out, 1);
	else
		posix_spawn_file_actions_addclose(&actions, 1);
	posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	// The programs see the signal dispositions a shell would give them.
	sigset_t none, defaults;
	sigemptyset(&none);
	sigemptyset(&defaults);
	// An ignored signal stays ignored across exec, so SIGPIPE is put back to its default in case
	// the test process ignores it.
	sigaddset(&defaults, SIGPIPE);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &defaults);
	// A new session detaches the child from the tests' controlling terminal, so a Ctrl-C typed
	// there does not reach it.
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

	for (int fd : {in_fd, out_fd, err_fd})
		if (fd >= 0)
			set_cloexec(fd);
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program.c_str()));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	std::vector<char *> envp;
	for (char **e = environ; *e != nullptr; e++) {
		const std::string entry = *e;
		bool keep = true;
		// Comparing with the "=" included keeps longer names: unsetting "TERM" leaves
		// "TERMINFO=..." alone.
		for (const std::string &name : env_unset)
			keep = keep && entry.compare(0, name.size() + 1, name + "=") != 0;
		// An inherited entry gives way to one set for the test: "TERM=dumb" compares five
		// characters, "TERM=", and so drops "TERM=xterm". Entries of env_set must have the form
		// NAME=value, as the length compared comes from the position of the "=".
		for (const std::string &set : env_set)
			keep = keep && entry.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) != 0;
		if (keep)
			envp.push_back(*e);
	}
	for (const std::string &set : env_set)
		envp.push_back(const_cast<char *>(set.c_str()));
	envp.push_back(nullptr);
	// posix_spawnp returns an error number, not -1. The argv and envp pointers lead into strings
	// owned by the caller, this object and environ, which must stay unchanged until it returns.
	const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);

	// The parent gives up the child's ends; while it held a write end, the matching read end would
	// never report end of file. On a pty, child_in and child_out are the same descriptor and are
	// closed once.
	close(err_pipe[1]);
	if (child_out >= 0)
		close(child_out);
	if (child_in >= 0 && child_in != child_out)
		close(child_in);
	if (rc != 0) {
		pid = -1;
		return false;
	}
	set_nonblock(out_fd);
	set_nonblock(err_fd);
	return true;
}

process::~process()
{
	kill_now();
	for (int fd : {in_fd, out_fd, err_fd})
		if (fd >= 0 && fd != master_fd)
			close(fd);
	if (master_fd >= 0)
		close(master_fd);
}

void process::kill_now()
{
	// A status other than -1 means the child has been reaped, and its pid may by then belong to
	// another process, so it must not be signalled again.
	if (pid > 0 && status == -1) {
		kill(pid, SIGKILL);
		int st = 0;
		waitpid(pid, &st, 0);
		// Follows the shell's convention, as running() does: 128 + 9 = 137.
		status = 128 + SIGKILL;
	}
}

// Gives a child on a pipe its end of file. On a pty it does nothing, because closing the master
// would cut off the output as well.
void process::close_input()
{
	if (in_fd >= 0 && in_fd != master_fd) {
		close(in_fd);
		in_fd = -1;
	}
}

// Writes one byte at a time with 5 ms between, so 20 keys take at least 100 ms. It does not
// collect output meanwhile, and it stops quietly at the first failed write.
void process::type(const std::string &keys)
{
	for (char c : keys) {
		if (write(in_fd, &c, 1) != 1)
			return;
		sleep_ms(5);
	}
}

// Collects output and errors for ms milliseconds. The body runs at least once, so pump(0) still
// takes what is already waiting. Both streams are drained in each round, so that a child cannot
// block on one full pipe while the other is read.
void process::pump(int ms)
{
	const long end = now_ms() + ms;
	do {
		pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
		const long left = end - now_ms();
		poll(fds, 2, static_cast<int>(left > 0 ? (left < 20 ? left : 20) : 0));
		char buf[4096];
		ssize_t n = 0;
		if (out_fd >= 0)
			while ((n = read(out_fd, buf, sizeof buf)) > 0) {
				out.append(buf, static_cast<size_t>(n));
				transcript.append(buf, static_cast<size_t>(n));
			}
		if (err_fd >= 0)
			while ((n = read(err_fd, buf, sizeof buf)) > 0)
				err.append(buf, static_cast<size_t>(n));
	} while (now_ms() < end);
}

// Searches everything collected so far, including text from before the call, and looks before it
// checks the time, so text already present is found even with ms at 0.
static bool wait_text(process *p, const std::string &needle, int ms, bool in_err)
{
	const long end = now_ms() + ms;
	for (;;) {
		const std::string &text = in_err ? p->err : p->out;
		if (text.find(needle) != std::string::npos)
			return true;
		if (now_ms() >= end)
			return false;
		p->pump(10);
	}
}

bool process::wait_out(const std::string &needle, int ms)
{
	return wait_text(this, needle, ms, false);
}

bool process::wait_err(const std::string &needle, int ms)
{
	return wait_text(this, needle, ms, true);
}

// Polls without waiting and, when the child has ended, reaps it and records the status: the exit
// code, or 128 plus the signal, such as 143 for SIGTERM. Later calls answer from that record.
bool process::running()
{
	if (status != -1 || pid <= 0)
		return false;
	int st = 0;
	if (waitpid(pid, &st, WNOHANG) == pid) {
		status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		return false;
	}
	return true;
}

// Pumps while it waits, since a child blocked on a full pipe would never end. Returns -1 if the
// child is still running at the deadline; it is not killed.
int process::wait_exit(int ms)
{
	const long end = now_ms() + ms;
	while (running() && now_ms() < end)
		pump(10);
	pump(20); // what is left in the pipes
	return status;
}

long process::cpu_ticks() const
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return -1;
	char buf[1024];
	const size_t n = fread(buf, 1, sizeof buf - 1, f);
	fclose(f);
	buf[n] = '\0';
	// Fields 14 and 15 (utime, stime) follow the ")" that ends the name.
	const char *p = strrchr(buf, ')');
	if (p == nullptr)
		return -1;
	long utime = 0, stime = 0;
	// p + 2 skips the ")" and a space to field 3; the eleven suppressed conversions pass over
	// fields 3 to 13. The last ")" was searched for because the name itself may hold spaces and
	// parentheses.
	if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
		return -1;
	return utime + stime;
}

// On Linux, asking the master gives the terminal settings of the slave side, so this shows what
// the child has set. It has a meaning in pty mode only.
termios process::settings() const
{
	termios now{};
	tcgetattr(master_fd, &now);
	return now;
}

bool open_pty(int *master, int *slave, std::string *name, const winsize *size)
{
	*master = posix_openpt(O_RDWR | O_NOCTTY);
	if (*master < 0)
		return false;
	// ptsname is usable only after grantpt and unlockpt have succeeded, hence the order in the
	// condition.
	const char *path = grantpt(*master) == 0 && unlockpt(*master) == 0 ? ptsname(*master) : nullptr;
	*slave = path != nullptr ? open(path, O_RDWR | O_NOCTTY) : -1;
	if (*slave < 0) {
		close(*master);
		*master = -1;
		return false;
	}
	if (name != nullptr)
		*name = path;
	if (size != nullptr)
		ioctl(*slave, TIOCSWINSZ, size);
	return true;
}

// A plain open of a named pipe for reading blocks until a writer comes; O_NONBLOCK makes it return
// at once. The flag is then cleared so that later reads block as usual.
int open_read_now(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
	if (fd >= 0)
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	return fd;
}

int open_write_within(const std::string &path, int ms)
{
	const long end = now_ms() + ms;
	for (;;) {
		const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
		if (fd >= 0) {
			fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
			return fd;
		}
		// ENXIO means that nobody has the pipe open for reading yet, the one failure worth waiting
		// out. Other errors end the attempt at once, and one attempt is made even with ms at 0.
		if (errno != ENXIO || now_ms() >= end)
			return -1;
		sleep_ms(5);
	}
}

peer::~peer()
{
	close_in();
	close_out();
}

bool peer::connect_board(const fifo_dir &pipes, int ms)
{
	// The reply pipe first: once the host reads it, the host is waiting in
	// its command open, and cannot have ended before both ends are ours.
	out_fd = open_write_within(pipes.reply, ms);
	if (in_fd < 0)
		in_fd = open_read_now(pipes.command);
	return in_fd >= 0 && out_fd >= 0;
}

bool peer::connect_host(const fifo_dir &pipes, int ms)
{
	// With the reply pipe open for reading, a board blocked in opening it for writing can go on to
	// open the command pipe, which the next step waits for.
	if (in_fd < 0)
		in_fd = open_read_now(pipes.reply);
	out_fd = open_write_within(pipes.command, ms);
	return in_fd >= 0 && out_fd >= 0;
}

void peer::send(const std::string &bytes)
{
	for (char c : bytes)
		if (write(out_fd, &c, 1) != 1)
			return;
}

// Waits for room in slices of 50 ms, so a raised stop flag is noticed soon even when the reader
// has stalled. There is no deadline: without a flag it waits as long as the pipe stays full.
bool peer::send_all(const std::string &bytes, const std::atomic<bool> *stop)
{
	for (size_t at = 0; at < bytes.size();) {
		if (stop != nullptr && *stop)
			return false;
		pollfd room{out_fd, POLLOUT, 0};
		if (poll(&room, 1, 50) <= 0)
			continue;
		// A page at most: with room for it, a blocking write does not wait.
		const size_t chunk = std::min<size_t>(4096, bytes.size() - at);
		const ssize_t n = write(out_fd, bytes.data() + at, chunk);
		if (n <= 0)
			return false;
		at += static_cast<size_t>(n);
	}
	return true;
}

// Always takes the full time and returns only the bytes that came during this call; got keeps them
// together with the earlier ones.
std::string peer::read_for(int ms)
{
	const size_t before = got.size();
	const long end = now_ms() + ms;
	for (long left = ms; left > 0; left = end - now_ms()) {
		pollfd fd{in_fd, POLLIN, 0};
		if (poll(&fd, 1, static_cast<int>(left)) <= 0)
			continue;
		char buf[512];
		const ssize_t n = read(in_fd, buf, sizeof buf);
		if (n > 0)
			got.append(buf, static_cast<size_t>(n));
		else
			sleep_ms(5); // the writer has gone; keep to the deadline without spinning
	}
	return got.substr(before);
}

// n is the total length of got, not a number of new bytes: with 3 held and n = 5, at most 2 are
// read. The capped read leaves anything beyond n in the pipe for the next call.
bool peer::read_until(size_t n, int ms)
{
	const long end = now_ms() + ms;
	while (got.size() < n && now_ms() < end) {
		pollfd fd{in_fd, POLLIN, 0};
		if (poll(&fd, 1, 10) <= 0)
			continue;
		char buf[512];
		const ssize_t r = read(in_fd, buf, sizeof buf < n - got.size() ? sizeof buf : n - got.size());
		if (r > 0)
			got.append(buf, static_cast<size_t>(r));
		else
			sleep_ms(5);
	}
	return got.size() >= n;
}

void peer::close_in()
{
	if (in_fd >= 0)
		close(in_fd);
	// The -1 makes a second close, such as the destructor's, do nothing, and lets a later connect
	// open the pipe again.
	in_fd = -1;
}

void peer::close_out()
{
	if (out_fd >= 0)
		close(out_fd);
	out_fd = -1;
}

// Copies what comes in on from[i] to to[i], for i = 0 and 1, until stop;
// seen, if given, is told of every chunk on its way.
static void copy_both_ways(const int from[2], const int to[2], const std::atomic<bool> &stop,
                           const std::function<void(int, const char *, size_t)> &seen)
{
	while (!stop) {
		pollfd fds[2] = {{from[0], POLLIN, 0}, {from[1], POLLIN, 0}};
		// The short timeout bounds how long a quiet line can delay the notice of stop, and so the
		// join in the owners' destructors.
		if (poll(fds, 2, 20) <= 0)
			continue;
		bool idle = true;
		for (int i = 0; i < 2; i++) {
			if ((fds[i].revents & (POLLIN | POLLHUP)) == 0)
				continue;
			char buf[256];
			const ssize_t n = read(from[i], buf, sizeof buf);
			if (n <= 0)
				continue;
			idle = false;
			// Told before the bytes are passed on, so whoever has received a chunk can count on
			// its being recorded already.
			if (seen)
				seen(i, buf, static_cast<size_t>(n));
			if (write(to[i], buf, static_cast<size_t>(n)) != n)
				fprintf(stderr, "relay: a write failed\n");
		}
		if (idle)
			sleep_ms(10); // a side has gone: poll reports the hang-up at once
	}
}

struct relay::state {
	// Guards commands and replies, which the copying thread appends to while the test reads them.
	// The descriptors need no lock, being set before the thread starts and closed after it is
	// joined.
	mutable std::mutex lock;
	std::string commands, replies;
	std::atomic<bool> stop{false};
	std::thread copier;
	int from_host = -1, to_host = -1, from_board = -1, to_board = -1;
};

relay::relay() : s(new state)
{}

relay::~relay()
{
	// The order matters: the thread uses the descriptors and this state until it is joined, so
	// closing or deleting first would pull them from under it.
	s->stop = true;
	if (s->copier.joinable())
		s->copier.join();
	for (int fd : {s->from_host, s->to_host, s->from_board, s->to_board})
		if (fd >= 0)
			close(fd);
	delete s;
}

bool relay::connect(int ms)
{
	// As a board to ledctl, as a host to ledsim.
	s->to_host = open_write_within(host_side.reply, ms);
	s->from_host = open_read_now(host_side.command);
	s->from_board = open_read_now(board_side.reply);
	s->to_board = open_write_within(board_side.command, ms);
	if (s->to_host < 0 || s->from_host < 0 || s->from_board < 0 || s->to_board < 0)
		return false;
	// Index 0 carries commands from host to board and index 1 replies from board to host; the
	// callback picks the string to append to by that index.
	const int from[2] = {s->from_host, s->from_board};
	const int to[2] = {s->to_board, s->to_host};
	// The arrays are captured by value, because the thread outlives this call and its locals.
	s->copier = std::thread([st = s, from, to] {
		copy_both_ways(from, to, st->stop, [st](int side, const char *bytes, size_t n) {
			std::lock_guard<std::mutex> hold(st->lock);
			(side == 0 ? st->commands : st->replies).append(bytes, n);
		});
	});
	return true;
}

std::string relay::commands() const
{
	std::lock_guard<std::mutex> hold(s->lock);
	return s->commands;
}

std::string relay::replies() const
{
	std::lock_guard<std::mutex> hold(s->lock);
	return s->replies;
}

struct null_modem::state {
	std::atomic<bool> stop{false};
	std::thread relay;
};

// Joins two pseudo-terminals by their masters: what a program writes to slave 0 comes out of
// master 0, is copied to master 1 and is read at slave 1, and the same in reverse. The slaves stay
// open here, so the line does not hang up when a program closes its end.
bool null_modem::open_line()
{
	for (int i = 0; i < 2; i++) {
		if (!open_pty(&master[i], &slave[i], &name[i], nullptr))
			return false;
	}
	s = new state;
	const int from[2] = {master[0], master[1]};
	const int to[2] = {master[1], master[0]};
	s->relay = std::thread([st = s, from, to] { copy_both_ways(from, to, st->stop, nullptr); });
	return true;
}

// Turns off echo and line editing at one end. With echo on, bytes arriving there would be sent
// back to the other end as if they had been typed.
void null_modem::set_raw(int end)
{
	termios raw{};
	tcgetattr(slave[end], &raw);
	cfmakeraw(&raw);
	tcsetattr(slave[end], TCSANOW, &raw);
}

null_modem::~null_modem()
{
	if (s != nullptr) {
		s->stop = true;
		if (s->relay.joinable())
			s->relay.join();
		delete s;
	}
	for (int fd : {master[0], master[1], slave[0], slave[1]})
		if (fd >= 0)
			close(fd);
}

long status_kib(const char *field, pid_t pid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return -1;
	char line[256];
	long kib = -1;
	const size_t n = strlen(field);
	// The ":" must follow the name directly, so a field whose name merely begins the same does not
	// match. "VmRSS:   1234 kB" gives 1234; a missing field or process gives -1.
	while (kib < 0 && fgets(line, sizeof line, f) != nullptr)
		if (strncmp(line, field, n) == 0 && line[n] == ':')
			kib = atol(line + n + 1);
	fclose(f);
	return kib;
}

serial_line::~serial_line()
{
	if (fd >= 0)
		close(fd);
}

bool serial_line::open_line(const std::string &path)
{
	fd = open(path.c_str(), O_RDWR | O_NOCTTY);
	if (fd < 0)
		return false;
	termios t{};
	tcgetattr(fd, &t);
	cfmakeraw(&t);
	tcsetattr(fd, TCSANOW, &t);
	// Discards input that arrived before the line was set raw, so that old bytes are not taken for
	// replies.
	tcflush(fd, TCIFLUSH);
	return true;
}

void serial_line::send(char c)
{
	if (write(fd, &c, 1) != 1)
		fprintf(stderr, "serial_line: write failed\n");
}

std::string serial_line::read_for(int ms)
{
	const size_t before = got.size();
	for (long end = now_ms() + ms, left = ms; left > 0; left = end - now_ms()) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(left)) <= 0)
			continue;
		char buf[256];
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n > 0)
			got.append(buf, static_cast<size_t>(n));
	}
	return got.substr(before);
}

// Reads single bytes so that nothing behind the reply is consumed. 'o' and 'x' go into got but are
// passed over as answers; 0 means that no other byte came in time.
char serial_line::reply_within(int ms)
{
	for (long end = now_ms() + ms, left = ms; left > 0; left = end - now_ms()) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(left)) <= 0)
			continue;
		char c = 0;
		if (read(fd, &c, 1) != 1)
			continue;
		got += c;
		if (c != 'o' && c != 'x')
			return c;
	}
	return 0;
}

// Greets until an 'h' comes back, up to 30 tries of 300 ms, about 9 seconds. Several greetings may
// have been sent by then, so the late answers are read for 1.2 seconds and thrown away, leaving
// got empty for the test.
bool serial_line::greet()
{
	for (int i = 0; i < 30; i++) {
		send('h');
		if (reply_within(300) == 'h') {
			read_for(1200);
			got.clear();
			return true;
		}
	}
	return false;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<char> file_bytes(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "rb");
	std::vector<char> bytes;
	if (f == nullptr)
		return bytes;
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
		bytes.insert(bytes.end(), buf, buf + n);
	fclose(f);
	return bytes;
}

// Adds up the allocated sections of a 32-bit ARM image by address. With 1000 bytes of code, 20 of
// initialised data linked in RAM and 64 of zeroed data, flash is 1020 and RAM 84: initialised data
// counts in both, NOBITS sections in RAM only. The sums hold only when it returns true.
bool elf_sizes(const std::string &path, unsigned *flash, unsigned *ram)
{
	const std::vector<char> elf = file_bytes(path);
	*flash = *ram = 0;
	Elf32_Ehdr header{};
	if (elf.size() < sizeof header)
		return false;
	memcpy(&header, elf.data(), sizeof header);
	if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_machine != EM_ARM)
		return false;
	for (unsigned i = 0; i < header.e_shnum; i++) {
		Elf32_Shdr section{};
		const size_t at = header.e_shoff + i * static_cast<size_t>(header.e_shentsize);
		// The bounds are checked before the copy, so a truncated file ends in false and not in a
		// read past the buffer.
		if (at + sizeof section > elf.size())
			return false;
		memcpy(&section, elf.data() + at, sizeof section);
		if ((section.sh_flags & SHF_ALLOC) == 0)
			continue;
		const bool in_ram = section.sh_addr >= 0x20000000U;
		(in_ram ? *ram : *flash) += section.sh_size;
		if (in_ram && section.sh_type != SHT_NOBITS)
			*flash += section.sh_size; // its copy in flash
	}
	return true;
}

bool on_path(const char *program)
{
	const char *path = getenv("PATH");
	std::string dirs = path != nullptr ? path : "";
	// The <= lets the last directory, which has no ":" behind it, take its turn; at then becomes
	// size + 1 and the loop ends.
	for (size_t at = 0; at <= dirs.size();) {
		const size_t end = dirs.find(':', at) == std::string::npos ? dirs.size() : dirs.find(':', at);
		if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0)
			return true;
		at = end + 1;
	}
	return false;
}

// Splits at any run of white space, so repeated or trailing blanks give no empty words and an
// empty text gives an empty list.
std::vector<std::string> words_of(const std::string &text)
{
	std::vector<std::string> words;
	std::istringstream in(text);
	for (std::string word; in >> word;)
		words.push_back(word);
	return words;
}
