// Start-up guards shared by the programs.
#ifndef LEDLINK_STARTUP_H
#define LEDLINK_STARTUP_H

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// a pipe opened later never takes its number: a reply pipe on 0 would be read
// as the keyboard, a reply pipe on 1 would carry the spinner. A descriptor
// that cannot be opened is left closed.
void open_standard_streams();

// Blocks SIGPIPE in the calling thread and every thread it creates later, so
// that a write into a pipe whose reader has gone returns -1 (EPIPE) instead of
// ending the process. The disposition of SIGPIPE is not changed.
void block_sigpipe();

#endif
