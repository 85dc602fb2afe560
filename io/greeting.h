// The greeting that opens a session with a board: 'h' until 'h' comes back.
// A board's line may drop the first bytes after an open (an emulator's just
// started, or QEMU's pseudo-terminal that looks at its line once a second),
// so one 'h' is not enough; the answers to the greetings sent before the one
// answered may still come, and are read away before the session goes on, so
// that they are taken for nobody's reply. ledcheck greets this way before its
// checks, and the emulator's supervisor before it makes its link.
#ifndef LEDLINK_GREETING_H
#define LEDLINK_GREETING_H

// How a greeter reaches its board: send writes one byte; reply waits up to
// ms for the next reply byte (LED events skipped) and returns 1 with it, or
// 0; drain reads for ms and drops what comes; closed, when given, says that
// the link has closed, and the greeting gives up; waiting, when given, is
// told once when the greetings have gone unanswered for link_wait_word_ms.
struct greeting_link {
	void *context;
	void (*send)(void *context, char c);
	int (*reply)(void *context, int ms, char *c);
	void (*drain)(void *context, int ms);
	bool (*closed)(void *context);
	void (*waiting)(void *context);
};

struct greeting_plan {
	int tries;              // at most this many 'h'
	int reply_ms;           // each waited for this long
	int drain_ms;           // what comes after an answer is read away this long
	bool drain_after_first; // even when the first 'h' was answered (a serial line)
};

// Greets through link: true when the board answered 'h'.
bool greet_board(const greeting_link *link, const greeting_plan *plan);

#endif
