/* QEMU's netduinoplus2, an STM32F405RG: 1 MiB flash, 112 + 16 KiB
   contiguous SRAM (RM0090 2.3). */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 1024K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 128K
}
INCLUDE sections.ld
