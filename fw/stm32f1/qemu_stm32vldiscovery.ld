/* QEMU's stm32vldiscovery: the board's own part, the STM32F100RB. */
INCLUDE stm32vldiscovery.ld
