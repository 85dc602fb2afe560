#include "link.h"

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.h"
#include "link_lock.h"
#include "line_mode.h"
#include "open_advice.h"
#include "startup.h"
#include "uucp_lock.h"
#include "vyx_io_nonblock.h"
#include "wait.h"

paths_error choose_link(const char *read_path, const char *write_path, bool network, link_line *line)
{
	*line = {};
	line->read_path = read_path;
	line->write_path = write_path;
	line->speed = default_line_speed;
	const bool read_network = network && is_network_path(read_path);
	const bool write_network = network && is_network_path(write_path);
	if (read_network || write_network) {
		if (!read_network || !write_network || strcmp(read_path, write_path) != 0)
			return paths_error::mixed;
		switch (parse_network_path(read_path, &line->address)) {
		case address_error::none:
			break;
		case address_error::no_host:
			return paths_error::no_host;
		case address_error::no_port:
			return paths_error::no_port;
		case address_error::bad_port:
			return paths_error::bad_port;
		case address_error::long_host:
			return paths_error::long_host;
		case address_error::open_bracket:
			return paths_error::open_bracket;
		case address_error::after_bracket:
			return paths_error::after_bracket;
		}
		line->kind = line->address.telnet ? link_kind::rfc2217 : link_kind::tcp;
		return paths_error::none;
	}
	struct stat st {};
	const bool device = stat(read_path, &st) == 0 && S_ISCHR(st.st_mode);
	line->kind = device ? link_kind::terminal : link_kind::fifo_pair;
	return paths_error::none;
}

void describe_paths_error(paths_error error, const link_line *line, char *text, size_t size)
{
	switch (error) {
	case paths_error::none:
		snprintf(text, size, "%s", "");
		break;
	case paths_error::mixed:
		snprintf(text, size,
		         "a network link is given as both paths, the same (a file named %s is given as ./%s)",
		         is_network_path(line->read_path) ? line->read_path : line->write_path,
		         is_network_path(line->read_path) ? line->read_path : line->write_path);
		break;
	case paths_error::no_host:
		snprintf(text, size,
		         "%s: no host (tcp:HOST:PORT, rfc2217://HOST:PORT, an IPv6 address as [::1])",
		         line->read_path);
		break;
	case paths_error::no_port:
		snprintf(text, size, "%s: no port (tcp:HOST:PORT, rfc2217://HOST:PORT)", line->read_path);
		break;
	case paths_error::bad_port:
		snprintf(text, size, "%s: bad port: a port is a number from 1 to 65535", line->read_path);
		break;
	case paths_error::long_host:
		snprintf(text, size, "%s: the host name is longer than %d characters", line->read_path,
		         network_host_max);
		break;
	case paths_error::open_bracket:
		snprintf(text, size, "%s: the '[' of an IPv6 address has no ']' (tcp:[::1]:PORT)",
		         line->read_path);
		break;
	case paths_error::after_bracket:
		snprintf(text, size, "%s: the ']' of an IPv6 address is followed by ':PORT' (tcp:[::1]:PORT)",
		         line->read_path);
		break;
	}
}

bool line_has_speed(const link_line *line)
{
	return kind_of(line).without_speed == nullptr;
}

bool speed_allowed(const link_line *line, long baud, char *text, size_t size)
{
	text[0] = '\0';
	if (const char *what = kind_of(line).without_speed; what != nullptr)
		snprintf(text, size, "--speed is for a serial line or rfc2217://: %s is %s", line->read_path,
		         what);
	else if (speed_t code = B0; !line_speed_code(baud, &code))
		snprintf(text, size, "--speed %ld: no such speed of a serial line (%s)", baud,
		         line_speeds_text());
	return text[0] == '\0';
}

bool wait_word_due(long waited_ms, bool said)
{
	return !said && waited_ms >= link_wait_word_ms;
}

const char *describe_wait(const link_line *line, bool connected, char *text, size_t size)
{
	if (kind_of(line).network && !connected)
		snprintf(text, size, "connecting to %s", line->read_path);
	else
		snprintf(text, size, "waiting for the board on %s", line->read_path);
	return text;
}

bool is_hang_up(int got, int error, short revents, bool node_present)
{
	if (!node_present)
		return true;
	if (got < 0)
		return error == EIO || error == ENXIO;
	return got == 0 && (revents & (POLLHUP | POLLERR)) != 0;
}

namespace {

// The write end without waiting, again every 20 ms while nobody reads it
// (ENXIO), until the deadline.
int open_write_until(const char *path, int wait_s)
{
	const long deadline_us = monotonic_us() + wait_s * 1000L * 1000L;
	for (;;) {
		const int fd = io_open(path, O_WRONLY | O_NONBLOCK);
		if (fd >= 0 || errno != ENXIO || monotonic_us() >= deadline_us)
			return fd;
		usleep(20000);
	}
}

// A host's terminal line under the lab's convention: the UUCP locks of both
// paths, taken before either is opened, held until the program ends.
bool take_line_locks(link_line *line)
{
	const bool refused = take_uucp_locks(line->read_path, &line->lock_owner) == uucp_result::in_use ||
	                     take_uucp_locks(line->write_path, &line->lock_owner) == uucp_result::in_use;
	if (refused)
		release_uucp_locks();
	return !refused;
}

link_failure open_files(const link_request *request, link_ends *ends, int *error)
{
	link_line *line = request->line;
	const bool uucp = kind_of(line).terminal && request->role == link_role::host;
	if (uucp && !take_line_locks(line))
		return link_failure::locked;
	ends->fd_in = io_open_read(line->read_path);
	if (ends->fd_in == -1) {
		*error = errno;
		release_uucp_locks();
		return link_failure::read_path;
	}
	if (lock_reader(ends->fd_in) != 0) {
		io_close(ends->fd_in);
		ends->fd_in = -1;
		release_uucp_locks();
		return link_failure::busy;
	}
	// A host reads its named pipe without blocking, as a terminal (below):
	// a wait may say "readable" of a pipe whose writer hung up and came back.
	if (request->role == link_role::host && !kind_of(line).terminal)
		set_nonblocking(ends->fd_in);
	// What the line holds was written for an earlier host.
	if (request->role == link_role::host)
		discard_waiting_input(ends->fd_in);
	// A host's terminal line is opened without waiting for its carrier: it is
	// set CLOCAL at once.
	struct stat out_node {};
	if (uucp && stat(line->write_path, &out_node) == 0 && S_ISCHR(out_node.st_mode))
		ends->fd_out = io_open(line->write_path, O_WRONLY | O_NONBLOCK);
	else
		ends->fd_out = request->wait_s < 0 ? io_open_write(line->write_path)
		                                   : open_write_until(line->write_path, request->wait_s);
	if (ends->fd_out == -1) {
		*error = errno;
		io_close(ends->fd_in);
		ends->fd_in = -1;
		release_uucp_locks();
		return *error == ENXIO && request->wait_s >= 0 ? link_failure::no_reader
		                                               : link_failure::write_path;
	}
	// A host's terminal line carries the bytes raw, at line->speed; its
	// settings are kept for restore_line_modes().
	const int both[] = {ends->fd_in, ends->fd_out};
	if (request->role == link_role::host && std::any_of(std::begin(both), std::end(both), [line](int fd) {
		    return save_line_mode(fd) == 1 && apply_line_mode(fd, line->speed) != 0;
	    })) {
		*error = errno;
		restore_line_modes();
		io_close(ends->fd_in);
		io_close(ends->fd_out);
		*ends = {-1, -1};
		release_uucp_locks();
		return link_failure::speed;
	}
	// A board that comes back gets these settings again. A terminal is read
	// without blocking: another reader may take the byte that a poll saw. A
	// host's writes do not block either (link_write_all waits for room up
	// to its deadline); a board's stay as the pipe unit makes them.
	if (kind_of(line).terminal) {
		line->has_settings = tcgetattr(ends->fd_in, &line->settings) == 0;
		set_nonblocking(ends->fd_in);
		if (request->role == link_role::host)
			set_nonblocking(ends->fd_out);
	}
	return link_failure::none;
}

bool fifo_hung_up(link_line * /*line*/, int fd, int /*got*/, int /*error*/)
{
	pollfd p{fd, POLLIN, 0};
	return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

bool never_on_write(int /*error*/)
{
	return false;
}

bool terminal_hung_up(link_line *line, int fd, int got, int error)
{
	pollfd p{fd, POLLIN, 0};
	short revents = 0;
	if (got == 0 && poll(&p, 1, 0) > 0)
		revents = p.revents;
	struct stat st {};
	return is_hang_up(got, error, revents, stat(line->read_path, &st) == 0);
}

bool terminal_write_hung_up(int error)
{
	return error == EIO || error == ENXIO;
}

// Whether the line at path may be opened: a plain device, or an emulator's
// link that its supervisor still owns and that leads to its terminal. A link
// whose lock nobody holds is stale, and may point at a terminal that another
// program now owns.
static bool link_is_live(const char *path)
{
	const link_owner owner = probe_link(path);
	return owner == link_owner::none || owner == link_owner::live;
}

link_failure terminal_reopen(link_line *line, link_ends *ends)
{
	if (!link_is_live(line->read_path) || !link_is_live(line->write_path))
		return link_failure::read_path;
	const int in = open(line->read_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	if (in < 0)
		return link_failure::read_path;
	const int out = open(line->write_path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
	if (out < 0 || isatty(in) == 0) {
		close(in);
		if (out >= 0)
			close(out);
		return link_failure::write_path;
	}
	if (lock_reader(in) != 0) {
		close(in);
		close(out);
		return link_failure::busy;
	}
	// A new device comes up with the defaults: they are what it gets back at
	// the end; meanwhile the settings of the first open again, what waits on
	// the line dropped, both ends without blocking as at the first open.
	save_line_mode(in);
	if (line->has_settings)
		tcsetattr(in, TCSANOW, &line->settings);
	tcflush(in, TCIOFLUSH);
	*ends = {in, out};
	return link_failure::none;
}

// How long a new connection is listened to before it counts as the board's:
// the server's negotiation, or its refusal, comes at once.
constexpr int settle_ms = 100;

// A connected socket made ready: the telnet opening said, the first 100 ms
// read away (old output, the negotiation), the refusal of a server that
// serves another client told apart. The socket then on both ends.
link_failure start_connection(link_line *line, int fd, link_ends *ends)
{
	line->closed = false;
	line->end_error = 0;
	line->heard_size = 0;
	line->idle_commands = 0;
	const long deadline = monotonic_us() + settle_ms * 1000L;
	if (const auto say_first = kind_of(line).opening; say_first != nullptr) {
		unsigned char opening[telnet_answer_size];
		const size_t size = say_first(line, opening);
		if (link_write_all(fd, opening, size, deadline) < 0) {
			line->closed = true;
			line->end_error = errno;
		}
	}
	char byte = 0;
	for (long left = settle_ms; left > 0 && !line->closed; left = (deadline - monotonic_us()) / 1000)
		link_getc_timeout(line, fd, static_cast<int>(left), &byte);
	if (line->closed) {
		close(fd);
		return link_said_in_use(line) ? link_failure::in_use : link_failure::closed;
	}
	const int out = dup(fd);
	if (out < 0) {
		close(fd);
		return link_failure::refused;
	}
	*ends = {fd, out};
	return link_failure::none;
}

link_failure network_open(const link_request *request, link_ends *ends, int *error)
{
	link_line *line = request->line;
	const long deadline = monotonic_us() + request->wait_s * 1000L * 1000L;
	// A refusal, a connection the server closed at once and a lookup that
	// failed for now are tried again until the deadline; the last is said.
	// A lookup cut short by the last try's few milliseconds is said as the
	// one before it ended.
	int lookup_error = 0;
	const link_watch *watch = request->watch;
	const long start = monotonic_us();
	bool said = false;
	// A watched wait tries for half a second at most, so that what ends it
	// is heard within a second.
	const long try_ms = watch != nullptr ? 500 : 1000;
	for (;;) {
		const long left_ms = request->wait_s < 0 ? try_ms : (deadline - monotonic_us()) / 1000;
		connect_error failure = connect_error::none;
		const int fd = connect_network(
		        &line->address, static_cast<int>(std::clamp(left_ms, 1L, try_ms)), &failure, error);
		if (failure == connect_error::no_host)
			return link_failure::no_host;
		if (failure == connect_error::lookup) {
			if (*error == lookup_timed_out && lookup_error != 0)
				*error = lookup_error;
			lookup_error = *error;
		}
		link_failure last =
		        failure == connect_error::lookup ? link_failure::lookup : link_failure::refused;
		if (fd < 0 && failure == connect_error::refused && *error == ECONNRESET) {
			// The server took the connection and reset it before the connect
			// was seen through: the same end as a reset just after it.
			line->closed = true;
			line->end_error = ECONNRESET;
			last = link_failure::closed;
		}
		if (fd >= 0) {
			last = start_connection(line, fd, ends);
			if (last != link_failure::closed)
				return last;
		}
		if (request->wait_s >= 0 && monotonic_us() >= deadline)
			return last;
		if (watch == nullptr) {
			usleep(100000);
			continue;
		}
		if (wait_word_due((monotonic_us() - start) / 1000, said)) {
			watch->waiting(watch->context, line);
			said = true;
		}
		if (watch->pause(watch->context, 100))
			return link_failure::ended;
	}
}

bool network_hung_up(link_line *line, int /*fd*/, int /*got*/, int /*error*/)
{
	return line->closed;
}

bool network_write_hung_up(int error)
{
	return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT ||
	       error == EHOSTUNREACH;
}

link_failure network_reopen(link_line *line, link_ends *ends)
{
	connect_error failure = connect_error::none;
	int error = 0;
	const int fd = connect_network(&line->address, 200, &failure, &error);
	if (fd < 0)
		return link_failure::refused;
	const link_failure started = start_connection(line, fd, ends);
	if (started == link_failure::closed)
		return link_failure::refused;
	return started == link_failure::in_use ? link_failure::busy : started;
}

// Waits out the rest of a read's time, as a read that found nothing does.
void wait_out(long start_us, int timeout_ms)
{
	if (timeout_ms > 0)
		sleep_until_us(start_us + timeout_ms * 1000L);
}

// Whether a read's time is up: never before its first look.
bool time_up(bool first, long deadline_us, int timeout_ms)
{
	return !first && timeout_ms >= 0 && monotonic_us() >= deadline_us;
}

// What is left of a read's time, as poll() takes it: -1 for a read that
// waits as long as it takes.
int ms_left(long deadline_us, int timeout_ms)
{
	return timeout_ms < 0 ? -1
	                      : static_cast<int>(std::max(0L, (deadline_us - monotonic_us() + 999) / 1000));
}

// A read of a named pipe or a terminal, whose descriptor does not block: a
// wait that said "readable" may be stale by the read (another reader took
// the byte; under select() a writer hung up and came back), and the read
// then waits again, never past the deadline.
int unblocked_read(link_line * /*line*/, int fd, int timeout_ms, char *c)
{
	const long start = monotonic_us();
	const long deadline = start + timeout_ms * 1000L;
	// One look at least, then until the deadline whatever comes.
	for (bool first = true;; first = false) {
		if (time_up(first, deadline, timeout_ms))
			return 0;
		pollfd p{fd, POLLIN, 0};
		const int ready = wait_for(&p, 1, ms_left(deadline, timeout_ms));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return 0;
		if ((p.revents & POLLIN) == 0) {
			wait_out(start, timeout_ms); // a bare hang-up or error
			return 0;
		}
		unsigned char byte = 0;
		const ssize_t got = read(fd, &byte, 1);
		// Taken by another reader since the poll, or a signal: nothing yet.
		if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
			continue;
		if (got == 0) {
			wait_out(start, timeout_ms); // readiness, then end of file
			return 0;
		}
		if (got < 0)
			return -1;
		*c = static_cast<char>(byte);
		return 1;
	}
}

// How long a read waits before each telnet_storm_bytes of a server that
// sends nothing but commands: its storm then costs us little, and it is read
// all the same, so that the data that ends it is seen.
constexpr long storm_pause_us = 10000;

// What a network link's framing makes of a byte from the server: the byte
// of data it is, or -1 for none (a command of the server's, answered by
// deadline_us, or within link_write_ms of now when the read has no deadline).
using receive_byte = int (*)(link_line *line, int fd, unsigned char byte, long deadline_us, int timeout_ms);

int raw_byte(link_line * /*line*/, int /*fd*/, unsigned char byte, long /*deadline_us*/, int /*timeout_ms*/)
{
	return byte;
}

int telnet_byte(link_line *line, int fd, unsigned char byte, long deadline_us, int timeout_ms)
{
	const telnet_step step = telnet_receive(&line->telnet, byte);
	// The answer goes within the read's time, or not at all: a server
	// that reads nothing has its answers dropped.
	if (step.answer_size > 0)
		(void)link_write_all(fd, step.answer, step.answer_size,
		                     timeout_ms < 0 ? monotonic_us() + link_write_ms * 1000L : deadline_us);
	return step.data;
}

// A network link's read: its socket is read until a byte of data comes, an
// end of the connection sets line->closed.
int network_read(link_line *line, int fd, int timeout_ms, char *c, receive_byte receive)
{
	const long start = monotonic_us();
	const long deadline = start + timeout_ms * 1000L;
	// One look at least, then until the deadline whatever comes.
	for (bool first = true; !line->closed; first = false) {
		if (time_up(first, deadline, timeout_ms))
			return 0;
		if (link_kept_negotiating(line) && line->idle_commands % telnet_storm_bytes == 0)
			sleep_until_us(timeout_ms < 0 ? monotonic_us() + storm_pause_us
			                              : std::min(deadline, monotonic_us() + storm_pause_us));
		pollfd p{fd, POLLIN, 0};
		const int ready = wait_for(&p, 1, ms_left(deadline, timeout_ms));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return 0;
		unsigned char byte = 0;
		const ssize_t got = read(fd, &byte, 1);
		// Taken by another reader since the poll, or a signal: nothing yet.
		if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
			continue;
		if (got <= 0) {
			// The end of the stream, or a reset, a time-out of the keep-alive.
			line->closed = true;
			line->end_error = got < 0 ? errno : 0;
			break;
		}
		const int data = receive(line, fd, byte, deadline, timeout_ms);
		if (data < 0) {
			line->idle_commands++;
			continue;
		}
		line->idle_commands = 0;
		if (line->heard_size < sizeof line->heard)
			line->heard[line->heard_size++] = static_cast<char>(data);
		*c = static_cast<char>(data);
		return 1;
	}
	wait_out(start, timeout_ms);
	return 0;
}

int tcp_read(link_line *line, int fd, int timeout_ms, char *c)
{
	return network_read(line, fd, timeout_ms, c, raw_byte);
}

int telnet_read(link_line *line, int fd, int timeout_ms, char *c)
{
	return network_read(line, fd, timeout_ms, c, telnet_byte);
}

int put_wire(int fd, const unsigned char *wire, size_t size, long deadline_us)
{
	return link_write_all(fd, wire, size, deadline_us) < 0 ? -1 : 1;
}

int raw_write(int fd, char c, long deadline_us)
{
	const unsigned char byte = static_cast<unsigned char>(c);
	return put_wire(fd, &byte, 1, deadline_us);
}

// 0xFF, telnet's command byte, goes doubled.
int telnet_write(int fd, char c, long deadline_us)
{
	unsigned char wire[2] = {};
	return put_wire(fd, wire, telnet_escape(static_cast<unsigned char>(c), wire), deadline_us);
}

size_t telnet_opening(link_line *line, unsigned char *bytes)
{
	return telnet_start(&line->telnet, line->speed, bytes);
}

// The kinds, in the order of link_kind.
constexpr link_kind_entry kinds[] = {
        {.kind = link_kind::fifo_pair,
         .name = "named pipe port",
         .capital = "Named pipe port",
         .shows_close = true,
         .without_speed = "a named pipe port",
         .open = open_files,
         .read = unblocked_read,
         .write = raw_write,
         .hung_up = fifo_hung_up,
         .write_hung_up = never_on_write},
        {.kind = link_kind::terminal,
         .name = "serial line",
         .capital = "Serial line",
         .terminal = true,
         .comes_back = true,
         .says_wait = true,
         .taken_by = "another host already reads it",
         .open = open_files,
         .read = unblocked_read,
         .write = raw_write,
         .hung_up = terminal_hung_up,
         .write_hung_up = terminal_write_hung_up,
         .reopen = terminal_reopen},
        {.kind = link_kind::tcp,
         .name = "network link",
         .capital = "Network link",
         .network = true,
         .comes_back = true,
         .says_wait = true,
         .without_speed = "raw TCP, whose server keeps the line's speed (rfc2217:// asks the server "
                          "for one)",
         .taken_by = "the server said \"Port already in use\"",
         .open = network_open,
         .read = tcp_read,
         .write = raw_write,
         .hung_up = network_hung_up,
         .write_hung_up = network_write_hung_up,
         .reopen = network_reopen},
        // The same as tcp but for telnet's framing: its opening, its
        // commands read and answered, 0xFF doubled going out.
        {.kind = link_kind::rfc2217,
         .name = "network link",
         .capital = "Network link",
         .network = true,
         .comes_back = true,
         .says_wait = true,
         .taken_by = "the server said \"Port already in use\"",
         .open = network_open,
         .read = telnet_read,
         .write = telnet_write,
         .opening = telnet_opening,
         .hung_up = network_hung_up,
         .write_hung_up = network_write_hung_up,
         .reopen = network_reopen},
};
static_assert(std::size(kinds) == static_cast<size_t>(link_kind::rfc2217) + 1, "a row for each kind of link");

constexpr bool rows_in_order()
{
	for (size_t i = 0; i < std::size(kinds); i++)
		if (static_cast<size_t>(kinds[i].kind) != i)
			return false;
	return true;
}
static_assert(rows_in_order(), "each kind's row at its place");

} // namespace

const link_kind_entry &kind_of(const link_line *line)
{
	return kinds[static_cast<size_t>(line->kind)];
}

const char *line_kind(const link_line *line, bool capital)
{
	return capital ? kind_of(line).capital : kind_of(line).name;
}

link_failure open_link(const link_request *request, link_ends *ends, int *error)
{
	*ends = {-1, -1};
	block_sigpipe();
	return kind_of(request->line).open(request, ends, error);
}

const char *describe_uucp_lock(const link_line *line, char *text, size_t size)
{
	snprintf(text, size, "%s %s is in use by process %d (a UUCP lock, %s)", line_kind(line, true),
	         line->read_path, static_cast<int>(line->lock_owner.pid), line->lock_owner.file);
	return text;
}

const char *describe_speed_failure(const link_line *line, int error, char *text, size_t size)
{
	snprintf(text, size, "%s %s does not take --speed %ld: %s", line_kind(line, true), line->read_path,
	         line->speed,
	         strerror(error)); // NOLINT(concurrency-mt-unsafe): before any thread
	return text;
}

static void report_link_failure(const link_request *request, link_failure failure, int error)
{
	const link_line *line = request->line;
	char text[512];
	switch (failure) {
	case link_failure::none:
		break;
	case link_failure::read_path:
		report_open_failure(line->read_path, error);
		break;
	case link_failure::busy:
		fprintf(stderr, "%s %s is in use: another %s already reads it\n", line_kind(line, true),
		        line->read_path, request->role == link_role::host ? "host" : "board");
		break;
	case link_failure::locked:
		fprintf(stderr, "%s\n", describe_uucp_lock(line, text, sizeof text));
		break;
	case link_failure::write_path:
	case link_failure::no_reader:
		report_open_failure(line->write_path, error);
		break;
	case link_failure::no_host:
		fprintf(stderr, "Cannot connect to %s\nno such host\n", line->read_path);
		break;
	case link_failure::lookup:
		fprintf(stderr, "Cannot connect to %s\n%s\n", line->read_path, lookup_failure_text(error));
		break;
	case link_failure::refused:
		fprintf(stderr, "Cannot connect to %s\n%s\n", line->read_path,
		        strerror(error)); // NOLINT(concurrency-mt-unsafe): before any thread
		break;
	case link_failure::closed:
		fprintf(stderr, "Cannot connect to %s\n%s\n", line->read_path, link_end_reason(line));
		break;
	case link_failure::in_use:
		fprintf(stderr, "Cannot connect to %s\nthe server said \"Port already in use\"\n",
		        line->read_path);
		break;
	case link_failure::speed:
		fprintf(stderr, "%s\n", describe_speed_failure(line, error, text, sizeof text));
		break;
	case link_failure::ended: // the watch's own doing: nothing to say
		break;
	}
}

link_failure open_link_or_report(const link_request *request, int *fd_in, int *fd_out)
{
	link_ends ends{};
	int error = 0;
	const link_failure failure = open_link(request, &ends, &error);
	if (failure != link_failure::none) {
		report_link_failure(request, failure, error);
		return failure;
	}
	*fd_in = ends.fd_in;
	*fd_out = ends.fd_out;
	return link_failure::none;
}

long link_write_all(int fd, const void *bytes, size_t count, long deadline_us)
{
	const auto *at = static_cast<const unsigned char *>(bytes);
	size_t done = 0;
	while (done < count) {
		const ssize_t put = write(fd, at + done, count - done);
		if (put > 0) {
			done += static_cast<size_t>(put);
			continue;
		}
		if (put < 0 && errno == EINTR)
			continue;
		if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
			return -1;
		// No room: the peer reads nothing for now.
		const long left_us = deadline_us - monotonic_us();
		if (left_us <= 0) {
			errno = EAGAIN;
			return -1;
		}
		pollfd p{fd, POLLOUT, 0};
		if (wait_for(&p, 1, static_cast<int>((left_us + 999) / 1000)) < 0 && errno != EINTR)
			return -1;
	}
	return static_cast<long>(count);
}

int link_getc_timeout(link_line *line, int fd, int timeout_ms, char *c)
{
	return kind_of(line).read(line, fd, timeout_ms, c);
}

int link_put(const link_line *line, int fd, char c, long deadline_us)
{
	return kind_of(line).write(fd, c, deadline_us);
}

int link_putc(const link_line *line, int fd, char c)
{
	return link_put(line, fd, c, monotonic_us() + link_write_ms * 1000L);
}

bool link_said_in_use(const link_line *line)
{
	constexpr char in_use[] = "Port already in use";
	constexpr size_t size = sizeof in_use - 1;
	return line->heard_size >= size && memcmp(line->heard, in_use, size) == 0;
}

// Only a telnet link's reads count commands.
bool link_kept_negotiating(const link_line *line)
{
	return line->idle_commands >= telnet_storm_bytes;
}

// The errors a connection ends with, said as what happened.
struct end_reason {
	int error;
	// cppcheck-suppress unusedStructMember ; read through find_if
	const char *text;
};
constexpr end_reason end_reasons[] = {
        {0, "the server closed the connection"},
        {ECONNRESET, "the server reset the connection"},
        {ETIMEDOUT, "the connection timed out: the server stopped answering"},
        {EPIPE, "the server closed the connection"},
};

const char *link_end_reason(const link_line *line)
{
	if (!line->closed)
		return "";
	const auto *row = std::find_if(std::begin(end_reasons), std::end(end_reasons),
	                               [line](const end_reason &r) { return r.error == line->end_error; });
	if (row != std::end(end_reasons))
		return row->text;
	return strerror(line->end_error); // NOLINT(concurrency-mt-unsafe): said by one thread
}
