// scripted-board: the tests' scripted board as a program of its own, for
// make lab-check: one fault by name, on a FIFO pair, until a signal ends it.
//
//   scripted-board FAULT COMMAND-FIFO REPLY-FIFO
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "scripted_board.h"

namespace {

std::atomic<bool> stop{false};

void note_signal(int)
{
	stop = true;
}

const fault faults[] = {
        {.name = "none", .failing_check = ""},
        {.name = "h_answered_a", .failing_check = "replies", .h_answers_a = true},
        {.name = "double_events", .failing_check = "alternation", .double_events = true},
};

} // namespace

int main(int argc, char *argv[])
{
	const fault *chosen = nullptr;
	for (const fault &f : faults)
		if (argc == 4 && strcmp(argv[1], f.name) == 0)
			chosen = &f;
	if (chosen == nullptr) {
		fprintf(stderr,
		        "usage: scripted-board none|h_answered_a|double_events COMMAND-FIFO REPLY-FIFO\n");
		return 2;
	}
	signal(SIGTERM, note_signal);
	signal(SIGINT, note_signal);
	signal(SIGPIPE, SIG_IGN);
	// Session after session, as a board that stays on.
	while (!stop)
		run_faulty_board_on(argv[2], argv[3], *chosen, stop);
	return 0;
}
