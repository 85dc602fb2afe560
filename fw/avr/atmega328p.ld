/* ATmega328P: 32 KiB flash, of which the Uno's and the Nano's bootloader
   keeps the top 512 bytes (Optiboot) or 2 KiB (the Nano's old one); 2 KiB of
   SRAM from 0x100, the stack from its top, 0x8FF (datasheet 8.3). */
MEMORY
{
  FLASH (rx) : ORIGIN = 0, LENGTH = 30K
  RAM (rw!x) : ORIGIN = 0x800100, LENGTH = 2K
}
_estack = 0x8FF;
INCLUDE avr_sections.ld
