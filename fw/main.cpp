// ledlink firmware: the board's side of the protocol on an STM32. The
// USART's receive interrupt puts each command byte into a small ring, and
// SysTick counts 10 ms ticks while the board blinks. The main loop sleeps
// until there is work, then answers every byte the ring holds, in order and
// one reply each, and serves every due tick, one byte and one tick in turn,
// so that an LED event waits at most one reply. The board's decisions, the
// same calls as ledsim's, decide what each byte and each tick do, what the
// LED shows, and whether ticks are needed at all. Replies and events are
// written by the loop alone, so they never interleave. A board does not end:
// 'b' is answered, blinking stops with the LED off, and the board goes on
// serving.
#include <cstdint>

#include "board.h" // the decisions, shared with ledsim
#include "boards.h"
#include "cortex_m.h"
#include "family.h" // the board's family: its registers and its few drivers
#include "protocol.h"
#include "receive_ring.h"

namespace {

usart_registers &usart()
{
	return *reinterpret_cast<usart_registers *>(board.usart_base);
}
systick_registers &systick()
{
	return *reinterpret_cast<systick_registers *>(systick_base);
}

receive_ring ring;
volatile std::uint32_t ticks;
// Set by the receive interrupt when the ring was full and it left the byte
// in the data register; cleared by the loop once it has made room.
volatile bool receive_paused;

// The pin is only ever written: the emulator's GPIO reads are not to be
// trusted. The record says which level lights the LED.
void led_write(bool on)
{
	family_pin_write(board.led, on != (board.led_lit == level::low));
}

void nvic_enable(unsigned irq)
{
	reg *iser = reinterpret_cast<reg *>(nvic_iser_base);
	iser[irq / 32] = 1U << (irq % 32);
}

void nvic_disable(unsigned irq)
{
	reg *icer = reinterpret_cast<reg *>(nvic_icer_base);
	icer[irq / 32] = 1U << (irq % 32);
}

void uart_init()
{
	family_start_usart();
	usart().BRR = usart_brr(board.usart_hz, board.baud);
	usart().CR1 = USART_CR1_UE | USART_CR1_TE | USART_CR1_RE | USART_CR1_RXNEIE;
	nvic_enable(board.usart_irq);
}

// Transmission polls TXE: one byte at a time, at the line's own rate (87 us
// a byte at 115200 baud), while the receive interrupt goes on filling the ring.
void uart_write_byte(char c)
{
	while ((usart().SR & USART_SR_TXE) == 0) {
	}
	usart().DR = static_cast<std::uint8_t>(c);
}

// The USART holds the byte it has until the loop makes room: a real one
// overruns (ORE) only when a further byte comes meanwhile, and the emulator
// hands over the next byte only once this one is read. The NVIC line is
// masked too, as QEMU 7 keeps the interrupt raised until DR is read.
void receive_pause()
{
	usart().CR1 = usart().CR1 & ~USART_CR1_RXNEIE;
	nvic_disable(board.usart_irq);
	receive_paused = true;
}

// Called by the loop, with interrupts masked, after it has taken a byte.
void receive_resume()
{
	receive_paused = false;
	usart().CR1 = usart().CR1 | USART_CR1_RXNEIE;
	nvic_enable(board.usart_irq);
}

// SysTick runs only while the board's decisions need its ticks
// (tick_needed): an idle board takes no interrupt until a byte comes.
// Started, it counts a whole tick from now, so a blink command's first event
// comes within one period of it, as blink_tick's counter stood still.
void systick_start()
{
	systick().LOAD = systick_reload(board.core_hz, cycle_ms);
	systick().VAL = 0;
	systick().CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
}

// Stops it, takes back a tick that is pending, and returns the ticks counted,
// all of which the loop then counts as served: a tick that came after the
// board stopped blinking has nothing to send.
std::uint32_t systick_stop()
{
	systick().CTRL = 0;
	*reinterpret_cast<reg *>(scb_icsr) = SCB_ICSR_PENDSTCLR;
	return ticks;
}

// Sleeps until there is work: a byte in the ring or a tick the loop has not
// served; with SysTick stopped, only a byte wakes it. Interrupts are masked
// around the test so that neither can come between the test and wfi and be
// slept through; wfi wakes on a pending interrupt all the same, and the
// interrupt runs once they are unmasked.
void wait_for_work(std::uint32_t served)
{
	asm volatile("cpsid i" ::: "memory");
	while (ticks == served && ring_count(&ring) == 0) {
		asm volatile("wfi");
		asm volatile("cpsie i" ::: "memory");
		asm volatile("cpsid i" ::: "memory");
	}
	asm volatile("cpsie i" ::: "memory");
}

// The benchmark's echo image (LEDLINK_ECHO_ONLY) sends every byte back as it
// is, with the same loop around it: the floor of the reply latency.
#if defined(LEDLINK_ECHO_ONLY)
inline constexpr bool echo_only = true;
#else
inline constexpr bool echo_only = false;
#endif

void show_led(led_change change)
{
	if (change != led_change::none)
		led_write(change == led_change::on);
}

// One command byte: the shared decision, its reply, and the LED.
void answer(sim_data *sim, int byte)
{
	if constexpr (echo_only) {
		uart_write_byte(static_cast<char>(byte));
		return;
	}
	board_command(sim, static_cast<unsigned char>(byte));
	uart_write_byte(sim->reply);
	show_led(led_after_command(static_cast<char>(byte), sim->reply));
}

// One 10 ms tick: the blink counter, and the LED with its event.
void serve_tick(sim_data *sim, int *elapsed)
{
	const char event = blink_tick(sim, elapsed);
	if (event != 0) {
		show_led(led_after_event(event));
		uart_write_byte(event);
	}
}

} // namespace

// The line's error counts, the first record of RAM's data (sections.ld), at
// a fixed place a debugger finds by its name.
extern "C" {
[[gnu::section(".bss.line_errors"), gnu::used]] line_error_counts line_errors;
}

extern "C" void systick_handler()
{
	ticks = ticks + 1;
}

extern "C" void usart_handler()
{
	const std::uint32_t status = usart().SR;
	if ((status & (USART_SR_RXNE | USART_SR_ORE)) == 0)
		return;
	if (ring_full(&ring)) {
		receive_pause();
		return;
	}
	// Reading DR clears RXNE, and the error flags after the SR read.
	receive_byte(&ring, &line_errors, status, static_cast<std::uint8_t>(usart().DR));
}

int main()
{
	family_start_ports();
	// The pin's level before it drives: ODR is 0 after reset, which lights
	// an LED lit low (the Blue Pill's) until it is written.
	led_write(false);
	family_make_output(board.led);
	uart_init();

	sim_data sim = sim_data_initial;
	int elapsed = 0;
	std::uint32_t served = 0; // ticks served; each one advances the blink counter once
	bool ticking = false;     // SysTick runs
	for (;;) {
		wait_for_work(served);

		const int byte = ring_take(&ring);
		if (byte >= 0) {
			if (receive_paused) {
				asm volatile("cpsid i" ::: "memory");
				receive_resume();
				asm volatile("cpsie i" ::: "memory");
			}
			answer(&sim, byte);
		}
		if (ticks != served) {
			served += 1;
			serve_tick(&sim, &elapsed);
		}
		if (tick_needed(&sim) != ticking) {
			ticking = !ticking;
			if (ticking)
				systick_start();
			else
				served = systick_stop();
		}
	}
}
