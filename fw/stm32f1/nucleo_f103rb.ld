/* STM32F103RB: 128 KiB flash, 20 KiB SRAM (RM0008 3.3, the F103xB's datasheet). */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 128K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 20K
}
INCLUDE sections.ld
