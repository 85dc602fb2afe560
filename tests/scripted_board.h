// A scripted board for the tests and make lab-check: the simulator's own
// decisions with one fault each, on a FIFO pair, its cycles kept to the
// clock, so that a loaded machine makes its periods jitter but not run slow.
#ifndef LEDLINK_SCRIPTED_BOARD_H
#define LEDLINK_SCRIPTED_BOARD_H

#include <atomic>
#include <ostream>
#include <string>

#include "processes.h"

struct fault {
	const char *name;
	const char *failing_check;
	bool h_answers_a = false;
	bool slow = false;          // cycles 25% long
	bool double_events = false; // each event sent twice
	bool blink_after_s = false; // 's' is answered but does not stop
	int drop_every = 0;         // every n-th reply is not sent
	bool flood = false;         // events, alternating, as fast as the pipe takes them
	int answers = -1;           // answers this many commands, then nothing more; -1: all
	std::string z_answer = "";  // when set, what 'z' is answered with instead of 'f'
	// Bytes the protocol does not have:
	int stray_ms = 0;                  // every stray_ms, the byte stray, unasked
	char stray = 0;                    //
	bool stray_while_blinking = false; // else while idle
	char twice = 0;                    // this command is answered twice
	char late = 0;                     // this command's reply comes 300 ms late, those after it behind it
	bool zero_replies = false;         // every reply is 0x00
	int slow_every = 0;                // every n-th command's reply comes 150 ms late
	const char *names = nullptr;       // what the failing row says came
	const char *or_names = nullptr;    // or says so, where a stray met a command
	char silent = 0;                   // this command is never answered
	std::string banner = "";           // sent before the first answer, as a board's start
	int banner_after_ms = 0;           // when set, the board starts that long, then sends the banner
};

void PrintTo(const fault &c, std::ostream *os);

// Runs the board on descriptors in (commands) and out (replies) until stop.
void run_board_on(int in, int out, const fault &f, const std::atomic<bool> &stop);
// Runs the board on the FIFO pair until stop.
void run_faulty_board(const fifo_dir &pipes, const fault &f, const std::atomic<bool> &stop);
// Runs the board on the command FIFO and the reply FIFO at these paths.
void run_faulty_board_on(const std::string &command, const std::string &reply, const fault &f,
                         const std::atomic<bool> &stop);

#endif
