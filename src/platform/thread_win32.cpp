// Implements thread.h with Win32 threads.
#include "platform/thread.h"

#include <new>
#include <windows.h>

namespace {

void (*endAction)() = nullptr;

// Carries each entry and its argument to the new thread in a heap record, and hands out the
// kernel's own thread handle as the ThreadHandle. The end state is read from the kernel object, so
// no shared record or lock is needed.
struct StartRecord {
    ThreadEntry entry;
    void* argument;
};

DWORD WINAPI runThread(LPVOID parameter) {
    StartRecord start = *static_cast<StartRecord*>(parameter);
    delete static_cast<StartRecord*>(parameter);
    DWORD code = static_cast<DWORD>(start.entry(start.argument));
    if (endAction) endAction();
    return code;
}

}  // namespace

void threadSetEndAction(void (*action)()) {
    endAction = action;
}

ThreadHandle threadStart(ThreadEntry entry, void* argument) {
    StartRecord* start = new (std::nothrow) StartRecord{entry, argument};
    if (!start) return 0;
    HANDLE handle = CreateThread(nullptr, 0, runThread, start, 0, nullptr);
    if (!handle) {
        // No thread exists to free it.
        delete start;
        return 0;
    }
    return reinterpret_cast<ThreadHandle>(handle);
}

bool threadHasEnded(ThreadHandle thread) {
    if (!thread) return true;
    DWORD code = 0;
    if (!GetExitCodeThread(reinterpret_cast<HANDLE>(thread), &code)) return true;
    return code != STILL_ACTIVE;
}

bool threadWait(ThreadHandle thread, int timeoutMs) {
    if (!thread) return true;
    // A timeout and a failed wait both give false.
    return WaitForSingleObject(reinterpret_cast<HANDLE>(thread), static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

void threadRelease(ThreadHandle thread) {
    if (thread) CloseHandle(reinterpret_cast<HANDLE>(thread));
}

void threadRaiseOwnPriority() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

int threadUsableCores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    int count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        for (; process; process &= process - 1) ++count;
    }
    if (count > 0) return count;
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}
