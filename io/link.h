// Opening a link: the two paths of one program, in the order that lets either
// end start first. What kind of line they name is chosen once, when the paths
// are read: a FIFO pair, a terminal (a board's serial line, an emulator's
// pseudo-terminal), or a network serial server (io/network.h), raw TCP or
// telnet's RFC 2217. Each kind is one row of a table here (link_kind_entry):
// how it opens, reads a byte within a deadline and writes one, how a hang-up
// shows, how it opens again once its board has come back, what it is called
// and what it is; the programs ask the row, never the descriptor nor the kind.
//
// A FIFO pair or a terminal: the read end is opened first, without waiting
// for a writer, and locked, so that a second reader of the same line is
// refused; a host then reads away what the line still holds for an earlier
// host (a host's terminal line is first locked the lab's way as well, its
// UUCP locks taken before the open, uucp_lock.h); last comes the write end,
// whose open waits until the other end reads (ledctl, ledsim), or is tried
// again and again until a deadline (ledcheck, which reports a board that never
// comes instead of waiting for it). A network link is one connection on both
// descriptors, tried again until the same deadline; what the server sends in
// its first 100 ms is read away, and a server that refuses us for another
// client is told from a board. A terminal's read end, a host's terminal write
// end and a network link's socket are used without blocking, so that whoever
// else touches the line, no read or write waits past its deadline. SIGPIPE
// is blocked first, so that a write to a peer that has gone fails instead of
// ending us. A host switches an end that is a terminal line to raw mode
// (line_mode.h); it puts the line back with restore_line_modes() on its way
// out.
#ifndef LEDLINK_LINK_H
#define LEDLINK_LINK_H

#include <cstddef>

#include <termios.h>

#include "network.h"
#include "telnet.h"
#include "uucp_lock.h"

enum class link_kind : unsigned char { fifo_pair, terminal, tcp, rfc2217 };

// One line, as the program that opened it keeps it.
struct link_line {
	link_kind kind;
	const char *read_path;
	const char *write_path;
	network_address address; // tcp, rfc2217
	bool has_settings;       // a terminal's settings at the first open, in settings
	struct termios settings;
	telnet_state telnet; // rfc2217
	long speed;          // terminal, rfc2217: the speed set, or asked of the server (115200)
	bool closed;         // network: the server closed the connection, or it broke
	int end_error;       // with closed: 0 for the server's FIN, else the read's errno
	char heard[32];      // network: the first bytes of the stream since the connect
	size_t heard_size;
	uucp_owner lock_owner; // terminal: who holds the line's UUCP lock (locked)
	long idle_commands;    // telnet: bytes of commands since the last byte of data
};

enum class paths_error : unsigned char {
	none,
	mixed,
	no_host,
	no_port,
	bad_port,
	long_host,
	open_bracket,
	after_bracket
};

// Chooses the kind of the line read_path and write_path name and fills
// *line for it: a network link when both name the same network path (a
// network path on one side only is mixed); a terminal when read_path is a
// character device now; else a FIFO pair. Without network, every path is a
// file's. Returns none, or what is wrong with the paths.
paths_error choose_link(const char *read_path, const char *write_path, bool network, link_line *line);

// The usage error for error, naming the path: "PATH: no port: ...".
void describe_paths_error(paths_error error, const link_line *line, char *text, size_t size);

// Whether the line has a speed of ours: a terminal's, an rfc2217:// server's
// (its row has no without_speed).
bool line_has_speed(const link_line *line);

// Whether --speed BAUD may be given for the line: a terminal's speed is set
// as it is opened, an rfc2217:// server is asked for it; a FIFO pair has
// none, and a tcp: server keeps its own. Pure. When it may not, or when
// baud is no speed a line takes, the usage error is put into text.
bool speed_allowed(const link_line *line, long baud, char *text, size_t size);

enum class link_role : unsigned char { host, board };

// Who hears of a long wait on a terminal or a network link, and may end
// it: a host that reads keys ends it on q, one that does not says what
// ends it (Ctrl-C). A FIFO pair's wait is never told: it is silent.
struct link_watch {
	void *context;
	// Said once, when the wait has lasted link_wait_word_ms: what it waits
	// for (describe_wait).
	void (*waiting)(void *context, const link_line *line);
	// Between tries: waits up to ms, and says whether to end the wait.
	bool (*pause)(void *context, int ms);
};

// How long a wait goes on before it is said.
inline constexpr int link_wait_word_ms = 1000;

// Whether the word of a wait is due: it has lasted link_wait_word_ms and
// has not been said. Pure.
bool wait_word_due(long waited_ms, bool said);

// What a host waits for on the line, into text: "connecting to LINK" while
// a network link connects, else "waiting for the board on PATH"; returns text.
const char *describe_wait(const link_line *line, bool connected, char *text, size_t size);

struct link_request {
	link_line *line;
	link_role role; // a host discards old input; the busy message names the other reader
	int wait_s;     // < 0: wait for a reader of write_path as long as it takes; else at most wait_s s
	const link_watch *watch; // told of a network link's connecting, or nullptr
};

// What failed: an open of one path (read_path, write_path, with its errno),
// another reader (busy), a live program's UUCP lock on a terminal line
// (locked, its owner in line->lock_owner), nobody reading within the wait
// (no_reader); on a network, a name that does not resolve (no_host), a
// lookup that failed for now or did not end within the wait (lookup, with
// the lookup's EAI_ code), no connection within the wait (refused, with its
// errno), a server that took the connection and closed or reset it (closed:
// link_end_reason says which), a server that serves another client (in_use);
// a terminal that does not take line->speed (speed, with its errno); a wait
// that the request's watch ended (ended).
enum class link_failure : unsigned char {
	none,
	read_path,
	busy,
	locked,
	write_path,
	no_reader,
	no_host,
	lookup,
	refused,
	closed,
	in_use,
	speed,
	ended
};

struct link_ends {
	int fd_in;  // read end, or -1
	int fd_out; // write end, or -1
};

// Opens both ends. Returns none with both descriptors in *ends, or what
// failed, with *error the errno of a failed open and nothing left open.
link_failure open_link(const link_request *request, link_ends *ends, int *error);

// open_link as ledctl and ledsim use it: the two descriptors into *fd_in and
// *fd_out and none, or the failure after saying on standard error why: "Cannot open named
// pipe port PATH" and the reason on a line of its own, or "Named pipe port
// PATH is in use: another host already reads it" (board, for a board),
// "Serial line PATH is in use by process PID (a UUCP lock, LOCKFILE)";
// "Cannot connect to LINK" and the reason for a network link, or
// describe_speed_failure's text.
link_failure open_link_or_report(const link_request *request, int *fd_in, int *fd_out);

// "Serial line PATH is in use by process PID (a UUCP lock, LOCKFILE)", for
// a line that open_link found locked, into text; returns text.
const char *describe_uucp_lock(const link_line *line, char *text, size_t size);

// "Serial line PATH does not take --speed BAUD: REASON", for a line that
// open_link could not set to line->speed (error its errno), into text;
// returns text. A usage error: the programs end with status 2.
const char *describe_speed_failure(const link_line *line, int error, char *text, size_t size);

// What a kind of line is and does: its row of the table in link.cpp. What
// a row leaves out is false, or nullptr.
struct link_kind_entry {
	link_kind kind;
	const char *name;         // in messages: "named pipe port", "serial line", "network link"
	const char *capital;      // the same at the start of a sentence: "Named pipe port"
	bool terminal = false;    // a terminal line: raw mode, its settings, UUCP locks, other openers
	bool network = false;     // a server stands between us and the board
	bool comes_back = false;  // a board that goes away is waited for, and opened again
	bool shows_close = false; // the board's closing of its end is seen (after 'b')
	bool says_wait = false;   // a long wait for the board is said (a FIFO pair's stays silent)
	// What the line is where --speed is not for it ("a named pipe port"), or
	// nullptr for a line with a speed of ours.
	const char *without_speed = nullptr;
	// Who holds the line when it comes back taken (reopen gave busy).
	const char *taken_by = nullptr;
	link_failure (*open)(const link_request *, link_ends *, int *error);
	// A byte from the board within timeout_ms: link_getc_timeout().
	int (*read)(link_line *, int fd, int timeout_ms, char *c);
	// The byte c onto the line by deadline_us, framed as the line frames it:
	// link_put().
	int (*write)(int fd, char c, long deadline_us);
	// What a new connection is told first, into bytes (at most
	// telnet_answer_size), and its size; nullptr when nothing is.
	size_t (*opening)(link_line *, unsigned char *bytes) = nullptr;
	// Whether a receive result (got, with error when got < 0) on fd means
	// that the board's end has gone.
	bool (*hung_up)(link_line *, int fd, int got, int error);
	// Whether a write that failed with error means it.
	bool (*write_hung_up)(int error);
	// One try at opening it again: none, busy (another host has it), or
	// another failure; nullptr for a line that does not come back.
	link_failure (*reopen)(link_line *, link_ends *) = nullptr;
};

const link_kind_entry &kind_of(const link_line *line);

// What the programs call the line: its kind's name, capitalised when capital.
const char *line_kind(const link_line *line, bool capital);

// Whether a receive result means that a terminal line has hung up: a read
// that failed with EIO or ENXIO; nothing read (got 0) with POLLHUP or
// POLLERR in revents; or the device node gone.
bool is_hang_up(int got, int error, short revents, bool node_present);

// A byte from the board within timeout_ms, as io_getc_timeout() gives it.
// A terminal's and a network link's descriptors are read without blocking:
// a byte that another reader of the line took after the poll is "nothing
// yet", and the poll goes on for the rest of the time-out, so no call waits
// past it. On a telnet link the server's commands are consumed and answered
// on the way, within the same time-out: bytes that yield no data count
// against it, and a server that sends nothing but commands is read slowly
// (link_kept_negotiating). On any network link an end of the connection
// sets line->closed.
int link_getc_timeout(link_line *line, int fd, int timeout_ms, char *c);

// The one write of a link's bytes: writes count bytes to fd, EINTR tried
// again, a short write or a full descriptor (EAGAIN) finished as room comes,
// until deadline_us on the monotonic clock (a deadline already passed: what
// goes at once). Returns count, or -1 with errno: the write's, or EAGAIN when
// the deadline came first (a part may have gone). A blocking descriptor (a
// named pipe's) blocks in write() as it always does.
long link_write_all(int fd, const void *bytes, size_t count, long deadline_us);

// How long link_putc() waits for room on a link that takes nothing.
inline constexpr int link_write_ms = 200;

// Writes the byte c for the board (0xFF doubled on a telnet link) with
// link_write_all() by deadline_us. Returns 1, or -1 with errno.
int link_put(const link_line *line, int fd, char c, long deadline_us);

// link_put() within link_write_ms.
int link_putc(const link_line *line, int fd, char c);

// Whether the server's first words on a network link were that the port is
// in use ("Port already in use", ser2net's, before it closes).
bool link_said_in_use(const link_line *line);

// Whether a telnet server has sent only commands (negotiation, NOP,
// subnegotiation) for long: at least telnet_storm_bytes since its last byte
// of data.
inline constexpr long telnet_storm_bytes = 1024;
bool link_kept_negotiating(const link_line *line);

// Why a network link ended, or would not start: "the server closed the
// connection" (its FIN), "the server reset the connection", the server's
// "Port already in use", another error of the connection; "" while it has
// not ended.
const char *link_end_reason(const link_line *line);

#endif
