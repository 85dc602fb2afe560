INCLUDE atmega2560.ld
