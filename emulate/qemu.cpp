// QEMU on a socket of ours: the board's serial port is a socket character
// device that QEMU connects to at its start, so that nothing has to find and
// watch a pseudo-terminal that QEMU names; its output is read only for the
// message when it ends.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "emulate.h"
#include "link_lock.h"

static void set_cloexec(int fd)
{
	fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The private folder and the socket QEMU connects to.
static bool make_socket(emulator *e)
{
	const char *tmp = getenv("TMPDIR");
	snprintf(e->folder, sizeof e->folder, "%s/%sXXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp",
	         emulator_folder_prefix);
	if (mkdtemp(e->folder) == nullptr) {
		const int error = errno;
		*strrchr(e->folder, '/') = '\0';
		fprintf(stderr, "ledlink emulate: cannot make a folder in %s: %s\n", e->folder,
		        strerror(error));
		e->folder[0] = '\0';
		return false;
	}
	// Written down at once, so that after a kill -9 the next supervisor on
	// the link finds it and removes it.
	if (!record_link_folder(e->lock_fd, e->folder)) {
		fprintf(stderr, "ledlink emulate: cannot write the lock file: %s\n", strerror(errno));
		return false;
	}
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	const int n =
	        snprintf(e->socket_path, sizeof e->socket_path, "%s/%s", e->folder, emulator_socket_name);
	if (n < 0 || static_cast<size_t>(n) >= sizeof address.sun_path) {
		fprintf(stderr, "ledlink emulate: the folder's path is too long for a socket: %s\n",
		        e->folder);
		e->socket_path[0] = '\0';
		return false;
	}
	memcpy(address.sun_path, e->socket_path, static_cast<size_t>(n) + 1);
	e->listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (e->listen_fd < 0 ||
	    bind(e->listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
	    listen(e->listen_fd, 1) != 0) {
		fprintf(stderr, "ledlink emulate: cannot make a socket in %s: %s\n", e->folder,
		        strerror(errno));
		return false;
	}
	set_cloexec(e->listen_fd);
	return true;
}

// QEMU's option value: a comma in a path is written twice.
static bool option_value(char *out, size_t size, const char *prefix, const char *path, const char *suffix)
{
	size_t at = static_cast<size_t>(snprintf(out, size, "%s", prefix));
	for (const char *p = path; *p != '\0' && at + 2 < size; p++) {
		out[at++] = *p;
		if (*p == ',')
			out[at++] = ',';
	}
	out[at] = '\0';
	const size_t left = size - at;
	return snprintf(out + at, left, "%s", suffix) < static_cast<int>(left);
}

// In the child, after fork: tied to our life, the signals as a shell gives
// them, its output into the pipe, then QEMU; its errno into report at failure.
[[noreturn]] static void run_qemu(char *const argv[], int out, int report, pid_t parent)
{
#ifdef __linux__
	// Even kill -9 of the supervisor ends QEMU.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != parent)
		_exit(127);
#else
	(void)parent;
#endif
	// A session of its own, so its own process group: the board is ended by
	// us, in order, and a Ctrl-C at the terminal reaches the supervisor
	// alone. And the kernel's autogroup of its own: an emulated core that
	// never sleeps (QEMU's AVR) then takes none of our share of the CPU, and
	// we see a host come and go at once however busy it keeps itself.
	setsid();
	sigset_t none;
	sigemptyset(&none);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
		signal(sig, SIG_DFL);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	const int null = open("/dev/null", O_RDONLY);
	if (null >= 0)
		dup2(null, 0);
	dup2(out, 1);
	dup2(out, 2);
	execvp(argv[0], argv);
	const int error = errno;
	if (write(report, &error, sizeof error) < 0)
		_exit(127);
	_exit(127);
}

bool read_qemu_output(emulator *e)
{
	for (;;) {
		char buf[512];
		const ssize_t n = read(e->qemu_out, buf, sizeof buf);
		if (n == 0)
			return false;
		if (n < 0)
			return errno == EAGAIN || errno == EINTR;
		const size_t have = strlen(e->qemu_text);
		const size_t room = sizeof e->qemu_text - 1 - have;
		const size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
		memcpy(e->qemu_text + have, buf, take);
		e->qemu_text[have + take] = '\0';
	}
}

void say_qemu_ended(emulator *e, const char *when)
{
	while (read_qemu_output(e)) {
	}
	size_t n = strlen(e->qemu_text);
	while (n > 0 && e->qemu_text[n - 1] == '\n')
		e->qemu_text[--n] = '\0';
	fprintf(stderr, "ledlink emulate: the emulator ended%s%s%s\n", when, n > 0 ? ": " : "", e->qemu_text);
}

// QEMU's command line, into argv (room for 32), the board's line on chardev.
static void qemu_arguments(const char *argv[32], const char *chardev, const emulate_options *options)
{
	int argc = 0;
	for (const char *a : {options->qemu, "-M", options->machine, "-display", "none", "-monitor", "none",
	                      "-chardev", chardev})
		argv[argc++] = a;
	for (int port = 0; port < options->serial; port++) {
		argv[argc++] = "-serial";
		argv[argc++] = "null";
	}
	for (const char *a : {"-serial", "chardev:board", options->load, options->image})
		argv[argc++] = a;
	if (options->trace != nullptr)
		for (const char *a : {"-trace", "enable=memory_region_ops_write", "-msg", "timestamp=on",
		                      "-D", options->trace})
			argv[argc++] = a;
	argv[argc] = nullptr;
}

// Starts QEMU with argv, its output on e->qemu_out. A child that could not
// run it reports its errno on a pipe closed on exec: nothing on it means that
// QEMU runs. False after the message.
static bool spawn_qemu(emulator *e, const char *const argv[], const emulate_options *options)
{
	int out[2], report[2];
	if (pipe(out) != 0 || pipe(report) != 0) {
		fprintf(stderr, "ledlink emulate: cannot make a pipe: %s\n", strerror(errno));
		return false;
	}
	for (int fd : {out[0], out[1], report[0], report[1]})
		set_cloexec(fd);
	const pid_t parent = getpid();
	e->qemu_pid = fork();
	if (e->qemu_pid < 0) {
		fprintf(stderr, "ledlink emulate: cannot start %s: %s\n", options->qemu, strerror(errno));
		return false;
	}
	if (e->qemu_pid == 0)
		run_qemu(const_cast<char *const *>(argv), out[1], report[1], parent);
	close(out[1]);
	close(report[1]);
	e->qemu_out = out[0];
	fcntl(e->qemu_out, F_SETFL, fcntl(e->qemu_out, F_GETFL) | O_NONBLOCK);
	int error = 0;
	const ssize_t got = read(report[0], &error, sizeof error);
	close(report[0]);
	if (got != sizeof error)
		return true;
	waitpid(e->qemu_pid, nullptr, 0);
	e->qemu_pid = -1;
	if (error == ENOENT)
		fprintf(stderr, "ledlink emulate: cannot find %s (Debian: %s)\n", options->qemu,
		        options->package);
	else
		fprintf(stderr, "ledlink emulate: cannot start %s: %s\n", options->qemu, strerror(error));
	return false;
}

// QEMU connects to the board's line as it starts; it may end first (a wrong
// image, a wrong machine). True with e->board_fd; false after the message,
// or at once on an ending signal, which the caller ends by.
static bool wait_for_connect(emulator *e)
{
	const long limit_ms = 10000;
	for (long waited = 0; waited < limit_ms; waited += 100) {
		pollfd p[3] = {
		        {e->listen_fd, POLLIN, 0}, {e->qemu_out, POLLIN, 0}, {e->signal_pipe[0], POLLIN, 0}};
		if (poll(p, 3, 100) < 0 && errno != EINTR)
			break;
		if (p[2].revents != 0)
			return false; // an ending signal: the caller ends by it
		if ((p[1].revents & (POLLIN | POLLHUP)) != 0 && !read_qemu_output(e)) {
			say_qemu_ended(e, " at its start");
			end_qemu(e);
			return false;
		}
		if ((p[0].revents & POLLIN) != 0) {
			e->board_fd = accept(e->listen_fd, nullptr, nullptr);
			if (e->board_fd >= 0) {
				set_cloexec(e->board_fd);
				return true;
			}
		}
	}
	fprintf(stderr, "ledlink emulate: the emulator did not connect to its serial line in %ld s\n",
	        limit_ms / 1000);
	return false;
}

bool start_qemu(emulator *e, const emulate_options *options)
{
	if (!make_socket(e))
		return false;
	char chardev[4200];
	if (!option_value(chardev, sizeof chardev, "socket,id=board,path=", e->socket_path, "")) {
		fputs("ledlink emulate: a path is too long\n", stderr);
		return false;
	}
	const char *argv[32];
	qemu_arguments(argv, chardev, options);
	return spawn_qemu(e, argv, options) && wait_for_connect(e);
}

bool qemu_ended(emulator *e)
{
	int status = 0;
	if (e->qemu_pid <= 0 || waitpid(e->qemu_pid, &status, WNOHANG) != e->qemu_pid)
		return false;
	e->qemu_pid = -1;
	return true;
}

void end_qemu(emulator *e)
{
	if (e->qemu_pid <= 0)
		return;
	kill(e->qemu_pid, SIGTERM);
	int status = 0;
	for (int waited = 0; waited < 3000; waited += 10) {
		if (waitpid(e->qemu_pid, &status, WNOHANG) == e->qemu_pid) {
			e->qemu_pid = -1;
			return;
		}
		usleep(10000);
	}
	kill(e->qemu_pid, SIGKILL);
	waitpid(e->qemu_pid, &status, 0);
	e->qemu_pid = -1;
}
