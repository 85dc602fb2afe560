/* ATmega2560: 256 KiB flash, of which the Mega's bootloader keeps the top
   8 KiB; 8 KiB of SRAM from 0x200, the stack from its top, 0x21FF
   (datasheet 8.3). */
MEMORY
{
  FLASH (rx) : ORIGIN = 0, LENGTH = 248K
  RAM (rw!x) : ORIGIN = 0x800200, LENGTH = 8K
}
_estack = 0x21FF;
INCLUDE avr_sections.ld
