// ledlink-emulate: the steps of an emulated board's life, in order, and the
// clean-up that undoes them on every way out (see emulate.h).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulate.h"
#include "link_lock.h"

static emulator board;

static void on_ending_signal(int sig)
{
	const int saved = errno;
	const unsigned char c = static_cast<unsigned char>(sig);
	if (write(board.signal_pipe[1], &c, 1) < 0) {
		// The pipe is full: a signal is already waiting there.
	}
	errno = saved;
}

static bool catch_ending_signals()
{
	if (pipe(board.signal_pipe) != 0)
		return false;
	for (int fd : board.signal_pipe) {
		fcntl(fd, F_SETFD, FD_CLOEXEC);
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	}
	struct sigaction action {};
	action.sa_handler = on_ending_signal;
	sigemptyset(&action.sa_mask);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaction(sig, &action, nullptr);
	signal(SIGPIPE, SIG_IGN);
	return true;
}

// Whether path is still the file of st: nobody put another in its place.
static bool still_there(const char *path, const struct stat *st)
{
	struct stat now {};
	return lstat(path, &now) == 0 && now.st_dev == st->st_dev && now.st_ino == st->st_ino;
}

// The link goes if it is still the one we made.
static void remove_our_link(const emulate_options *options)
{
	struct stat made {};
	made.st_dev = board.link_dev;
	made.st_ino = board.link_ino;
	if (board.made_link && still_there(options->link, &made))
		unlink(options->link);
	board.made_link = false;
}

// Everything made, undone: the link first, so that no host opens it while
// the board goes; the lock file last, while we still hold it. Deaf to the
// ending signals, so that a second Ctrl-C cannot cut it short.
static void clean_up(const emulate_options *options)
{
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		signal(sig, SIG_IGN);
	remove_our_link(options);
	end_qemu(&board);
	if (board.socket_path[0] != '\0')
		unlink(board.socket_path);
	if (board.folder[0] != '\0')
		rmdir(board.folder);
	if (board.lock_fd >= 0) {
		char lock_path[4096];
		struct stat ours {};
		if (lock_path_of(options->link, lock_path, sizeof lock_path) &&
		    fstat(board.lock_fd, &ours) == 0 && still_there(lock_path, &ours))
			unlink(lock_path);
		close(board.lock_fd);
		board.lock_fd = -1;
	}
}

// Ends the program: by the signal that came, or with status.
[[noreturn]] static void finish(const emulate_options *options, int sig, int status)
{
	clean_up(options);
	if (sig > 0) {
		// Ended by the signal, as a shell expects; QUIT's core dump would be
		// of a clean-up that went as planned.
		const rlimit no_core{0, 0};
		setrlimit(RLIMIT_CORE, &no_core);
		signal(sig, SIG_DFL);
		raise(sig);
	}
	exit(status);
}

// The signal waiting in the pipe, or 0.
static int pending_signal()
{
	unsigned char c = 0;
	return read(board.signal_pipe[0], &c, 1) == 1 ? c : 0;
}

[[noreturn]] static void fail(const emulate_options *options)
{
	finish(options, pending_signal(), 2);
}

static int probe(const char *link)
{
	switch (probe_link(link)) {
	case link_owner::live:
		return 0;
	case link_owner::none:
		fprintf(stderr, "ledlink emulate: %s is no emulator's link (no %s.lock)\n", link, link);
		return 1;
	case link_owner::stale:
		fprintf(stderr, "ledlink emulate: %s is the link of an emulator that has ended\n", link);
		return 1;
	case link_owner::elsewhere:
		fprintf(stderr, "ledlink emulate: %s no longer leads to the terminal its emulator serves\n",
		        link);
		return 1;
	case link_owner::foreign:
		break;
	}
	fprintf(stderr, "ledlink emulate: %s.lock is not an emulator's lock file\n", link);
	return 1;
}

// What a killed supervisor left, as its lock's record names it: its
// private folder, if it is one of ours, and the socket in it; nothing else.
static void remove_dead_folder(const link_record *dead)
{
	struct stat st {};
	if (!is_emulator_folder(dead->folder) || lstat(dead->folder, &st) != 0 || !S_ISDIR(st.st_mode) ||
	    st.st_uid != geteuid())
		return;
	char socket_path[sizeof dead->folder + 16];
	if (snprintf(socket_path, sizeof socket_path, "%s/%s", dead->folder, emulator_socket_name) <
	            static_cast<int>(sizeof socket_path) &&
	    lstat(socket_path, &st) == 0 && S_ISSOCK(st.st_mode))
		unlink(socket_path);
	rmdir(dead->folder);
}

// What is at PATH now, judged against what a killed supervisor made there.
static link_place look_at_link(const char *link, const link_record *dead)
{
	struct stat st {};
	char target[sizeof dead->line + 1] = "";
	const bool exists = lstat(link, &st) == 0;
	const bool is_symlink = exists && S_ISLNK(st.st_mode);
	if (is_symlink) {
		const ssize_t n = readlink(link, target, sizeof target - 1);
		target[n > 0 ? n : 0] = '\0';
	}
	return judge_link_place(exists, is_symlink, target, dead);
}

// The link's place, and its lock, held for our whole life. PATH may be free
// or the link of a supervisor that was killed, whose lock we now hold: that
// one's folder goes now, its link when ours takes its place.
static bool own_link(const emulate_options *options)
{
	char lock_path[4096];
	struct stat st {
	}, lock_st{};
	if (!lock_path_of(options->link, lock_path, sizeof lock_path)) {
		fprintf(stderr, "ledlink emulate: the link's path is too long: %s\n", options->link);
		return false;
	}
	if (lstat(options->link, &st) == 0 && (!S_ISLNK(st.st_mode) || lstat(lock_path, &lock_st) != 0)) {
		fprintf(stderr, "ledlink emulate: %s exists and is not a link of ours\n", options->link);
		return false;
	}
	int error = 0;
	// A supervisor that is ending lets go within milliseconds: it is waited for a moment.
	switch (take_link_lock(options->link, 300, &board.lock_fd, &error)) {
	case lock_result::taken:
		break;
	case lock_result::held:
		fprintf(stderr, "ledlink emulate: %s is in use by another emulator (its lock %s is held)\n",
		        options->link, lock_path);
		return false;
	case lock_result::symbolic_link:
		fprintf(stderr,
		        "ledlink emulate: %s is a symbolic link, not a lock file of ours: nothing is written "
		        "where it leads (remove it, or give another --link)\n",
		        lock_path);
		return false;
	case lock_result::not_regular:
		fprintf(stderr, "ledlink emulate: %s is not a lock file of ours (not a regular file)\n",
		        lock_path);
		return false;
	case lock_result::failed:
		fprintf(stderr, "ledlink emulate: cannot make the lock file %s: %s\n", lock_path,
		        strerror(error));
		return false;
	}
	// The lock is ours: whoever wrote what it says has ended.
	link_record dead{};
	read_link_record(board.lock_fd, &dead);
	if (look_at_link(options->link, &dead) == link_place::foreign) {
		fprintf(stderr, "ledlink emulate: %s exists and is not a link of ours\n", options->link);
		return false;
	}
	remove_dead_folder(&dead);
	strcpy(board.stale_line, dead.line);
	if (ftruncate(board.lock_fd, 0) != 0) {
		fprintf(stderr, "ledlink emulate: cannot write the lock file %s: %s\n", lock_path,
		        strerror(errno));
		return false;
	}
	return true;
}

// rename(from, to) that fails with EEXIST when to exists, where the system
// has it (Linux); elsewhere, and on a file system without it, a hard link
// of the new link, which fails the same way, and the old name removed.
static bool rename_without_replacing(const char *from, const char *to)
{
#if defined(__linux__) && defined(RENAME_NOREPLACE)
	if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
		return true;
	if (errno != EINVAL && errno != ENOSYS)
		return false;
#endif
	if (linkat(AT_FDCWD, from, AT_FDCWD, to, 0) != 0)
		return false;
	unlink(from);
	return true;
}

// Our link, made under a name of its own beside PATH and renamed into place:
// over a killed supervisor's link if that is still what is there, else only
// where nothing is.
static bool make_link(const emulate_options *options)
{
	char temporary[4096];
	if (snprintf(temporary, sizeof temporary, "%s.%d.new", options->link, static_cast<int>(getpid())) >=
	    static_cast<int>(sizeof temporary)) {
		fprintf(stderr, "ledlink emulate: the link's path is too long: %s\n", options->link);
		return false;
	}
	struct stat st {};
	if (symlink(board.line, temporary) != 0 || lstat(temporary, &st) != 0) {
		fprintf(stderr, "ledlink emulate: cannot make the link %s: %s\n", temporary, strerror(errno));
		return false;
	}
	link_record dead{};
	strcpy(dead.line, board.stale_line);
	const bool placed = look_at_link(options->link, &dead) == link_place::stale_link
	                            ? rename(temporary, options->link) == 0
	                            : rename_without_replacing(temporary, options->link);
	if (!placed) {
		const int error = errno;
		unlink(temporary);
		if (error == EEXIST)
			fprintf(stderr, "ledlink emulate: %s exists and is not a link of ours\n",
			        options->link);
		else
			fprintf(stderr, "ledlink emulate: cannot make the link %s: %s\n", options->link,
			        strerror(error));
		return false;
	}
	board.link_dev = st.st_dev;
	board.link_ino = st.st_ino;
	board.made_link = true;
	return true;
}

// --detach: the supervisor goes on in a child of its own session, and this
// process waits on a pipe for its first words: the line that says the
// board is up (status 0), or why it is not (the child's status).
static void detach()
{
	int words[2];
	if (pipe(words) != 0) {
		perror("ledlink emulate: cannot make a pipe");
		exit(2);
	}
	const pid_t child = fork();
	if (child < 0) {
		perror("ledlink emulate: cannot start");
		exit(2);
	}
	if (child == 0) {
		close(words[0]);
		setsid();
		const int null = open("/dev/null", O_RDWR);
		if (null >= 0)
			dup2(null, 0);
		dup2(words[1], 1);
		dup2(words[1], 2);
		close(words[1]);
		return;
	}
	close(words[1]);
	char text[4096];
	size_t have = 0;
	for (ssize_t n;
	     have < sizeof text - 1 && (n = read(words[0], text + have, sizeof text - 1 - have)) != 0;)
		if (n > 0)
			have += static_cast<size_t>(n);
		else if (errno != EINTR)
			break;
	text[have] = '\0';
	if (strstr(text, "ledlink emulate: emulated board on ") == text) {
		fputs(text, stdout);
		exit(0);
	}
	fputs(text, stderr);
	int status = 0;
	waitpid(child, &status, 0);
	exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 2);
}

// After the ready line, a detached supervisor lets go of its parent's pipe.
static void let_parent_go()
{
	fflush(stdout);
	const int null = open("/dev/null", O_RDWR);
	if (null >= 0) {
		dup2(null, 1);
		dup2(null, 2);
		close(null);
	}
}

int main(int argc, char **argv)
{
	emulate_options options{};
	const int done = read_emulate_options(argc, argv, &options);
	if (done >= 0)
		return done;
	if (options.probe != nullptr)
		return probe(options.probe);
	if (options.detach)
		detach();
	board.lock_fd = board.listen_fd = board.board_fd = board.qemu_out = board.master_fd = -1;
	board.qemu_pid = -1;
	if (!catch_ending_signals()) {
		perror("ledlink emulate: cannot make a pipe");
		return 2;
	}
	if (!own_link(&options) || !open_terminal(&board) || !start_qemu(&board, &options))
		fail(&options);
	if (!greet_emulated_board(&board)) {
		// QEMU may connect before it loads the image, and then end.
		for (int waited = 0; waited < 200 && !qemu_ended(&board); waited += 10)
			usleep(10000);
		if (board.qemu_pid < 0)
			say_qemu_ended(&board, " at its start");
		else if (pending_signal() == 0)
			fprintf(stderr,
			        "ledlink emulate: the firmware did not answer on its serial line (%s)\n",
			        options.image);
		fail(&options);
	}
	if (!record_link_line(board.lock_fd, board.line)) {
		fprintf(stderr, "ledlink emulate: cannot write the lock file %s.lock: %s\n", options.link,
		        strerror(errno));
		fail(&options);
	}
	if (!make_link(&options))
		fail(&options);
	if (options.detach) {
		printf("ledlink emulate: emulated board on %s (%s), process %d; stop it with kill %d\n",
		       options.link, board.line, static_cast<int>(getpid()), static_cast<int>(getpid()));
		let_parent_go();
	} else {
		printf("ledlink emulate: emulated board on %s (%s); stop with Ctrl-C\n", options.link,
		       board.line);
		fflush(stdout);
	}
	const int ended = run_relay(&board);
	if (ended > 0)
		finish(&options, ended, 2);
	// The link goes first: from now on no host may take the line.
	remove_our_link(&options);
	say_qemu_ended(&board, "");
	fail(&options);
}
