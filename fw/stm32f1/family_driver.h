// The STM32F1 family's driver: ports on APB2, a pin's mode and configuration
// in CRL/CRH, and no alternate function number: a pin configured as an
// alternate function output is driven by the peripheral mapped on it
// (RM0008 9.1.4, RM0041 7.1.4). The USART's receive pin is an input with
// its pull-up, one of the two configurations RM0008 9.1.11 (table 24) gives
// a full-duplex RX: floating, as after reset, an unplugged adapter's line
// would make noise into bytes.
#ifndef LEDLINK_FW_STM32F1_FAMILY_DRIVER_H
#define LEDLINK_FW_STM32F1_FAMILY_DRIVER_H

#include "registers.h"
#include "stm32.h"

inline constexpr family_name this_family = family_name::stm32f1;

namespace {

// MODE and CNF of one pin. 2 MHz is fast enough for 115200 baud, and the
// most that PC13 to PC15 are for (RM0008 5.1.2, the F103's datasheet).
void gpio_configure(pin p, std::uint32_t mode_and_cnf)
{
	const unsigned shift = (p.number % 8U) * 4U;
	reg &cr = p.number < 8 ? gpio(p.port).CRL : gpio(p.port).CRH;
	cr = (cr & ~(15U << shift)) | (mode_and_cnf << shift);
}

void family_start_ports()
{
	rcc_enable(rcc().APB2ENR, gpio_clocks(board));
}

void family_make_output(pin p)
{
	gpio_configure(p, GPIO_CR_OUTPUT_2MHZ | GPIO_CR_CNF_PUSH_PULL);
}

void family_start_usart()
{
	usart_clock_enable();
	gpio_configure(board.tx, GPIO_CR_OUTPUT_2MHZ | GPIO_CR_CNF_ALTERNATE_PUSH_PULL);
	family_pin_write(board.rx, true); // ODR's bit: the pull-up, not the pull-down
	gpio_configure(board.rx, GPIO_CR_INPUT | GPIO_CR_CNF_INPUT_PULL);
}

} // namespace

#endif
