// The STM32F1's registers that differ from the F4's, named as in the
// reference manuals (RM0008 for the F103, RM0041 for the F100; the blocks
// below are laid out alike in both).
#ifndef LEDLINK_FW_STM32F1_REGISTERS_H
#define LEDLINK_FW_STM32F1_REGISTERS_H

#include "cortex_m.h"

// RCC, RM0008 7.3 / RM0041 6.3.
struct rcc_registers {
	reg CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR;
};
inline constexpr std::uint32_t rcc_base = 0x40021000U;
// IOPxEN: bit 2 for port A, 3 for B, and so on (RM0008 7.3.7, RM0041 6.3.7).
inline constexpr std::uint32_t RCC_APB2ENR_IOPAEN = 1U << 2;
inline constexpr std::uint32_t gpio_port_a_clock = RCC_APB2ENR_IOPAEN;

// GPIO, RM0008 9.2 / RM0041 7.2. CRL configures pins 0-7, CRH pins 8-15,
// four bits a pin: MODE in the low two, CNF in the high two.
struct gpio_registers {
	reg CRL, CRH, IDR, ODR, BSRR, BRR, LCKR;
};
// Port A's block, then one every 0x400 bytes (RM0008 3.3, RM0041 2.3).
inline constexpr std::uint32_t gpioa_base = 0x40010800U;
inline constexpr std::uint32_t gpio_block_size = 0x400U;
// MODE = 10: an output, of at most 2 MHz; CNF = 00 push-pull, 10 alternate
// function push-pull. MODE = 00: an input; CNF = 10 with a pull-up when
// the pin's ODR bit is 1, a pull-down when it is 0 (RM0008 9.2.1, table 20).
inline constexpr std::uint32_t GPIO_CR_OUTPUT_2MHZ = 2U;
inline constexpr std::uint32_t GPIO_CR_CNF_PUSH_PULL = 0U << 2;
inline constexpr std::uint32_t GPIO_CR_CNF_ALTERNATE_PUSH_PULL = 2U << 2;
inline constexpr std::uint32_t GPIO_CR_INPUT = 0U;
inline constexpr std::uint32_t GPIO_CR_CNF_INPUT_PULL = 2U << 2;

#endif
