/* The stack at the top of RAM. */
_estack = ORIGIN(RAM) + LENGTH(RAM);
