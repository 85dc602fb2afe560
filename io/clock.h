// The one clock of the programs: CLOCK_MONOTONIC, which no change of the
// wall clock moves, read in microseconds.
#ifndef LEDLINK_CLOCK_H
#define LEDLINK_CLOCK_H

// The monotonic clock in microseconds, from an arbitrary start.
long monotonic_us();

// Sleeps until monotonic_us() reaches deadline_us, through interruptions by
// signals; returns at once when it already has.
void sleep_until_us(long deadline_us);

#endif
