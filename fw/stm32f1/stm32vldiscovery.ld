/* STM32F100RB: 128 KiB flash, 8 KiB SRAM (RM0041 2.3, the F100xB's datasheet). */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 128K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 8K
}
INCLUDE sections.ld
