// What the STM32 families share, over the family's own registers.h: the RCC
// and the GPIO ports at the family's addresses, one port clock bit a port
// counted from port A's, the USART's clock bit on APB1 or APB2, and BSRR,
// whose low half sets a pin and whose high half resets it (RM0008 9.2.5,
// RM0368 8.4.7).
#ifndef LEDLINK_FW_STM32_H
#define LEDLINK_FW_STM32_H

#include "boards.h"
#include "stm32_usart.h"

namespace {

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

} // namespace

#endif
