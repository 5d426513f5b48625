// Ctrl-C and binary output on POSIX systems.
#include <csignal>
#include <cstring>

#include "recv.h"

namespace {
volatile sig_atomic_t stopAsked = 0;

void onStop(int) {
    stopAsked = 1;
}
}  // namespace

void installInterrupt() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A player that quits closes the pipe: writing then fails, not kills.
    signal(SIGPIPE, SIG_IGN);
}

bool interrupted() {
    return stopAsked != 0;
}

void makeOutputBinary(FILE*) {}
