INCLUDE atmega328p.ld
