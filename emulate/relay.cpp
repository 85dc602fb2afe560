// The relay between QEMU's socket and the link's pseudo-terminal. A host's
// presence is the master's state: it reports a hang-up while no slave is
// open. While a host is there the master is polled; while none is, it is not
// (its hang-up would wake us without end), and inotify's IN_OPEN on the slave
// says when one comes, so that an idle supervisor sleeps in one poll; its
// IN_CLOSE says when one went, even if another opened the line before the
// relay looked.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#include <sys/inotify.h>
#endif

#include "emulate.h"
#include "greeting.h"
#include "protocol.h"

static long now_us()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

bool host_present(short master_revents)
{
	return (master_revents & POLLHUP) == 0;
}

static void make_raw(termios *t)
{
	t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
	                                     IXON | IXOFF);
	t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
	t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
	t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
	t->c_cflag |= CS8 | CLOCAL | CREAD;
	t->c_cc[VMIN] = 1;
	t->c_cc[VTIME] = 0;
}

bool open_terminal(emulator *e)
{
	e->master_fd = posix_openpt(O_RDWR | O_NOCTTY);
	const char *name = e->master_fd >= 0 && grantpt(e->master_fd) == 0 && unlockpt(e->master_fd) == 0
	                           ? ptsname(e->master_fd)
	                           : nullptr;
	if (name == nullptr || strlen(name) >= sizeof e->line) {
		fprintf(stderr, "ledlink emulate: cannot make a pseudo-terminal: %s\n", strerror(errno));
		return false;
	}
	strcpy(e->line, name);
	fcntl(e->master_fd, F_SETFD, FD_CLOEXEC);
	fcntl(e->master_fd, F_SETFL, fcntl(e->master_fd, F_GETFL) | O_NONBLOCK);
	// The line starts raw, as a board's serial line is at 8N1; a host sets its own.
	const int slave = open(e->line, O_RDWR | O_NOCTTY | O_CLOEXEC);
	termios t{};
	if (slave < 0 || tcgetattr(slave, &t) != 0) {
		fprintf(stderr, "ledlink emulate: cannot open %s: %s\n", e->line, strerror(errno));
		if (slave >= 0)
			close(slave);
		return false;
	}
	make_raw(&t);
	tcsetattr(slave, TCSANOW, &t);
#ifdef TIOCSCTTY
	// A session leader without a terminal takes the line as its own, so that
	// no host's session takes it at an open and is hung up when we end.
	if (getsid(0) == getpid())
		ioctl(slave, TIOCSCTTY, 0);
#endif
	close(slave);
	return true;
}

// The greeting's reads on the board's socket, waited in poll.
static int board_reply(void *context, int ms, char *c)
{
	const int fd = *static_cast<int *>(context);
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, ms) <= 0)
			return 0;
		if (read(fd, c, 1) != 1)
			return 0;
		if (!is_led_event(*c))
			return 1;
	}
}

bool greet_emulated_board(emulator *e)
{
	const greeting_link through{&e->board_fd,
	                            [](void *context, char c) {
		                            if (write(*static_cast<int *>(context), &c, 1) != 1)
			                            return;
	                            },
	                            board_reply,
	                            [](void *context, int ms) {
		                            char c = 0;
		                            while (board_reply(context, ms, &c) == 1) {
		                            }
	                            },
	                            nullptr,
	                            nullptr};
	// The socket loses nothing once QEMU is up, so late answers come within
	// milliseconds; the first greetings may come before the firmware runs.
	const greeting_plan plan{200, 20, 30, false};
	return greet_board(&through, &plan);
}

// What a host left unread on the line is flushed when it goes, through a
// slave of our own for a moment, so that the next host reads none of it.
static void flush_left_input(const emulator *e)
{
	const int slave = open(e->line, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (slave >= 0) {
		tcflush(slave, TCIFLUSH);
		close(slave);
	}
}

static bool look_for_host(const emulator *e)
{
	pollfd p{e->master_fd, POLLIN, 0};
	poll(&p, 1, 0);
	return host_present(p.revents);
}

// The watch on the slave for a host's open and close: -1 where there is
// none, and the relay then looks every 50 ms while no host has the line.
static int watch_opens(const emulator *e)
{
#ifdef __linux__
	const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (fd >= 0 && inotify_add_watch(fd, e->line, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
		close(fd);
		return -1;
	}
	return fd;
#else
	(void)e;
	return -1;
#endif
}

struct relay_state {
	int trace;    // LEDLINK_RELAY_TRACE's file, or -1
	int watch;    // the watch on the line's opens and closes, or -1
	bool present; // a host has the line
	relay_account account;
	// Board bytes the terminal had no room for yet; the socket is not read
	// meanwhile, so the board waits as it would on a full line.
	char pending[4096];
	size_t pending_at, pending_end;
	int untaken_wait_ms; // the next look at a board still taking its bytes
	bool held_back;      // more of the host's bytes wait in the line than the board takes at once
};

// One line of the relay's trace: the time in seconds and a decision.
[[gnu::format(printf, 2, 3)]] static void trace(const relay_state *r, const char *format, ...)
{
	if (r->trace < 0)
		return;
	char line[160];
	const long t = now_us();
	int n = snprintf(line, sizeof line, "%ld.%06ld ", t / 1000000, t % 1000000);
	va_list args;
	va_start(args, format);
	n += vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, args);
	va_end(args);
	n = n < static_cast<int>(sizeof line) - 1 ? n : static_cast<int>(sizeof line) - 1;
	line[n++] = '\n';
	if (write(r->trace, line, static_cast<size_t>(n)) < 0)
		return;
}

// Reads the watch's events: whether a close of the line was among them.
static bool read_watch(const relay_state *r)
{
	bool closed = false;
	int opens = 0, closes = 0;
#ifdef __linux__
	alignas(inotify_event) char buf[4096];
	ssize_t n = 0;
	while ((n = read(r->watch, buf, sizeof buf)) > 0) {
		for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
			inotify_event event{};
			memcpy(&event, buf + at, sizeof event);
			opens += (event.mask & IN_OPEN) != 0 ? 1 : 0;
			if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) {
				closes++;
				closed = true;
			}
			at += static_cast<ssize_t>(sizeof event + event.len);
		}
	}
#endif
	trace(r, "watch: %d opens, %d closes", opens, closes);
	return closed;
}

static void drain_fd(int fd)
{
	char buf[1024];
	while (read(fd, buf, sizeof buf) > 0) {
	}
}

// What a host wrote that the relay has not read is dropped: when no host
// has the line (one has gone, or came and went before the relay saw it
// there), or, forced, when one went and another came before the relay saw
// it go. Returns whether no host had it (or force). What waits is counted
// before the look, so that only bytes of hosts gone by then are dropped:
// a host that opens the line a moment later keeps its own.
static bool drop_host_input(const emulator *e, const relay_state *r, bool force)
{
	// A poll of the master first has the kernel hand it what a host wrote
	// that is still on its way; then what waits is counted.
	look_for_host(e);
	int waiting = 0;
	ioctl(e->master_fd, FIONREAD, &waiting);
	if (!force && look_for_host(e)) {
		trace(r, "host there: its %d bytes kept", waiting);
		return false;
	}
	if (waiting > 0 || force) {
		tcflush(e->master_fd, TCIFLUSH);
		drain_fd(e->master_fd);
	}
	trace(r, "host input dropped: %d bytes%s", waiting, force ? ", forced" : "");
	return true;
}

// Whether the board has not yet taken all it was handed from its socket:
// the bytes QEMU has not read (Linux counts them for a socket of ours).
static bool board_untaken(int fd)
{
#ifdef SIOCOUTQ
	int queued = 0;
	return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
#else
	(void)fd;
	return false;
#endif
}

// Hands the board up to relay_bound of the host's bytes: false when its
// socket failed.
static bool hand_to_board(emulator *e, relay_state *r)
{
	char buf[relay_bound];
	const ssize_t n = read(e->master_fd, buf, sizeof buf);
	if (n <= 0)
		return true;
	const char *at = buf;
	size_t left = static_cast<size_t>(n);
	while (left > 0) {
		const ssize_t w = write(e->board_fd, at, left);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		at += w;
		left -= static_cast<size_t>(w);
	}
	relay_handed(&r->account, static_cast<int>(n));
	trace(r, "handed %zd bytes, %d owed", n, r->account.owed);
	return true;
}

// Keeps only the LED events of buf, which go to a host while the relay
// settles: the replies are owed to the host that went. Returns their count.
static size_t keep_led_events(char *buf, size_t n)
{
	size_t kept = 0;
	for (size_t i = 0; i < n; i++)
		if (is_led_event(buf[i]))
			buf[kept++] = buf[i];
	return kept;
}

// The host has gone: what it wrote and what it left unread are dropped, and
// the relay settles while answers are owed to it; r->present then says
// whether a new host has the line. Returns false, and nothing is dropped,
// when a host has the line again and force is not given: one that opened it
// before the relay saw the last one go is taken for it.
static bool see_host_go(const emulator *e, relay_state *r, bool force)
{
	trace(r, "host went%s: %d owed", force ? " (seen by its close)" : "", r->account.owed);
	if (!drop_host_input(e, r, force))
		return false;
	r->pending_at = r->pending_end = 0;
	flush_left_input(e);
	// The flush's own open and close are no host's, and are read here. A
	// host that came, wrote and went meanwhile (the relay descheduled, or
	// stopped, on its way) has its open and close read with them: what waits
	// is looked at again, and dropped when no host has the line.
	if (r->watch >= 0)
		read_watch(r);
	drop_host_input(e, r, false);
	const bool untaken = board_untaken(e->board_fd);
	relay_host_went(&r->account, untaken, now_us());
	if (r->account.settling)
		trace(r, "settling: %d owed%s", r->account.owed, untaken ? ", some untaken" : "");
	r->present = look_for_host(e);
	trace(r, "host %s", r->present ? "there" : "none");
	return true;
}

// What the watch, or a look while there is none, says of the line. A host
// that left while another opened it before the relay saw it go is seen by
// its close: when it went with answers owed, or with bytes the board had not
// taken yet, what it left is dropped.
static void look_at_line(const emulator *e, relay_state *r, bool closed)
{
	const bool there = look_for_host(e);
	if (r->present && !there) {
		see_host_go(e, r, false);
	} else if (r->present && closed &&
	           (r->account.owed > 0 || r->pending_end > 0 || r->held_back ||
	            board_untaken(e->board_fd))) {
		see_host_go(e, r, true);
	} else if (!r->present && !there) {
		// A host that came and went before the relay saw it there.
		r->present = !drop_host_input(e, r, false);
	} else {
		if (there != r->present)
			trace(r, "host %s", there ? "came" : "none");
		r->present = there;
	}
}

// The board's bytes: to the host there is; while settling, only its LED
// events. False when the socket ended.
static bool read_board(emulator *e, relay_state *r)
{
	const ssize_t n = read(e->board_fd, r->pending, sizeof r->pending);
	if (n < 0)
		return errno == EAGAIN || errno == EINTR;
	if (n == 0)
		return false;
	relay_answered(&r->account, r->pending, static_cast<int>(n), now_us());
	// With no host, what the board sent is dropped.
	size_t kept = r->present ? static_cast<size_t>(n) : 0;
	if (r->account.settling)
		kept = keep_led_events(r->pending, kept);
	if (kept < static_cast<size_t>(n))
		trace(r, "board's %zu bytes dropped: %s", static_cast<size_t>(n) - kept,
		      r->present ? "settling" : "no host");
	r->pending_at = 0;
	r->pending_end = kept;
	return true;
}

static void write_host(emulator *e, relay_state *r)
{
	const ssize_t w = write(e->master_fd, r->pending + r->pending_at, r->pending_end - r->pending_at);
	if (w > 0)
		r->pending_at += static_cast<size_t>(w);
	if (r->pending_at == r->pending_end)
		r->pending_at = r->pending_end = 0;
}

int run_relay(emulator *e)
{
	relay_state r{};
	const char *trace_path = getenv("LEDLINK_RELAY_TRACE");
	r.trace = trace_path != nullptr && *trace_path != '\0'
	                  ? open(trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
	                  : -1;
	r.watch = watch_opens(e);
	r.untaken_wait_ms = 1;
	// A host that came and went before the watch was made left nothing.
	r.present = !drop_host_input(e, &r, false);
	int result = 0;
	while (result == 0) {
		// The host's bytes are read only as the board may take them: once it
		// has taken the last from its socket, looked at again soon until then.
		const bool untaken = board_untaken(e->board_fd);
		const bool was_settling = r.account.settling;
		const int settle_ms = relay_settle(&r.account, untaken, now_us());
		if (was_settling && !r.account.settling)
			trace(&r, "settled");
		const bool may_hand = relay_may_hand(&r.account, r.present, r.pending_end > 0);
		int waiting = 0;
		if (r.present)
			ioctl(e->master_fd, FIONREAD, &waiting);
		// A host that writes faster than the board takes its bytes leaves many
		// waiting; a host's first key or greeting is a few.
		r.held_back = waiting > relay_bound;
		const short host_events = static_cast<short>((may_hand && !untaken ? POLLIN : 0) |
		                                             (r.pending_end > 0 ? POLLOUT : 0));
		pollfd p[5] = {{e->signal_pipe[0], POLLIN, 0},
		               {e->qemu_out, POLLIN, 0},
		               {r.watch, POLLIN, 0},
		               {e->board_fd, static_cast<short>(r.pending_end == 0 ? POLLIN : 0), 0},
		               {r.present ? e->master_fd : -1, host_events, 0}};
		int timeout = r.watch < 0 && !r.present ? 50 : -1;
		if (may_hand && untaken) {
			timeout = r.untaken_wait_ms;
			r.untaken_wait_ms = r.untaken_wait_ms < 32 ? r.untaken_wait_ms * 2 : 32;
		} else {
			r.untaken_wait_ms = 1;
		}
		if (settle_ms >= 0 && (timeout < 0 || settle_ms < timeout))
			timeout = settle_ms;
		if (poll(p, 5, timeout) < 0 && errno != EINTR)
			break;
		if ((p[0].revents & POLLIN) != 0) {
			unsigned char sig = 0;
			if (read(e->signal_pipe[0], &sig, 1) == 1)
				result = sig;
			break;
		}
		if ((p[1].revents & (POLLIN | POLLHUP)) != 0 && !read_qemu_output(e))
			result = -1;
		// The line first: a host's going is seen before its bytes are read
		// as the next one's.
		if ((p[2].revents & POLLIN) != 0)
			look_at_line(e, &r, read_watch(&r));
		else if (r.watch < 0 && !r.present)
			look_at_line(e, &r, false);
		if ((p[3].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_board(e, &r))
			result = -1;
		if (!r.present)
			continue;
		if ((p[4].revents & POLLIN) != 0 && !hand_to_board(e, &r))
			result = -1;
		if (r.pending_end > 0)
			write_host(e, &r);
		if ((p[4].revents & (POLLHUP | POLLERR)) != 0)
			see_host_go(e, &r, false);
	}
	if (r.watch >= 0)
		close(r.watch);
	if (r.trace >= 0)
		close(r.trace);
	return result;
}
