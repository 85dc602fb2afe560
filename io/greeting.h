// The greeting's loop over a board's link, by the plan of protocol/greeting_plan.h.
#ifndef LEDLINK_GREETING_H
#define LEDLINK_GREETING_H

#include "greeting_plan.h"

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

// Greets through link: true when the board answered 'h'.
bool greet_board(const greeting_link *link, const greeting_plan *plan);

#endif
