/* The stack at the top of RAM, above the data. */
_estack = ORIGIN(RAM) + LENGTH(RAM);
