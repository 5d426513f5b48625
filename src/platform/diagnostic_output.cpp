// Implements diagnostic_output.h: the bounded queue and its writer.
#include "platform/diagnostic_output.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Never destroyed: the process may end (a start that stops early) while
// the writer still waits on them, and a condition's destruction would wait
// for its waiter.
struct Queue {
    std::mutex lock;
    std::condition_variable filled;   // the writer waits for lines
    std::condition_variable drained;  // stopDiagnosticWriter waits for the end
    std::string lines;                // whole lines, oldest first
};
Queue& shared = *new Queue;
std::mutex& queueLock = shared.lock;
std::condition_variable& queueFilled = shared.filled;
std::condition_variable& queueDrained = shared.drained;
std::string& queued = shared.lines;
size_t droppedLines = 0;               // since the last note of them
bool writerRunning = false;
bool writerStopping = false;
bool writerBusy = false;  // the writer is inside a write

void writeNow(const char* bytes, size_t count) {
    fwrite(bytes, 1, count, stdout);
    fflush(stdout);
}

size_t linesIn(const char* bytes, size_t count) {
    size_t lines = 0;
    for (size_t i = 0; i < count; ++i) lines += bytes[i] == '\n';
    return lines > 0 ? lines : 1;
}

}  // namespace

void writeDiagnostic(const char* bytes, size_t count) {
    if (count == 0) return;
    std::unique_lock<std::mutex> hold(queueLock);
    if (!writerRunning) {
        // Nothing queued is pending either (the writer drains before it
        // lets go), so the order holds.
        hold.unlock();
        writeNow(bytes, count);
        return;
    }
    if (queued.size() + count > diagnosticQueueBytes) {
        droppedLines += linesIn(bytes, count);
        return;
    }
    queued.append(bytes, count);
    queueFilled.notify_one();
}

void diagnosticPrintf(const char* format, ...) {
    char line[4096];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    size_t count = static_cast<size_t>(length);
    if (count >= sizeof line) {
        count = sizeof line - 1;
        line[count - 1] = '\n';
    }
    writeDiagnostic(line, count);
}

int runDiagnosticWriter(void*) {
    std::unique_lock<std::mutex> hold(queueLock);
    writerRunning = true;
    std::string batch;
    for (;;) {
        queueFilled.wait(hold, [] { return !queued.empty() || droppedLines > 0 || writerStopping; });
        if (queued.empty() && droppedLines == 0) break;  // stopping, all written
        batch.swap(queued);
        queued.clear();
        // The note of lost lines follows the lines queued before the queue
        // drained: it stands where the output took bytes again.
        size_t dropped = batch.empty() ? droppedLines : 0;
        if (dropped > 0) droppedLines = 0;
        writerBusy = true;
        hold.unlock();
        if (!batch.empty()) writeNow(batch.data(), batch.size());
        if (dropped > 0) {
            char note[96];
            int length = snprintf(note, sizeof note, "(%zu lines dropped: standard output was not being read)\n",
                                  dropped);
            if (length > 0) writeNow(note, static_cast<size_t>(length));
        }
        batch.clear();
        hold.lock();
        writerBusy = false;
        queueDrained.notify_all();
    }
    writerRunning = false;
    writerStopping = false;
    queueDrained.notify_all();
    return 0;
}

bool diagnosticWriterRunning() {
    std::lock_guard<std::mutex> hold(queueLock);
    return writerRunning;
}

void stopDiagnosticWriter(int waitMs) {
    std::unique_lock<std::mutex> hold(queueLock);
    if (!writerRunning) return;
    writerStopping = true;
    queueFilled.notify_one();
    // A writer held by an output nobody reads is left to end with the
    // process; the lines it still holds are lost with it.
    queueDrained.wait_for(hold, std::chrono::milliseconds(waitMs), [] { return !writerRunning; });
}
