// Threads with a readable "still running" state, as the worker pool and
// the stream sender need. Threads are created only by the shell, the worker
// pool and the relay.
#pragma once

#include <cstdint>

// Opaque; 0 means no thread.
typedef intptr_t ThreadHandle;

typedef int (*ThreadEntry)(void* argument);

// Starts `entry(argument)` on a new thread with the default stack size.
// Returns 0 when the thread cannot be started.
ThreadHandle threadStart(ThreadEntry entry, void* argument);

// Sets what every thread started here runs as it ends, after its entry
// returns (the TLS library's per-thread state is freed so: tls.h). Set once
// at start-up, before the first thread starts; null runs nothing.
void threadSetEndAction(void (*action)());

// True when the thread has ended (or its state cannot be read).
bool threadHasEnded(ThreadHandle thread);

// Waits up to `timeoutMs` for the thread to end; true when it has, its
// exit handlers included.
bool threadWait(ThreadHandle thread, int timeoutMs);

// Closes the handle. A thread still running is left to end on its own.
void threadRelease(ThreadHandle thread);

// The cores the process may run on (its affinity mask, as `taskset` or a
// job object narrows it), at least 1: not the machine's, which a process
// held to two cores would plan its threads for in vain.
int threadUsableCores();

// Raises the calling thread one step above normal priority where the system
// allows it (on Linux that takes the right to lower a nice value; without
// it the priority stays as it is). The stream sender wakes every two
// milliseconds or so while packets come, and a wake-up that waits for the
// scheduler delays the stream.
void threadRaiseOwnPriority();
