#include "processes.h"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock.h"

extern char **environ;

long now_ms()
{
	return monotonic_us() / 1000;
}

void sleep_ms(int ms)
{
	timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
	while (nanosleep(&t, &t) == -1 && errno == EINTR) {
	}
}

fifo_dir::fifo_dir()
{
	const char *tmp = getenv("TMPDIR");
	std::string templ =
	        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ledlink-test.XXXXXX";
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

static void set_nonblock(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

static void set_cloexec(int fd)
{
	fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

bool process::start(const std::string &program, const std::vector<std::string> &args, stdio_mode mode)
{
	int err_pipe[2];
	if (pipe(err_pipe) != 0)
		return false;
	int child_in = -1, child_out = -1;
	if (mode == stdio_mode::pty) {
		winsize size{24, 80, 0, 0};
		int slave = -1;
		if (!open_pty(&master_fd, &slave, nullptr, &size))
			return false;
		tcgetattr(slave, &initial);
		child_in = child_out = slave;
		in_fd = out_fd = master_fd;
	} else {
		int out_pipe[2];
		if (pipe(out_pipe) != 0)
			return false;
		child_out = out_pipe[1];
		out_fd = out_pipe[0];
		if (mode == stdio_mode::closed_io) {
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
	sigaddset(&defaults, SIGPIPE);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &defaults);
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
		for (const std::string &name : env_unset)
			keep = keep && entry.compare(0, name.size() + 1, name + "=") != 0;
		for (const std::string &set : env_set)
			keep = keep && entry.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) != 0;
		if (keep)
			envp.push_back(*e);
	}
	for (const std::string &set : env_set)
		envp.push_back(const_cast<char *>(set.c_str()));
	envp.push_back(nullptr);
	const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);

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
	if (pid > 0 && status == -1) {
		kill(pid, SIGKILL);
		int st = 0;
		waitpid(pid, &st, 0);
		status = 128 + SIGKILL;
	}
}

void process::close_input()
{
	if (in_fd >= 0 && in_fd != master_fd) {
		close(in_fd);
		in_fd = -1;
	}
}

void process::type(const std::string &keys)
{
	for (char c : keys) {
		if (write(in_fd, &c, 1) != 1)
			return;
		sleep_ms(5);
	}
}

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
	if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
		return -1;
	return utime + stime;
}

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

int run_command(const std::string &command, std::string *output)
{
	output->clear();
	FILE *p = popen((command + " 2>&1").c_str(), "r");
	if (p == nullptr)
		return -1;
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
		output->append(buf, n);
	return pclose(p);
}
