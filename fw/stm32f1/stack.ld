/* The stack right after the data, of a fixed size: the image then runs in
   any RAM that holds both, the emulated F100's 8 KiB as well as the F103's
   20 KiB; the region's overflow check keeps it inside RAM. The firmware
   uses about 100 bytes of it (gcc -fstack-usage: main 48, an exception
   frame 32, the USART's handler 8, reset 8). */
.stack (NOLOAD) : ALIGN(8) { . += 512; } > RAM
_estack = ADDR(.stack) + SIZEOF(.stack);
