// The USART of the STM32F1 and STM32F4 families: the same block, the same
// bits, in both (RM0008 27.6 for the F1, RM0041 23.6 for the F100, RM0090
// 30.6 / RM0368 19.6 for the F4).
#ifndef LEDLINK_FW_STM32_USART_H
#define LEDLINK_FW_STM32_USART_H

#include "cortex_m.h"
#include "stm32_usart_status.h"

struct usart_registers {
	reg SR, DR, BRR, CR1, CR2, CR3, GTPR;
};
inline constexpr std::uint32_t USART_CR1_RE = 1U << 2;
inline constexpr std::uint32_t USART_CR1_TE = 1U << 3;
inline constexpr std::uint32_t USART_CR1_RXNEIE = 1U << 5;
inline constexpr std::uint32_t USART_CR1_UE = 1U << 13;

#endif
