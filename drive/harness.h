// The harness of drive/: what the tests and the benchmark stand on, in three
// parts (and servers.h, ser2net and scripted servers, beside them).
// processes.h starts the real programs (a pseudo-terminal or pipes, private
// FIFOs) and runs commands; peers.h holds the scripted peers on the other end
// of a line; probes.h the looks at files, ELF images, /proc and texts.
#ifndef LEDLINK_HARNESS_H
#define LEDLINK_HARNESS_H

#include "peers.h"
#include "probes.h"
#include "processes.h"

#endif
