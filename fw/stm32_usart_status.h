// The bits of the USART's status register (SR), the same in the F1 and the
// F4 (RM0008 27.6.1, RM0090 30.6.1). Apart from the register block of
// stm32_usart.h so that the host's tests of the receive path include them
// alone: a host's termios.h defines CR1 to CR3.
#ifndef LEDLINK_FW_STM32_USART_STATUS_H
#define LEDLINK_FW_STM32_USART_STATUS_H

#include <cstdint>

constexpr std::uint32_t USART_SR_PE = 1U << 0;   // parity error
constexpr std::uint32_t USART_SR_FE = 1U << 1;   // framing error
constexpr std::uint32_t USART_SR_NE = 1U << 2;   // noise detected
constexpr std::uint32_t USART_SR_ORE = 1U << 3;  // overrun
constexpr std::uint32_t USART_SR_RXNE = 1U << 5; // a byte in DR
constexpr std::uint32_t USART_SR_TXE = 1U << 7;  // DR free for the next byte

#endif
