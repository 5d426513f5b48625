// Implements thread.h with POSIX threads.
#include "platform/thread.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Shared by the thread and the handle's owner; the last of the two to let
// go frees it, so a handle may be released while its thread still runs.
struct ThreadRecord {
    pthread_t thread;
    ThreadEntry entry;
    void* argument;
    pthread_mutex_t lock;
    pthread_cond_t endedSignal;
    bool ended;                 // guarded by lock
    bool joined;                // the owner's alone: joined, so not to be detached
    std::atomic<int> references;
};

void dropReference(ThreadRecord* record) {
    if (record->references.fetch_sub(1) == 1) {
        pthread_mutex_destroy(&record->lock);
        pthread_cond_destroy(&record->endedSignal);
        delete record;
    }
}

void (*endAction)() = nullptr;

void* runThread(void* argument) {
    ThreadRecord* record = static_cast<ThreadRecord*>(argument);
    record->entry(record->argument);
    if (endAction) endAction();
    pthread_mutex_lock(&record->lock);
    record->ended = true;
    pthread_cond_broadcast(&record->endedSignal);
    pthread_mutex_unlock(&record->lock);
    dropReference(record);
    return nullptr;
}

}  // namespace

void threadSetEndAction(void (*action)()) {
    endAction = action;
}

ThreadHandle threadStart(ThreadEntry entry, void* argument) {
    ThreadRecord* record = new (std::nothrow) ThreadRecord;
    if (!record) return 0;
    record->entry = entry;
    record->argument = argument;
    record->ended = false;
    record->joined = false;
    record->references.store(2);
    pthread_mutex_init(&record->lock, nullptr);
    // The wait's limit is measured on the monotonic clock: a step of the
    // wall clock must neither cut nor stretch it.
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&record->endedSignal, &monotonic);
    pthread_condattr_destroy(&monotonic);
    if (pthread_create(&record->thread, nullptr, runThread, record) != 0) {
        pthread_mutex_destroy(&record->lock);
        pthread_cond_destroy(&record->endedSignal);
        delete record;
        return 0;
    }
    // Joinable until the owner waits for it or lets it go (threadRelease).
    return reinterpret_cast<ThreadHandle>(record);
}

bool threadHasEnded(ThreadHandle thread) {
    if (!thread) return true;
    ThreadRecord* record = reinterpret_cast<ThreadRecord*>(thread);
    pthread_mutex_lock(&record->lock);
    bool ended = record->ended;
    pthread_mutex_unlock(&record->lock);
    return ended;
}

bool threadWait(ThreadHandle thread, int timeoutMs) {
    if (!thread) return true;
    ThreadRecord* record = reinterpret_cast<ThreadRecord*>(thread);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&record->lock);
    while (!record->ended) {
        if (pthread_cond_timedwait(&record->endedSignal, &record->lock, &deadline) == ETIMEDOUT) break;
    }
    bool ended = record->ended;
    pthread_mutex_unlock(&record->lock);
    // `ended` is set before the thread's exit handlers run (the C++ runtime's
    // and the crypto library's per-thread state). Joining waits for those, so
    // a shutdown that goes on to the process exit never frees what a thread
    // still frees itself.
    if (ended && !record->joined) {
        pthread_join(record->thread, nullptr);
        record->joined = true;
    }
    return ended;
}

void threadRelease(ThreadHandle thread) {
    if (!thread) return;
    ThreadRecord* record = reinterpret_cast<ThreadRecord*>(thread);
    // A thread nobody has joined ends on its own, its resources given back.
    if (!record->joined) pthread_detach(record->thread);
    dropReference(record);
}

void threadRaiseOwnPriority() {
    // Linux gives each thread its own nice value, addressed by its id.
    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    int current = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(self), current - 1);
}

int threadUsableCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}
