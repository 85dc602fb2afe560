#include "processes.h"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif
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

// The folder this run's private folders are made in, and the TMPDIR of all
// it starts, swept by the reaper once the test program has ended however it
// ended; empty before mark_this_run, when they are made in TMPDIR itself.
static std::string run_folder;

static std::string temporary_root()
{
	const char *tmp = getenv("TMPDIR");
	return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

static std::string make_folder(const std::string &templ)
{
	std::vector<char> buf(templ.begin(), templ.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()) == nullptr) {
		perror("mkdtemp");
		abort();
	}
	return buf.data();
}

static int remove_entry(const char *path, const struct stat *, int type, FTW *)
{
	return type == FTW_DP ? rmdir(path) : unlink(path);
}

// Removes path and everything in it, following no symbolic link.
static bool remove_tree(const std::string &path)
{
	return nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

fifo_dir::fifo_dir()
{
	dir = make_folder((run_folder.empty() ? temporary_root() + "/ledlink-test" : run_folder + "/pipes") +
	                  ".XXXXXX");
	command = dir + "/command";
	reply = dir + "/reply";
	if (mkfifo(command.c_str(), 0600) != 0 || mkfifo(reply.c_str(), 0600) != 0) {
		perror("mkfifo");
		abort();
	}
}

fifo_dir::~fifo_dir()
{
	if (!remove_tree(dir))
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

// "LEDLINK_TEST_RUN=..." once mark_this_run has run, else empty.
static std::string run_mark;

std::vector<pid_t> processes_carrying(const std::string &entry)
{
	std::vector<pid_t> found;
	DIR *proc = opendir("/proc");
	if (proc == nullptr || entry.empty()) {
		if (proc != nullptr)
			closedir(proc);
		return found;
	}
	const std::string wanted = entry + '\0';
	while (const dirent *e = readdir(proc)) {
		const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
		if (pid <= 0 || pid == getpid())
			continue;
		// A zombie's environment reads empty: only the live are found.
		std::string environment;
		const std::string path = "/proc/" + std::string(e->d_name) + "/environ";
		if (FILE *f = fopen(path.c_str(), "r")) {
			char buf[4096];
			for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
				environment.append(buf, n);
			fclose(f);
		}
		if (environment.compare(0, wanted.size(), wanted) == 0 ||
		    environment.find('\0' + wanted) != std::string::npos)
			found.push_back(pid);
	}
	closedir(proc);
	return found;
}

static std::string command_line_of(pid_t pid)
{
	std::string text;
	const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
	if (FILE *f = fopen(path.c_str(), "r")) {
		char buf[512];
		const size_t n = fread(buf, 1, sizeof buf, f);
		fclose(f);
		text.assign(buf, n);
	}
	std::replace(text.begin(), text.end(), '\0', ' ');
	while (!text.empty() && text.back() == ' ')
		text.pop_back();
	return text;
}

std::vector<std::string> end_marked_processes(int grace_ms)
{
	std::vector<std::string> ended;
	for (int waited = 0; waited < grace_ms && !processes_carrying(run_mark).empty(); waited += 20)
		sleep_ms(20);
	// Again, for what a dying shell may have started meanwhile.
	for (int round = 0; round < 5; round++) {
		const std::vector<pid_t> marked = processes_carrying(run_mark);
		if (marked.empty())
			break;
		for (pid_t pid : marked) {
			ended.push_back(std::to_string(pid) + " " + command_line_of(pid));
			kill(pid, SIGKILL);
		}
		sleep_ms(20);
	}
	return ended;
}

void mark_this_run()
{
	run_mark = std::string(run_mark_name) + "=" + std::to_string(getpid()) + "." +
	           std::to_string(monotonic_us());
	// The reaper: a process outside our session and our tree, so that
	// whatever ends us (a time-out's SIGKILL) leaves it be. It waits for the
	// end of a pipe whose only writer is us, then ends what carries the mark.
	int ends[2];
	if (pipe(ends) != 0)
		return;
	run_folder = make_folder(temporary_root() + "/ledlink-test.XXXXXX");
	// Whatever the tests' programs make in TMPDIR (a browser's profile, a
	// launcher's folders) is made in the run's folder too, and swept with it.
	setenv("TMPDIR", run_folder.c_str(), 1);
	const pid_t child = fork();
	if (child == 0) {
		setsid();
		if (fork() != 0)
			_exit(0);
		const int null_fd = open("/dev/null", O_RDWR);
		for (int fd = 0; fd < 3; fd++)
			dup2(null_fd, fd);
		for (int fd = 3; fd < 1024; fd++)
			if (fd != ends[0])
				close(fd);
		char byte = 0;
		while (read(ends[0], &byte, 1) != 0 && errno == EINTR) {
		}
		end_marked_processes(0);
		remove_tree(run_folder);
		_exit(0);
	}
	close(ends[0]);
	if (child > 0)
		waitpid(child, nullptr, 0);
	set_cloexec(ends[1]);
	setenv(run_mark_name, run_mark.substr(run_mark.find('=') + 1).c_str(), 1);
}

namespace {

// The ends the child's standard input and output stand on, as mode says (-1:
// closed), and the test's ends of them in p; false when a pipe or the pty
// could not be had.
bool open_stdio(process *p, stdio_mode mode, int *child_in, int *child_out)
{
	if (mode == stdio_mode::pty) {
		winsize size{24, 80, 0, 0};
		int slave = -1;
		if (!open_pty(&p->master_fd, &slave, nullptr, &size))
			return false;
		tcgetattr(slave, &p->initial);
		*child_in = *child_out = slave;
		p->in_fd = p->out_fd = p->master_fd;
		return true;
	}
	int out_pipe[2];
	if (pipe(out_pipe) != 0)
		return false;
	*child_out = out_pipe[1];
	p->out_fd = out_pipe[0];
	if (mode == stdio_mode::closed_io) {
		close(out_pipe[1]);
		*child_out = -1;
	}
	if (mode == stdio_mode::pipes) {
		int in_pipe[2];
		if (pipe(in_pipe) != 0)
			return false;
		*child_in = in_pipe[0];
		p->in_fd = in_pipe[1];
	} else if (mode == stdio_mode::null_in) {
		*child_in = open("/dev/null", O_RDONLY);
	}
	return true;
}

// The program's arguments, program first, ended by a null.
std::vector<char *> child_arguments(const std::string &program, const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program.c_str()));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	return argv;
}

// Our environment less the names p takes out and those it sets, then what
// it sets, ended by a null.
std::vector<char *> child_environment(const process &p)
{
	std::vector<char *> envp;
	for (char **e = environ; *e != nullptr; e++) {
		const std::string entry = *e;
		bool keep = true;
		for (const std::string &name : p.env_unset)
			keep = keep && entry.compare(0, name.size() + 1, name + "=") != 0;
		for (const std::string &set : p.env_set)
			keep = keep && entry.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) != 0;
		if (keep)
			envp.push_back(*e);
	}
	for (const std::string &set : p.env_set)
		envp.push_back(const_cast<char *>(set.c_str()));
	envp.push_back(nullptr);
	return envp;
}

// Starts program in a session of its own on the given standard streams (-1:
// closed), with the signal dispositions a shell would give it; the
// posix_spawnp status.
int spawn(pid_t *pid, const std::string &program, const int (&stdio)[3], char *const argv[],
          char *const envp[])
{
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	for (int fd = 0; fd < 3; fd++)
		if (stdio[fd] >= 0)
			posix_spawn_file_actions_adddup2(&actions, stdio[fd], fd);
		else
			posix_spawn_file_actions_addclose(&actions, fd);
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t none, defaults;
	sigemptyset(&none);
	sigemptyset(&defaults);
	sigaddset(&defaults, SIGPIPE);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &defaults);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
	const int rc = posix_spawnp(pid, program.c_str(), &actions, &attr, argv, envp);
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	return rc;
}

} // namespace

bool process::start(const std::string &program, const std::vector<std::string> &args, stdio_mode mode)
{
	int err_pipe[2];
	if (pipe(err_pipe) != 0)
		return false;
	int child_in = -1, child_out = -1;
	if (!open_stdio(this, mode, &child_in, &child_out))
		return false;
	err_fd = err_pipe[0];
	for (int fd : {in_fd, out_fd, err_fd})
		if (fd >= 0)
			set_cloexec(fd);
	const std::vector<char *> argv = child_arguments(program, args);
	const std::vector<char *> envp = child_environment(*this);
	const int rc = spawn(&pid, program, {child_in, child_out, err_pipe[1]}, argv.data(), envp.data());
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

// Every process of session sid: the programs a launcher shell started go
// with it, whichever process group they were put in.
static std::vector<pid_t> session_members(pid_t sid)
{
	std::vector<pid_t> members;
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return members;
	while (const dirent *entry = readdir(proc)) {
		const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
		if (pid <= 0)
			continue;
		const std::string stat = "/proc/" + std::string(entry->d_name) + "/stat";
		FILE *f = fopen(stat.c_str(), "r");
		if (f == nullptr)
			continue;
		char buf[1024];
		const size_t n = fread(buf, 1, sizeof buf - 1, f);
		fclose(f);
		buf[n] = '\0';
		const char *p = strrchr(buf, ')');
		int session = 0;
		if (p != nullptr && sscanf(p + 2, "%*c %*d %*d %d", &session) == 1 && session == sid)
			members.push_back(pid);
	}
	closedir(proc);
	return members;
}

void process::kill_now()
{
	if (pid <= 0 || reaped)
		return;
	// The program leads a session of its own (it was started with setsid),
	// and its pid is not given to another process until it is reaped here,
	// so the group and the session are still its own.
	kill(-pid, SIGKILL);
	for (pid_t member : session_members(pid))
		kill(member, SIGKILL);
	int st = 0;
	waitpid(pid, &st, 0);
	reaped = true;
	if (status == -1)
		status = 128 + SIGKILL;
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

// One wait of at most ms for output, then all that came: true when some did.
static bool read_some(process *p, int ms)
{
	pollfd fds[2] = {{p->out_fd, POLLIN, 0}, {p->err_fd, POLLIN, 0}};
	poll(fds, 2, ms);
	char buf[4096];
	ssize_t n = 0;
	bool got = false;
	if (p->out_fd >= 0)
		while ((n = read(p->out_fd, buf, sizeof buf)) > 0) {
			p->out.append(buf, static_cast<size_t>(n));
			p->transcript.append(buf, static_cast<size_t>(n));
			got = true;
		}
	if (p->err_fd >= 0)
		while ((n = read(p->err_fd, buf, sizeof buf)) > 0) {
			p->err.append(buf, static_cast<size_t>(n));
			got = true;
		}
	return got;
}

void process::pump(int ms)
{
	const long end = now_ms() + ms;
	do {
		const long left = end - now_ms();
		read_some(this, static_cast<int>(left > 0 ? (left < 20 ? left : 20) : 0));
	} while (now_ms() < end);
}

// Returns as soon as the text has come, not at the end of a pump's slice.
static bool wait_text(process *p, const std::string &needle, int ms, bool in_err)
{
	const long end = now_ms() + ms;
	for (;;) {
		const std::string &text = in_err ? p->err : p->out;
		if (text.find(needle) != std::string::npos)
			return true;
		const long left = end - now_ms();
		if (left <= 0)
			return false;
		read_some(p, static_cast<int>(left < 20 ? left : 20));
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
	// Looked at, not reaped: the pid stays this program's, so that kill_now
	// can still end the rest of its session.
	siginfo_t info{};
	if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	    info.si_pid == pid) {
		status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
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

bool start_board_mode(process *ctl, const std::string &link, const std::vector<std::string> &options, int ms)
{
	std::vector<std::string> args{LEDLINK_SOURCE_DIR "/tools/ledlink", "board", link};
	args.insert(args.end(), options.begin(), options.end());
	args.insert(args.end(), {"--bin", LEDLINK_BUILD_DIR});
	ctl->env_unset = {"TMUX"};
	return ctl->start("sh", args, stdio_mode::pty) && ctl->wait_out("T =  ??? ms", ms);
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

namespace {

// Why the lock folder is not private, or "" once it is.
std::string lock_folder_missing = "make_lock_folder_private() was not called";
constexpr const char *lock_folder = "/var/lock";

std::string mount_tmpfs(const char *options, bool read_only)
{
#ifdef __linux__
	const unsigned long flags =
	        MS_NOSUID | MS_NODEV | MS_NOEXEC | (read_only ? static_cast<unsigned long>(MS_RDONLY) : 0UL);
	if (mount("ledlink-locks", lock_folder, "tmpfs", flags, options) != 0)
		return std::string("cannot mount a tmpfs over ") + lock_folder + ": " + strerror(errno);
	return "";
#else
	(void)options;
	(void)read_only;
	return "no mount namespaces here";
#endif
}

} // namespace

std::string make_lock_folder_private()
{
#ifdef __linux__
	if (unshare(CLONE_NEWNS) != 0)
		return lock_folder_missing = std::string("no mount namespace of our own: ") + strerror(errno);
	// Nothing mounted here from now on reaches the machine's namespace.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return lock_folder_missing =
		               std::string("cannot make the mounts private: ") + strerror(errno);
	struct stat st {};
	if (stat(lock_folder, &st) != 0)
		return lock_folder_missing = std::string("no ") + lock_folder + ": " + strerror(errno);
	// As the system's /run/lock: any user may make a lock there.
	return lock_folder_missing = mount_tmpfs("mode=1777,size=1m", false);
#else
	return lock_folder_missing = "no mount namespaces here";
#endif
}

private_lock_folder::private_lock_folder(bool read_only)
{
	missing = lock_folder_missing;
	if (missing.empty())
		missing = mount_tmpfs("mode=1777,size=1m", read_only);
}

private_lock_folder::~private_lock_folder()
{
#ifdef __linux__
	if (missing.empty())
		umount2(lock_folder, MNT_DETACH);
#endif
}

std::string private_lock_folder::file(const std::string &name)
{
	return std::string(lock_folder) + "/" + name;
}
