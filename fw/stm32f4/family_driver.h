// The STM32F4 family's driver: ports on AHB1, a pin's mode in MODER and its
// alternate function in AFR (RM0368 8.4, RM0090 8.4). The USART's receive
// pin has its pull-up, which an alternate function input may have (RM0090
// 8.3, alternate function configuration): none of the boards has one of its
// own on that line, and a line left floating makes noise into bytes.
#ifndef LEDLINK_FW_STM32F4_FAMILY_DRIVER_H
#define LEDLINK_FW_STM32F4_FAMILY_DRIVER_H

#include "registers.h"
#include "stm32.h"

inline constexpr family_name this_family = family_name::stm32f4;

namespace {

void gpio_set_mode(pin p, std::uint32_t mode)
{
	const unsigned n = p.number;
	gpio(p.port).MODER = (gpio(p.port).MODER & ~(3U << (n * 2))) | (mode << (n * 2));
}

void gpio_set_pull_up(pin p)
{
	const unsigned n = p.number;
	gpio(p.port).PUPDR = (gpio(p.port).PUPDR & ~(3U << (n * 2))) | (GPIO_PUPD_PULL_UP << (n * 2));
}

void gpio_set_alternate(pin p, unsigned function)
{
	const unsigned n = p.number;
	reg &afr = gpio(p.port).AFR[n / 8];
	afr = (afr & ~(15U << ((n % 8) * 4))) | (function << ((n % 8) * 4));
	gpio_set_mode(p, GPIO_MODE_ALTERNATE);
}

void family_start_ports()
{
	rcc_enable(rcc().AHB1ENR, gpio_clocks(board));
}

void family_make_output(pin p)
{
	gpio_set_mode(p, GPIO_MODE_OUTPUT);
}

void family_start_usart()
{
	usart_clock_enable();
	gpio_set_alternate(board.tx, board.alternate);
	gpio_set_pull_up(board.rx);
	gpio_set_alternate(board.rx, board.alternate);
}

} // namespace

#endif
