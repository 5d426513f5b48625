// Implements stream_sender.h.
#include "relay/stream_sender.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvane/host_link.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "relay/relay_session.h"

uint32_t copyRingPackets(const uint8_t* area, uint32_t* readIndex, uint32_t writeIndex, uint8_t* out,
                         uint32_t room) {
    uint32_t from = *readIndex % ringSlotCount;
    uint32_t waiting = (writeIndex % ringSlotCount + ringSlotCount - from) % ringSlotCount;
    uint32_t count = waiting < room ? waiting : room;
    // Slots are back to back up to the end of the area: at most two runs.
    uint32_t firstRun = ringSlotCount - from;
    if (firstRun > count) firstRun = count;
    memcpy(out, ringSlot(area, from), (size_t)firstRun * ringPacketSize);
    if (count > firstRun) memcpy(out + (size_t)firstRun * ringPacketSize, ringSlot(area, 0),
                                 (size_t)(count - firstRun) * ringPacketSize);
    *readIndex = (from + count) % ringSlotCount;
    return count;
}

bool countsAsKeepAlive(int length, uint32_t from, uint32_t clientAddress) {
    return length >= 1 && length <= keepAliveMaxBytes && from == clientAddress;
}

namespace {

// What the sender reads from the session once, at its start.
struct SenderSetup {
    bool tcp;
    uint32_t clientAddress;
    uint16_t clientPort;
    uint32_t batchPackets;
    const uint8_t* ring;  // stays mapped until the sender itself releases it
    HostRing mapping;     // likewise
};

SenderSetup readSetup() {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    SenderSetup setup;
    setup.tcp = relaySession.transport == relayTransportTcp;
    setup.clientAddress = relaySession.clientAddress;
    setup.clientPort = relaySession.clientPort;
    int32_t batch = relaySession.batchPackets;
    setup.batchPackets = batch < 1 ? 1 : batch > maxBatchPackets ? maxBatchPackets : (uint32_t)batch;
    setup.ring = relaySession.ring;
    setup.mapping = relaySession.mapping;
    return setup;
}

// The start delay, cut short by a stop so that a close is not kept waiting.
void waitBeforeStart() {
    uint64_t until = clockMonotonicMs() + senderStartDelayMs;
    while (relaySession.running) {
        uint64_t now = clockMonotonicMs();
        if (now >= until) return;
        uint64_t left = until - now;
        clockSleepMs(left < 20 ? (int)left : 20);
    }
}

// The area the stream starts from and its current write position: taken
// under the lock, so that a switch made during the start delay is the one
// the stream starts with, and is not taken a second time.
void startPosition(const uint8_t* ring, uint32_t* area, uint32_t* readIndex) {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    relaySession.pendingSwitch = 0;
    *area = relaySession.areaIndex % ringAreaCount;
    *readIndex = ringWriteIndex(ringArea(ring, *area));
}

// Whether the ring is still there to be read, asked once in so many passes:
// hostRingLost after every read says whether what was read is sound, and
// hostRingWhole now and then notices a ring cut short where nothing was read
// yet, or removed or replaced (Korvane restarting): either ends the relay.
struct RingWatch {
    uint32_t passes = 0;
    uint64_t nextLook = 0;
};

const uint32_t passesBetweenClockReads = 1024;
const uint64_t ringLookIntervalMs = 1000;

bool ringStillThere(const SenderSetup* setup, RingWatch* watch) {
    if (++watch->passes % passesBetweenClockReads != 0) return true;
    uint64_t now = clockMonotonicMs();
    if (now < watch->nextLook) return true;
    watch->nextLook = now + ringLookIntervalMs;
    return hostRingWhole(setup->mapping, ringMappedSize);
}

// Forwards packets until the loop ends; the socket is ready.
void forward(SocketHandle socket, const SenderSetup* setup, uint8_t* batch) {
    uint32_t area = 0;
    uint32_t readIndex = 0;
    waitBeforeStart();
    int64_t lastHeard = clockNow();
    startPosition(setup->ring, &area, &readIndex);
    RingWatch watch;
    const int batchBytes = (int)(setup->batchPackets * ringPacketSize);
    uint32_t filled = 0;  // packets in the batch
    uint8_t scratch[keepAliveMaxBytes];
    // A TCP client that has ended its sending side may still read: the
    // session goes on. Its socket is then always readable, so an idle pass
    // sleeps instead of returning at once from the wait.
    bool clientSends = true;
    while (relaySession.running.load(std::memory_order_relaxed)) {
        if (relaySession.pendingSwitch.load(std::memory_order_relaxed) != 0) {
            uint32_t newArea, newIndex;
            if (unpackSwitch(relaySession.pendingSwitch.exchange(0), &newArea, &newIndex)) {
                area = newArea;
                readIndex = newIndex;
            }
        }
        if (!ringStillThere(setup, &watch)) return;
        const uint8_t* base = ringArea(setup->ring, area);
        uint32_t writeIndex = ringWriteIndex(base);
        if (writeIndex == readIndex) {
            if (hostRingLost(setup->ring)) return;
            if (setup->tcp) {
                // Whatever the client sends is read and dropped.
                if (!clientSends)
                    clockSleepMs(1);
                else if (netReceiveWithin(socket, scratch, sizeof scratch, senderIdleWaitUs) < 0)
                    clientSends = false;
                continue;
            }
            int64_t now = clockNow();
            uint32_t from = 0;
            uint16_t fromPort = 0;
            int length = netReceiveDatagram(socket, scratch, sizeof scratch, senderIdleWaitUs, &from, &fromPort);
            if (countsAsKeepAlive(length, from, setup->clientAddress))
                lastHeard = now;
            else if (now - lastHeard > senderSilenceSeconds)
                return;
            continue;
        }
        filled += copyRingPackets(base, &readIndex, writeIndex, batch + (size_t)filled * ringPacketSize,
                                  setup->batchPackets - filled);
        // Zeros read from a ring cut short are never sent.
        if (hostRingLost(setup->ring)) return;
        if (filled < setup->batchPackets) continue;
        int sent = setup->tcp ? netSendAll(socket, batch, batchBytes, senderSendWaitMs, 0)
                              : netSendDatagram(socket, batch, batchBytes, setup->clientAddress,
                                                setup->clientPort, senderSendWaitMs);
        if (sent <= 0) return;
        filled = 0;
    }
}

}  // namespace

int runStreamSender(void*) {
    threadRaiseOwnPriority();
    SenderSetup setup = readSetup();
    SocketHandle socket = setup.tcp ? netOpenStream() : netOpenDatagram();
    if (socket != invalidSocket) {
        bool ready = setup.tcp ? netConnectWithin(socket, setup.clientAddress, setup.clientPort,
                                                  senderConnectWaitMs)
                               : netBind(socket, 0);
        printf("ready=%d\n", ready ? 1 : 0);
        fflush(stdout);
        if (ready && relaySession.running) {
            uint8_t* batch = (uint8_t*)malloc((size_t)setup.batchPackets * ringPacketSize);
            if (batch != nullptr) {
                forward(socket, &setup, batch);
                // A partly filled batch is dropped.
                free(batch);
            }
            netShutdownClose(socket);
        } else {
            netClose(socket);
        }
    }
    releaseRelaySession();
    return 0;
}
