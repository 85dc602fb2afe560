/* The stack at the start of RAM, below the data, of a fixed size: an
   overflow runs below 0x20000000, where the F1 has no memory (RM0008 3.3,
   RM0041 2.3), and faults there instead of overwriting the receive ring.
   The image then runs in any RAM that holds both, the emulated F100's 8 KiB
   as well as the F103's 20 KiB; the region's overflow check keeps the data
   inside RAM, and the checks below the stack's place and size. The firmware
   uses about 100 bytes of it (gcc -fstack-usage: main 48, an exception frame
   32, the USART's handler 8, reset 8): 512 is five times that, and 256 the
   least this script takes. */
_stack_size = 512;
.stack (NOLOAD) : { . += _stack_size; } > RAM
_estack = ADDR(.stack) + SIZEOF(.stack);
ASSERT(ADDR(.stack) == ORIGIN(RAM), "the F1's stack is not at the start of RAM")
ASSERT(SIZEOF(.stack) >= 256 && SIZEOF(.stack) % 8 == 0, "the F1's stack is too small or misaligned")
