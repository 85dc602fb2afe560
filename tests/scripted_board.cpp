// The scripted board: see scripted_board.h.
#include "scripted_board.h"

#include <unistd.h>

#include "clock.h"
#include "harness.h"
#include "ledsim.h"
#include "vyx_io_nonblock.h"

void PrintTo(const fault &c, std::ostream *os)
{
	*os << c.name;
}

// A board built from the simulator's decisions, with the given fault. Its
// cycles keep to the clock, not to the count of its sleeps as ledsim's do,
// so that a loaded machine makes its periods jitter but not run slow.
void run_board_on(int in, int out, const fault &f, const std::atomic<bool> &stop)
{
	sim_data s = sim_data_initial;
	int elapsed = 0, replies = 0, commands = 0;
	long cycle_end_us = monotonic_us();
	long cycle = 0, release_at = -1; // replies are held back until that cycle
	std::string held;
	bool started = false; // the banner was sent
	if (f.banner_after_ms > 0) {
		// Booting: what comes meanwhile waits in the line.
		sleep_ms(f.banner_after_ms);
		for (const char b : f.banner)
			io_putc(out, b);
		started = true;
	}
	const auto reply = [&](char r) {
		if (release_at >= 0)
			held += r;
		else
			io_putc(out, r);
	};
	while (!stop && !s.quit && out >= 0) {
		char c = 0;
		if (release_at >= 0 && cycle >= release_at) {
			for (char r : held)
				io_putc(out, r);
			held.clear();
			release_at = -1;
		}
		if (f.stray_ms > 0 && s.blinking == f.stray_while_blinking && cycle % (f.stray_ms / 10) == 0)
			io_putc(out, f.stray);
		cycle++;
		if (f.answers >= 0 && replies >= f.answers) {
			usleep(10000); // gone quiet: reads nothing, sends nothing
			continue;
		}
		if (io_getc_timeout(in, 0, &c) == 1) {
			if (f.answers >= 0)
				++replies;
			const bool was_blinking = s.blinking;
			sim_command(&s, static_cast<unsigned char>(c));
			if (f.blink_after_s && c == 's')
				s.blinking = was_blinking;
			if (f.h_answers_a && c == 'h')
				s.reply = 'a';
			if (f.late != 0 && c == f.late && release_at < 0)
				release_at = cycle + 30;
			if (f.slow_every > 0 && ++commands % f.slow_every == 0 && release_at < 0)
				release_at = cycle + 15;
			const char r = f.zero_replies ? '\0' : s.reply;
			if (!f.banner.empty() && !started)
				for (const char b : f.banner)
					io_putc(out, b);
			started = true;
			if (f.silent != 0 && c == f.silent) {
			} else if (!f.z_answer.empty() && c == 'z') {
				for (const char b : f.z_answer)
					reply(b);
			} else if (f.twice != 0 && c == f.twice && release_at < 0) {
				// Both in one write, as a UART sends them back to back.
				const char both[2] = {r, r};
				(void)!write(out, both, sizeof both);
			} else if (f.drop_every == 0 || ++replies % f.drop_every != 0) {
				reply(r);
				if (f.twice != 0 && c == f.twice)
					reply(r);
			}
		}
		for (int i = 0; f.flood && i < 20; i++) {
			io_putc(out, s.next_on ? 'x' : 'o');
			s.next_on = !s.next_on;
		}
		cycle_end_us += f.slow ? 12500 : 10000;
		sleep_until_us(cycle_end_us);
		if (const char event = blink_tick(&s, &elapsed)) {
			io_putc(out, event);
			if (f.double_events)
				io_putc(out, event);
		}
	}
}

void run_faulty_board(const fifo_dir &pipes, const fault &f, const std::atomic<bool> &stop)
{
	run_faulty_board_on(pipes.command, pipes.reply, f, stop);
}

void run_faulty_board_on(const std::string &command, const std::string &reply, const fault &f,
                         const std::atomic<bool> &stop)
{
	const int in = open_read_now(command);
	const int out = open_write_within(reply, 10000);
	run_board_on(in, out, f, stop);
	close(in);
	if (out >= 0)
		close(out);
}
