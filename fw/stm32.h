// What the STM32 families share, over the family's own registers.h: the RCC
// and the GPIO ports at the family's addresses, one port clock bit a port
// counted from port A's, the USART's clock bit on APB1 or APB2, and BSRR,
// whose low half sets a pin and whose high half resets it (RM0008 9.2.5,
// RM0368 8.4.7).
#ifndef LEDLINK_FW_STM32_H
#define LEDLINK_FW_STM32_H

#include "boards.h"
#include "stm32_usart.h"

// SysTick's count of 10 ms ticks: a word, read and written whole by the core.
using tick_count = std::uint32_t;

#include "link_state.h"

namespace {

// The family's: the USART's clock, and its pins given to it, the receive pin
// pulled up.
void family_start_usart();

rcc_registers &rcc()
{
	return *reinterpret_cast<rcc_registers *>(rcc_base);
}
gpio_registers &gpio(gpio_port port)
{
	return *reinterpret_cast<gpio_registers *>(gpioa_base +
	                                           static_cast<std::uint32_t>(port) * gpio_block_size);
}

// Sets bits of an RCC clock enable register, then waits for the write to
// complete before anything touches the peripheral. A register of a block
// whose clock was just enabled ignores writes and reads 0 for 2 AHB cycles
// (ES0182 2.1.13, "Delay after an RCC peripheral clock enabling", the F405's
// errata); of the errata's remedies, DSB, which stalls the core until the
// write is done, is the one kept: a read back was seen not to be enough on
// the F407. The other parts are given it as a precaution: one instruction.
void rcc_enable(reg &enable_register, std::uint32_t bits)
{
	enable_register = enable_register | bits;
	asm volatile("dsb" ::: "memory");
}

// The clock of every port that the board's pins are on, at once.
constexpr std::uint32_t gpio_clocks(const board_description &b)
{
	const pin pins[] = {b.tx, b.rx, b.led};
	std::uint32_t bits = 0;
	for (const pin p : pins)
		bits |= gpio_port_a_clock << static_cast<unsigned>(p.port);
	return bits;
}

void usart_clock_enable()
{
	rcc_enable(board.usart_bus == bus::apb1 ? rcc().APB1ENR : rcc().APB2ENR, board.usart_clock);
}

void family_pin_write(pin p, bool high)
{
	gpio(p.port).BSRR = high ? 1U << p.number : 1U << (p.number + 16U);
}

usart_registers &usart()
{
	return *reinterpret_cast<usart_registers *>(board.usart_base);
}
systick_registers &systick()
{
	return *reinterpret_cast<systick_registers *>(systick_base);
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
void tick_start()
{
	systick().LOAD = systick_reload(board.core_hz, cycle_ms);
	systick().VAL = 0;
	systick().CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
}

// Stops it, takes back a tick that is pending, and returns the ticks counted,
// all of which the loop then counts as served: a tick that came after the
// board stopped blinking has nothing to send.
tick_count tick_stop()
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
void wait_for_work(tick_count served)
{
	asm volatile("cpsid i" ::: "memory");
	while (ticks == served && ring_count(&ring) == 0) {
		asm volatile("wfi");
		asm volatile("cpsie i" ::: "memory");
		asm volatile("cpsid i" ::: "memory");
	}
	asm volatile("cpsie i" ::: "memory");
}

void interrupts_mask()
{
	asm volatile("cpsid i" ::: "memory");
}

void interrupts_unmask()
{
	asm volatile("cpsie i" ::: "memory");
}

} // namespace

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

#endif
