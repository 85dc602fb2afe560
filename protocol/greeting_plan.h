// The greeting that opens a session with a board: 'h' until 'h' comes back.
// A board's line may drop the first bytes after an open (an emulator's just
// started, or QEMU's pseudo-terminal that looks at its line once a second),
// so one 'h' is not enough; the answers to the greetings sent before the one
// answered may still come, and are read away before the session goes on, so
// that they are taken for nobody's reply. ledcheck greets this way before its
// checks, and the emulator's supervisor before it makes its link; each with a
// plan of its own, and through the one loop of io/greeting.h.
#ifndef LEDLINK_GREETING_PLAN_H
#define LEDLINK_GREETING_PLAN_H

struct greeting_plan {
	int tries;              // at most this many 'h'
	int reply_ms;           // each waited for this long
	int drain_ms;           // what comes after an answer is read away this long
	bool drain_after_first; // even when the first 'h' was answered (a serial line)
};

#endif
