// Termination signals turned into something the main thread reads: the handler only raises
// a flag and writes one byte to a self-pipe, so a signal that arrives while the main thread
// is busy (during launch) is kept until the main thread looks. Qt-free.
#pragma once

namespace rv {

class TermSignal {
public:
    // Installs the handler for SIGTERM and SIGINT (idempotent). False when the pipe or the
    // handler cannot be set up.
    static bool install();
    // The pipe's read end (close-on-exec, non-blocking); -1 before install().
    static int readFd();
    // Whether a signal arrived since the last take(); takes it and empties the pipe.
    static bool take();
    // Whether a signal arrived, without taking it.
    static bool pending();
};

}  // namespace rv
