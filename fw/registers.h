// The few STM32F4 registers the firmware uses, named as in the reference
// manuals (RM0368 for the F401, RM0090 for the F405; the blocks below are
// laid out alike in both), and the Cortex-M4 core's (ARMv7-M ARM).
#ifndef LEDLINK_FW_REGISTERS_H
#define LEDLINK_FW_REGISTERS_H

#include <cstdint>

using reg = volatile std::uint32_t;

// RCC, RM0090 7.3 / RM0368 6.3.
struct rcc_registers {
	reg CR, PLLCFGR, CFGR, CIR, AHB1RSTR, AHB2RSTR, AHB3RSTR, RESERVED0, APB1RSTR, APB2RSTR, RESERVED1[2],
	        AHB1ENR, AHB2ENR, AHB3ENR, RESERVED2, APB1ENR, APB2ENR;
};
inline constexpr std::uint32_t rcc_base = 0x40023800U;
// GPIOxEN: bit 0 for port A, 1 for B, and so on (RM0090 7.3.10, RM0368 6.3.9).
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOAEN = 1U << 0;

// GPIO, RM0090 8.4 / RM0368 8.4.
struct gpio_registers {
	reg MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR, BSRR, LCKR, AFR[2];
};
// Port A's block, then one every 0x400 bytes (RM0090 2.3, RM0368 2.3).
inline constexpr std::uint32_t gpioa_base = 0x40020000U;
inline constexpr std::uint32_t gpio_block_size = 0x400U;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT = 1U;
inline constexpr std::uint32_t GPIO_MODE_ALTERNATE = 2U;

// USART, RM0090 30.6 / RM0368 19.6.
struct usart_registers {
	reg SR, DR, BRR, CR1, CR2, CR3, GTPR;
};
inline constexpr std::uint32_t USART_SR_ORE = 1U << 3;
inline constexpr std::uint32_t USART_SR_RXNE = 1U << 5;
inline constexpr std::uint32_t USART_SR_TXE = 1U << 7;
inline constexpr std::uint32_t USART_CR1_RE = 1U << 2;
inline constexpr std::uint32_t USART_CR1_TE = 1U << 3;
inline constexpr std::uint32_t USART_CR1_RXNEIE = 1U << 5;
inline constexpr std::uint32_t USART_CR1_UE = 1U << 13;

// SysTick, ARMv7-M ARM B3.3.2.
struct systick_registers {
	reg CTRL, LOAD, VAL, CALIB;
};
inline constexpr std::uint32_t systick_base = 0xE000E010U;
inline constexpr std::uint32_t SysTick_CTRL_ENABLE = 1U << 0;
inline constexpr std::uint32_t SysTick_CTRL_TICKINT = 1U << 1;
inline constexpr std::uint32_t SysTick_CTRL_CLKSOURCE = 1U << 2;

// NVIC interrupt set-enable and clear-enable registers, ARMv7-M ARM B3.4.4
// and B3.4.5.
inline constexpr std::uint32_t nvic_iser_base = 0xE000E100U;
inline constexpr std::uint32_t nvic_icer_base = 0xE000E180U;

#endif
