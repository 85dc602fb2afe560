// The Cortex-M core's registers that the firmware uses, the same on the M3
// and the M4 (ARMv7-M ARM): SysTick, ICSR and the NVIC's enable registers.
#ifndef LEDLINK_FW_CORTEX_M_H
#define LEDLINK_FW_CORTEX_M_H

#include <cstdint>

using reg = volatile std::uint32_t;

// SysTick, ARMv7-M ARM B3.3.2.
struct systick_registers {
	reg CTRL, LOAD, VAL, CALIB;
};
inline constexpr std::uint32_t systick_base = 0xE000E010U;
inline constexpr std::uint32_t SysTick_CTRL_ENABLE = 1U << 0;
inline constexpr std::uint32_t SysTick_CTRL_TICKINT = 1U << 1;
inline constexpr std::uint32_t SysTick_CTRL_CLKSOURCE = 1U << 2;

// ICSR, the Interrupt Control and State Register: PENDSTCLR takes back a
// SysTick exception that is pending (ARMv7-M ARM B3.2.4).
inline constexpr std::uint32_t scb_icsr = 0xE000ED04U;
inline constexpr std::uint32_t SCB_ICSR_PENDSTCLR = 1U << 25;

// NVIC interrupt set-enable and clear-enable registers, ARMv7-M ARM B3.4.4
// and B3.4.5.
inline constexpr std::uint32_t nvic_iser_base = 0xE000E100U;
inline constexpr std::uint32_t nvic_icer_base = 0xE000E180U;

#endif
