// Start-up guard shared by both programs.
#ifndef LEDLINK_STANDARD_STREAMS_H
#define LEDLINK_STANDARD_STREAMS_H

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// a pipe opened later never takes its number: a reply pipe on 0 would be read
// as the keyboard, a reply pipe on 1 would carry the spinner. Returns nothing;
// a descriptor that cannot be opened is left closed.
void open_standard_streams();

#endif
