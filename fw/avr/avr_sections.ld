/* Shared by every ATmega board; each board's script gives MEMORY (flash
   from 0, RAM at 0x800000 + its first address, as avr-ld numbers data
   space) and _estack, and includes this. RAM's data starts with
   line_errors, so that the record of the line's errors has a fixed place,
   at RAM's first address: it is in .data, which start-up copies (16 zero
   bytes), since avr-ld put .data over a .bss before it. .data holds the
   constants too, which the code reads from RAM. */
ENTRY(reset_handler)
SECTIONS
{
  .text : { KEEP(*(.vectors)) *(.text*) } > FLASH
  .data : { _sdata = .; KEEP(*(.bss.line_errors)) *(.rodata*) *(.data*) _edata = .; } > RAM AT > FLASH
  .bss : { _sbss = .; *(.bss*) *(COMMON) _ebss = .; } > RAM
  _sidata = LOADADDR(.data);
  /DISCARD/ : { *(.init*) *(.fini*) *(.ctors*) *(.dtors*) }
  ASSERT(line_errors == _sdata, "line_errors is not the first record of RAM's data")
}
