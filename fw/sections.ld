/* Shared by every board; each board's script gives MEMORY and includes this,
   and its family's stack.ld says where the stack goes. */
ENTRY(reset_handler)
SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > FLASH
  .text : { *(.text*) *(.rodata*) } > FLASH
  .ARM.exidx : { *(.ARM.exidx*) } > FLASH
  .init_array : { _sinit = .; KEEP(*(.init_array*)) _einit = .; } > FLASH
  .data : { _sdata = .; *(.data*) . = ALIGN(4); _edata = .; } > RAM AT > FLASH
  _sidata = LOADADDR(.data);
  .bss (NOLOAD) : { _sbss = .; *(.bss*) *(COMMON) . = ALIGN(4); _ebss = .; } > RAM
  INCLUDE stack.ld
  ASSERT(_einit == _sinit, "static constructors are not run here")
}
