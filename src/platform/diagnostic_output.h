// The server's diagnostic lines on standard output (the /api/ trace, the
// 503 line, ready=, reload notes): nobody may be held by them. A line goes
// into a bounded queue at once and a writer thread of its own passes the
// queue on; when whoever reads standard output stops reading (a pipe
// nobody drains, a terminal paused with Ctrl-S) the queue fills, further
// lines are dropped and counted, and once the output takes bytes again and
// the queue has drained, one line says how many were lost. Portable: only
// the C library's stdout is written. The shell starts and stops the writer.
#pragma once

#include <cstddef>

// Bytes the queue holds at most; a line that does not fit is dropped whole.
const size_t diagnosticQueueBytes = 64 * 1024;

// Queues `count` bytes (whole lines, each with its "\n") without waiting.
// Before the writer runs (and after it stopped) the bytes are written at
// once instead, as a program without the writer expects.
void writeDiagnostic(const char* bytes, size_t count);

// writeDiagnostic of printf-formatted text; a line longer than 4 KiB is cut
// and keeps its "\n".
void diagnosticPrintf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The writer thread's entry (the argument is unused): writes what is
// queued, in order, until stopDiagnosticWriter. Returns 0.
int runDiagnosticWriter(void*);

// True once runDiagnosticWriter has begun taking lines (writeDiagnostic
// queues from then on).
bool diagnosticWriterRunning();

// Asks the writer to write what is queued and end; waits at most `waitMs`
// for the queue to drain. Lines written later go out directly again.
void stopDiagnosticWriter(int waitMs);
