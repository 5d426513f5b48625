// The loops of net.h, written once over the per-system primitives of
// net_posix.cpp and net_win32.cpp (a send or receive that never waits, and
// the waits for readiness).
#include "platform/net.h"

#include <atomic>

#include "platform/clock.h"

namespace {

// The deadline of a wait of `waitMs` from now; 0 (none) for a wait of 0 or
// less, which is then tried once.
uint64_t deadlineAfter(int waitMs) {
    return waitMs > 0 ? clockMonotonicMs() + static_cast<uint64_t>(waitMs) : 0;
}

std::atomic<void (*)()> sendWaitNotice(nullptr);

// Tried before waiting: there is room nearly always, and the wait would cost
// a call of its own. Readiness that is gone by the send (another sender
// took the room) is waited for again within what is left of the time.
int sendWithin(SocketHandle socket, const void* bytes, int count, int waitMs, bool moreFollows) {
    int sent = netSendNow(socket, bytes, count, moreFollows);
    if (sent != 0) return sent;
    netAnnounceSendWait();
    uint64_t deadline = deadlineAfter(waitMs);
    int wait = waitMs;
    for (;;) {
        int ready = netWaitWritable(socket, wait);
        if (ready <= 0) return ready;
        sent = netSendNow(socket, bytes, count, moreFollows);
        if (sent != 0) return sent;
        wait = deadline ? netWaitLeftMs(waitMs, deadline) : 0;
        if (wait == 0) return 0;
    }
}

}  // namespace

int netWaitLeftMs(int waitMs, uint64_t deadlineMs) {
    if (deadlineMs == 0) return waitMs;
    uint64_t now = clockMonotonicMs();
    if (now >= deadlineMs) return 0;
    uint64_t left = deadlineMs - now;
    return left < static_cast<uint64_t>(waitMs) ? static_cast<int>(left) : waitMs;
}

void netSetSendWaitNotice(void (*notice)()) {
    sendWaitNotice.store(notice, std::memory_order_relaxed);
}

void netAnnounceSendWait() {
    void (*notice)() = sendWaitNotice.load(std::memory_order_relaxed);
    if (notice) notice();
}

int netSendAll(SocketHandle socket, const void* bytes, int count, int waitMs, uint64_t deadlineMs) {
    const char* cursor = static_cast<const char*>(bytes);
    int left = count;
    while (left > 0) {
        // A send larger than the free buffer space takes what fits; the wait
        // comes only when nothing fits, so a socket with room costs one call.
        int sent = netSendNow(socket, cursor, left, false);
        if (sent < 0) return -1;
        if (sent > 0) {
            cursor += sent;
            left -= sent;
            continue;
        }
        int ready = netWaitWritable(socket, netWaitLeftMs(waitMs, deadlineMs));
        if (ready <= 0) return ready;
    }
    return 1;
}

int netReceiveExactly(SocketHandle socket, void* buffer, int count, uint64_t deadlineMs) {
    char* cursor = static_cast<char*>(buffer);
    int left = count;
    while (left > 0) {
        int got = netReceiveNow(socket, cursor, left);
        if (got < 0) return -1;
        if (got > 0) {
            cursor += got;
            left -= got;
            continue;
        }
        int wait = netWaitLeftMs(1 << 30, deadlineMs);
        if (wait == 0) return 0;
        int ready = netWaitReadable(socket, wait);
        if (ready <= 0) return ready;
    }
    return 1;
}

int netReceiveWithinMs(SocketHandle socket, void* buffer, int size, int waitMs) {
    // Waiting first: on a kept connection the next request is seldom there
    // yet when the answer to the last has gone, so a receive tried first
    // would mostly cost a call for nothing.
    uint64_t deadline = deadlineAfter(waitMs);
    int wait = waitMs;
    for (;;) {
        int ready = netWaitReadable(socket, wait);
        if (ready <= 0) return ready;
        int got = netReceiveNow(socket, buffer, size);
        if (got != 0) return got;
        // Readiness that was gone by the receive: the rest of the time is
        // waited out.
        wait = deadline ? netWaitLeftMs(waitMs, deadline) : 0;
        if (wait == 0) return 0;
    }
}

int netReceivePromptWithinMs(SocketHandle socket, void* buffer, int size, int waitMs) {
    int got = netReceiveNow(socket, buffer, size);
    if (got != 0) return got;
    return netReceiveWithinMs(socket, buffer, size, waitMs);
}

int netReceiveWithinUs(SocketHandle socket, void* buffer, int size, int waitUs) {
    int ready = netWaitReadableUs(socket, waitUs);
    if (ready <= 0) return ready;
    return netReceiveNow(socket, buffer, size);
}

int netReceiveDatagramWithinUs(SocketHandle socket, void* buffer, int size, int waitUs, uint32_t* fromAddress,
                               uint16_t* fromPort) {
    int ready = netWaitReadableUs(socket, waitUs);
    if (ready <= 0) return ready;
    return netReceiveDatagramNow(socket, buffer, size, fromAddress, fromPort);
}

int netSendDatagram(SocketHandle socket, const void* bytes, int count, uint32_t address, uint16_t port,
                    int waitMs) {
    int sent = netSendDatagrams(socket, bytes, count, 1, address, port, waitMs);
    return sent > 0 ? count : sent;
}

int netSendDatagrams(SocketHandle socket, const void* bytes, int datagramBytes, int count, uint32_t address,
                     uint16_t port, int waitMs) {
    const uint8_t* cursor = static_cast<const uint8_t*>(bytes);
    int done = 0;
    while (done < count) {
        int sent = netSendDatagramsNow(socket, cursor + static_cast<size_t>(done) * datagramBytes, datagramBytes,
                                       count - done, address, port);
        if (sent < 0) return -1;
        if (sent > 0) {
            done += sent;
            continue;
        }
        int ready = netWaitWritable(socket, waitMs);
        if (ready <= 0) return ready;
    }
    return count;
}

int netSendWithinMs(SocketHandle socket, const void* bytes, int count, int waitMs) {
    return sendWithin(socket, bytes, count, waitMs, false);
}

int netSendMoreWithinMs(SocketHandle socket, const void* bytes, int count, int waitMs) {
    return sendWithin(socket, bytes, count, waitMs, true);
}
