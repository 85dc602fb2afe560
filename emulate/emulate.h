// ledlink-emulate: the emulated board's supervisor. It starts QEMU with the
// board's image, its serial port on a socket of ours, greets the firmware
// there, and serves it on a pseudo-terminal of its own, whose slave PATH
// (the link) leads to: a relay, the bytes copied each way at once. It owns
// the link through PATH.lock (io/link_lock.h) for its whole life, and ends
// QEMU and removes everything it made on every way out.
//
// The relay sees a host open the terminal as it happens (inotify's IN_OPEN on
// Linux; elsewhere a look every 50 ms while nobody has it), and its leaving
// as the master's hang-up. While no host has the line, what the board sends
// is read and dropped, as a real board's USB serial port drops it, and what
// a host left unread is flushed when it goes: no host reads bytes sent before
// it opened the line. While nothing happens the supervisor sleeps in one poll.
//
// The board answers every byte it takes with one reply, so the relay hands
// it a host's bytes a few at a time (relay_bound), and only once the board
// has taken the last ones from its socket; the rest wait in the terminal,
// where the host's writes wait as on a full line. When the host goes, what
// it wrote that the board has not taken is dropped, and so are the answers
// still owed to it: nothing a host sent reaches a later host, and no more
// than those few bytes reach the board after it left.
#ifndef LEDLINK_EMULATE_H
#define LEDLINK_EMULATE_H

#include <sys/types.h>

#include <cstddef>

struct emulate_options {
	const char *image;   // the firmware image QEMU loads (load, below)
	const char *machine; // QEMU's -M
	int serial;          // which of the machine's serial ports is the board's (0 first)
	const char *link;    // the link to make
	const char *trace;   // QEMU's trace of memory writes into this file, or nullptr
	const char *qemu;    // the QEMU program, looked up on PATH: the machine's (qemu_of_machine)
	const char *load;    // QEMU's option that loads the image, -kernel or -bios
	const char *package; // the Debian package that has qemu, for a message
	bool detach;         // return once the board has answered, leaving it running
	const char *probe;   // --probe LINK: only say whether LINK is a live emulator's
};

// qemu_program.cpp
// The QEMU program for a machine, the option that loads an image into it,
// and the Debian package with the program: qemu-system-avr and -bios for
// the ATmega boards (its AVR machines ignore -kernel), qemu-system-arm and
// -kernel for every other.
struct qemu_program {
	const char *machine;
	const char *program;
	const char *load;
	const char *package;
};
const qemu_program &qemu_of_machine(const char *machine);

// options.cpp
// Reads the command line into *options. Returns -1 to go on, else the exit
// status after the usage, the help or an error was printed.
int read_emulate_options(int argc, char **argv, emulate_options *options);

// relay_record.cpp: the relay's account of the board's answers, decisions
// only; and what of a folder is the supervisor's own.
// A host's bytes go to the board this many at a time at most.
inline constexpr int relay_bound = 16;
// A host that goes while answers are owed to it leaves the relay settling:
// the board's replies are dropped, and no host's bytes go to it, until they
// have come. A board that loses bytes is waited for this long after its last
// reply, and none for longer than relay_settle_most_us.
inline constexpr long relay_quiet_us = 500000;
inline constexpr long relay_settle_most_us = 2000000;

struct relay_account {
	int owed;      // bytes handed to the board, less its replies since
	bool settling; // a host went with answers owed to it
	long since_us; // settling since
	long quiet_us; // the board's last reply while settling, or the start
};

// n of a host's bytes went to the board.
void relay_handed(relay_account *a, int n);
// n bytes came from the board at now_us: its replies (every byte but an LED
// event) count against what it owes.
void relay_answered(relay_account *a, const char *buf, int n, long now_us);
// A host went at now_us; untaken: the board has not taken all it was handed.
void relay_host_went(relay_account *a, bool untaken, long now_us);
// Ends the settling once the board owes nothing and has taken all, or its
// time is up. Returns the milliseconds until it should be looked at again,
// or -1 when the relay is not settling.
int relay_settle(relay_account *a, bool untaken, long now_us);
// Whether a host's bytes may go to the board now: a host is there, the relay
// is not settling, and the host has read what the board sent it.
bool relay_may_hand(const relay_account *a, bool present, bool replies_waiting);

// The private folder's name in TMPDIR, and its socket's in it.
inline constexpr const char *emulator_folder_prefix = "ledlink-emulate.";
inline constexpr const char *emulator_socket_name = "board";
// Whether path names a folder of the kind the supervisor makes
// (/…/ledlink-emulate.XXXXXX, absolute): the only kind that it removes for a
// supervisor that was killed.
bool is_emulator_folder(const char *path);

// What the supervisor made, for its clean-up (the descriptors -1, the flags
// false until made).
struct emulator {
	int lock_fd;    // the held lock on PATH.lock
	bool made_link; // PATH is ours to remove: the link of link_dev, link_ino
	dev_t link_dev;
	ino_t link_ino;
	char stale_line[256]; // the terminal a killed supervisor's link at PATH leads to, or ""
	char folder[4096];    // the private folder of the socket, or ""
	char socket_path[4096];
	int listen_fd;
	int board_fd; // QEMU's end of the board's serial port
	pid_t qemu_pid;
	int qemu_out;         // QEMU's standard output and error
	char qemu_text[2048]; // what QEMU said, for a message when it ends
	int master_fd;        // the link's terminal
	char line[256];       // its slave's path
	int signal_pipe[2];   // a byte per ending signal
};

// qemu.cpp
// Makes the private folder and its listening socket, starts QEMU on it and
// accepts QEMU's connection: false after saying why.
bool start_qemu(emulator *e, const emulate_options *options);
// Reads what QEMU printed into e->qemu_text; false at its end.
bool read_qemu_output(emulator *e);
// Says "the emulator ended" and when (" at its start", or ""), with what QEMU said.
void say_qemu_ended(emulator *e, const char *when);
// Whether QEMU has ended; its pid is then waited for, and e->qemu_pid is -1.
bool qemu_ended(emulator *e);
// Ends QEMU, gently first, and waits for it.
void end_qemu(emulator *e);

// relay.cpp
// Whether a host has the terminal open, from the master's poll result.
bool host_present(short master_revents);
// Opens the link's pseudo-terminal, raw: false after saying why.
bool open_terminal(emulator *e);
// The board's greeting on its socket: true when it answered.
bool greet_emulated_board(emulator *e);
// The relay, until QEMU ends (status 2, said) or an ending signal comes
// (its number returned).
int run_relay(emulator *e);

#endif
