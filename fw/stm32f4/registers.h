// The STM32F4's registers that differ from the F1's, named as in the
// reference manuals (RM0368 for the F401, RM0383 for the F411, RM0390 for
// the F446, RM0090 for the F405; the blocks below are laid out alike in all).
#ifndef LEDLINK_FW_STM32F4_REGISTERS_H
#define LEDLINK_FW_STM32F4_REGISTERS_H

#include "cortex_m.h"

// RCC, RM0090 7.3 / RM0368 6.3.
struct rcc_registers {
	reg CR, PLLCFGR, CFGR, CIR, AHB1RSTR, AHB2RSTR, AHB3RSTR, RESERVED0, APB1RSTR, APB2RSTR, RESERVED1[2],
	        AHB1ENR, AHB2ENR, AHB3ENR, RESERVED2, APB1ENR, APB2ENR;
};
inline constexpr std::uint32_t rcc_base = 0x40023800U;
// GPIOxEN: bit 0 for port A, 1 for B, and so on (RM0090 7.3.10, RM0368 6.3.9).
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOAEN = 1U << 0;
inline constexpr std::uint32_t gpio_port_a_clock = RCC_AHB1ENR_GPIOAEN;

// GPIO, RM0090 8.4 / RM0368 8.4.
struct gpio_registers {
	reg MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR, BSRR, LCKR, AFR[2];
};
// Port A's block, then one every 0x400 bytes (RM0090 2.3, RM0368 2.3).
inline constexpr std::uint32_t gpioa_base = 0x40020000U;
inline constexpr std::uint32_t gpio_block_size = 0x400U;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT = 1U;
inline constexpr std::uint32_t GPIO_MODE_ALTERNATE = 2U;
inline constexpr std::uint32_t GPIO_PUPD_PULL_UP = 1U; // PUPDR (RM0090 8.4.4)

#endif
