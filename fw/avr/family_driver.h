// The ATmega family's driver (the ATmega328P of the Arduino Uno and Nano, the
// ATmega2560 of the Mega): USART0 at the record's baud rate with its receive
// complete interrupt, Timer/Counter1 running free for the 10 ms tick, a port's
// pin by its DDR and PORT bits, and the idle sleep.
//
// An 8-bit core reads and writes a wider variable in more than one
// instruction, which an interrupt can come between: what the interrupts
// share with the loop (the ring's indices, the tick count) is a byte here.
#ifndef LEDLINK_FW_AVR_FAMILY_DRIVER_H
#define LEDLINK_FW_AVR_FAMILY_DRIVER_H

#include "boards.h"
#include "registers.h"

constexpr family_name this_family = family_name::avr;

// Timer1's ticks, a byte: the loop serves each within far less than 256 ticks.
using tick_count = std::uint8_t;

#include "link_state.h"
#include "stm32_usart_status.h"

namespace {

reg8 &port_register(pin p, std::uint16_t offset)
{
	return avr_register(static_cast<std::uint16_t>(
	        PINA + static_cast<std::uint16_t>(p.port) * port_block_size + offset));
}

void family_start_ports()
{}

// DDR's bit makes the pin an output at the level its PORT bit holds.
void family_make_output(pin p)
{
	reg8 &ddr = port_register(p, DDR_offset);
	ddr = static_cast<std::uint8_t>(ddr | (1U << p.number));
}

// PORT's bit, read back and written: the port's other pins are the board's
// (on the Uno, PB0 to PB4 are free headers nothing else drives).
void family_pin_write(pin p, bool high)
{
	reg8 &port = port_register(p, PORT_offset);
	const std::uint8_t bit = static_cast<std::uint8_t>(1U << p.number);
	port = static_cast<std::uint8_t>(high ? port | bit : port & ~bit);
}

void interrupts_mask()
{
	asm volatile("cli" ::: "memory");
}

void interrupts_unmask()
{
	asm volatile("sei" ::: "memory");
}

void uart_init()
{
	constexpr std::uint16_t ubrr = ubrr_double_speed(board.core_hz, board.baud);
	avr_register(UBRR0H) = static_cast<std::uint8_t>(ubrr >> 8);
	avr_register(UBRR0L) = static_cast<std::uint8_t>(ubrr & 0xFFU);
	avr_register(UCSR0A) = U2X0;
	avr_register(UCSR0C) = UCSZ01 | UCSZ00;
	avr_register(UCSR0B) = RXCIE0 | RXEN0 | TXEN0;
	// SREG's I bit, clear since reset: the core takes interrupts from here on.
	interrupts_unmask();
}

void uart_write_byte(char c)
{
	while ((avr_register(UCSR0A) & UDRE0) == 0) {
	}
	avr_register(UDR0) = static_cast<std::uint8_t>(c);
}

// The USART holds the byte it has (and one more behind it) until the loop
// makes room: reception pauses with its interrupt off, as on the STM32s.
void receive_pause()
{
	avr_register(UCSR0B) = static_cast<std::uint8_t>(avr_register(UCSR0B) & ~RXCIE0);
	receive_paused = true;
}

void receive_resume()
{
	receive_paused = false;
	avr_register(UCSR0B) = static_cast<std::uint8_t>(avr_register(UCSR0B) | RXCIE0);
}

// Timer1's count, read low byte first, which latches the high byte in the
// timer's TEMP, and written high byte first through it (328P 15.3). Only
// tick_start, before the timer's interrupt is on, and the timer's handler
// use them, and TEMP.
std::uint16_t timer1_count()
{
	const std::uint8_t low = avr_register(TCNT1L);
	return static_cast<std::uint16_t>(avr_register(TCNT1H) << 8 | low);
}

void set_timer1_count(std::uint16_t count)
{
	avr_register(TCNT1H) = static_cast<std::uint8_t>(count >> 8);
	avr_register(TCNT1L) = static_cast<std::uint8_t>(count & 0xFFU);
}

void set_match(std::uint16_t at)
{
	avr_register(OCR1AH) = static_cast<std::uint8_t>(at >> 8);
	avr_register(OCR1AL) = static_cast<std::uint8_t>(at & 0xFFU);
}

constexpr std::uint16_t tick_counts = timer1_tick_counts(board.core_hz, cycle_ms);
// The count and the match are moved back by whole ticks once the match
// passes this, so that the count stays far below its wrap.
constexpr std::uint16_t count_rebase = 32U * tick_counts;

// Where the next tick ends on Timer1's count.
volatile std::uint16_t next_match;

// Started, it counts a whole tick from now. Timer1 runs free (normal mode)
// and each tick's compare match is set a tick's counts past the last one's,
// so that how late a handler runs takes nothing from the ticks after it.
// (In CTC mode QEMU restarts the count when its timer's callback runs,
// however late the host ran it: on a loaded host the emulated board's ticks
// came 6.6 ms late each, and a 500 ms blink period took 829 ms. And a
// compare match its callback serves after the count's wrap makes QEMU 7.2
// fire that callback without end, so the count never comes near its wrap.)
void tick_start()
{
	avr_register(TCCR1B) = 0;
	avr_register(TCCR1A) = 0;
	set_timer1_count(0);
	next_match = tick_counts;
	set_match(tick_counts);
	avr_register(TIFR1) = OCF1A;
	avr_register(TIMSK1) = OCIE1A;
	avr_register(TCCR1B) = CS12;
}

// Stopped, its clock and its interrupt off and a pending match taken back.
tick_count tick_stop()
{
	avr_register(TCCR1B) = 0;
	avr_register(TIMSK1) = 0;
	avr_register(TIFR1) = OCF1A;
	return ticks;
}

// Sleeps in idle mode, which keeps the USART and Timer1 running, until a
// byte or a tick. The instruction after sei runs before any interrupt, so
// none comes between the test and sleep to be slept through. An emulated
// record does not sleep (QEMU 7.2's AVR sleep never wakes): it tests again.
void wait_for_work(tick_count served)
{
	if (!board.sleeps) {
		while (ticks == served && ring_count(&ring) == 0) {
		}
		return;
	}
	for (;;) {
		interrupts_mask();
		if (ticks != served || ring_count(&ring) != 0)
			break;
		avr_register(SMCR) = SE;
		asm volatile("sei\n\tsleep" ::: "memory");
		avr_register(SMCR) = 0;
	}
	interrupts_unmask();
}

// The USART's status in the receive path's terms (receive_ring.h).
constexpr std::uint32_t line_status(std::uint8_t ucsr0a)
{
	return ((ucsr0a & DOR0) != 0 ? USART_SR_ORE : 0U) | ((ucsr0a & FE0) != 0 ? USART_SR_FE : 0U) |
	       ((ucsr0a & UPE0) != 0 ? USART_SR_PE : 0U);
}

} // namespace

// Interrupts: signal saves what it uses and returns with reti, interrupts
// masked throughout.
// Every tick whose match the count has reached, however late the handler
// runs (an emulated core the host did not run for a while), and none other:
// a match that fires early (QEMU sees the match's high byte written before
// its low byte) counts nothing. The next match is set where the count has
// not yet reached it.
extern "C" [[gnu::signal, gnu::used]] void timer_handler()
{
	std::uint16_t at = next_match;
	for (;;) {
		while (static_cast<std::int16_t>(timer1_count() - at) >= 0) {
			ticks = static_cast<tick_count>(ticks + 1);
			at = static_cast<std::uint16_t>(at + tick_counts);
		}
		if (at > count_rebase) {
			set_timer1_count(static_cast<std::uint16_t>(timer1_count() - count_rebase));
			at = static_cast<std::uint16_t>(at - count_rebase);
		}
		set_match(at);
		if (static_cast<std::int16_t>(at - timer1_count()) > 0)
			break;
	}
	next_match = at;
}

extern "C" [[gnu::signal, gnu::used]] void usart_handler()
{
	if (ring_full(&ring)) {
		receive_pause();
		return;
	}
	// UCSR0A before UDR0: reading UDR0 moves the next byte and its flags up.
	const std::uint8_t status = avr_register(UCSR0A);
	receive_byte(&ring, &line_errors, line_status(status), avr_register(UDR0));
}

#endif
