/* Shared by every board; each board's script gives MEMORY and includes this,
   and its family's stack.ld says where the stack goes: at the start of RAM
   on the F1, below the data, at its top on the F4. RAM's data starts with
   .bss, and .bss with line_errors, so that the record of the line's errors
   has a fixed place whatever else the image holds. */
ENTRY(reset_handler)
SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > FLASH
  .text : { *(.text*) *(.rodata*) } > FLASH
  .ARM.exidx : { *(.ARM.exidx*) } > FLASH
  .init_array : { _sinit = .; KEEP(*(.init_array*)) _einit = .; } > FLASH
  INCLUDE stack.ld
  .bss (NOLOAD) : { _sbss = .; KEEP(*(.bss.line_errors)) *(.bss*) *(COMMON) . = ALIGN(4); _ebss = .; } > RAM
  .data : { _sdata = .; *(.data*) . = ALIGN(4); _edata = .; } > RAM AT > FLASH
  _sidata = LOADADDR(.data);
  ASSERT(_einit == _sinit, "static constructors are not run here")
  ASSERT(line_errors == _sbss, "line_errors is not the first record of RAM's data")
}
