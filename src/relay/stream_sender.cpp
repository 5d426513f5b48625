// Implements stream_sender.h.
#include "relay/stream_sender.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvane/host_link.h"
#include "platform/clock.h"
#include "platform/diagnostic_output.h"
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

SenderRate startSenderRate(uint64_t nowUs) {
    SenderRate rate;
    rate.windowStartUs = nowUs;
    rate.windowPackets = 0;
    rate.lastPassUs = nowUs;
    rate.peakPerMs = 0;
    rate.peakUntilUs = 0;
    rate.measured = false;
    return rate;
}

namespace {

// Packets per millisecond, over at least a millisecond: a few packets found
// at once must not read as a flood.
uint64_t perMsOver(uint64_t packets, uint64_t us) {
    return packets * 1000 / (us < 1000 ? 1000 : us);
}

uint32_t clampPerMs(uint64_t perMs) {
    return perMs > UINT32_MAX ? UINT32_MAX : (uint32_t)perMs;
}

}  // namespace

uint32_t noteSenderPass(SenderRate* rate, uint32_t moved, uint64_t nowUs) {
    uint64_t sinceLast = nowUs > rate->lastPassUs ? nowUs - rate->lastPassUs : 0;
    rate->lastPassUs = nowUs;
    rate->windowPackets += moved;
    uint64_t windowUs = nowUs > rate->windowStartUs ? nowUs - rate->windowStartUs : 0;
    uint64_t perMs = perMsOver(rate->windowPackets, windowUs);
    if (windowUs >= (uint64_t)senderRateWindowUs) {
        if (perMs >= rate->peakPerMs || nowUs >= rate->peakUntilUs) {
            rate->peakPerMs = clampPerMs(perMs);
            rate->peakUntilUs = nowUs + (uint64_t)senderRateHoldUs;
        }
        rate->measured = true;
        rate->windowStartUs = nowUs;
        rate->windowPackets = 0;
    }
    if (!rate->measured) return UINT32_MAX;
    uint64_t recent = perMsOver(moved, sinceLast);
    if (recent > perMs) perMs = recent;
    if (rate->peakPerMs > perMs) perMs = rate->peakPerMs;
    return clampPerMs(perMs);
}

int nextSenderPauseUs(int pauseUs, uint32_t moved, uint64_t quietUs, uint32_t perMs) {
    if (moved >= senderBusyPackets) return 0;
    int next;
    if (moved > 0 || quietUs < (uint64_t)senderQuietAfterUs || pauseUs < senderPauseMinUs)
        next = senderPauseMinUs;
    else
        next = pauseUs >= senderPauseMaxUs / 2 ? senderPauseMaxUs : pauseUs * 2;
    if (perMs == 0) return next;
    uint64_t fillUs = (uint64_t)senderPauseFillPackets * 1000 / perMs;
    if (fillUs < (uint64_t)senderPauseFloorUs) fillUs = senderPauseFloorUs;
    return fillUs < (uint64_t)next ? (int)fillUs : next;
}

uint32_t senderChunkFor(uint32_t batchPackets) {
    if (batchPackets == 0) batchPackets = 1;
    uint32_t batches = senderChunkPackets / batchPackets;
    return (batches == 0 ? 1 : batches) * batchPackets;
}

bool countsAsKeepAlive(int length, uint32_t from, uint32_t clientAddress) {
    return length >= 1 && length <= keepAliveMaxBytes && from == clientAddress;
}

namespace {

// The start delay, cut short by a stop so that a close is not kept waiting.
void waitBeforeStart() {
    uint64_t until = clockMonotonicMs() + senderStartDelayMs;
    while (relayKeepsRunning()) {
        uint64_t now = clockMonotonicMs();
        if (now >= until) return;
        uint64_t left = until - now;
        clockSleepMs(left < 20 ? (int)left : 20);
    }
}

// Whether the ring is still there to be read, asked once a second:
// hostRingLost after every read says whether what was read is sound, and
// hostRingWhole now and then notices a ring cut short where nothing was read
// yet, or removed or replaced (Korvane restarting): either ends the relay.
const uint64_t ringLookIntervalMs = 1000;

bool ringStillThere(const SenderSetup* setup, uint64_t* nextLook) {
    uint64_t now = clockMonotonicMs();
    if (now < *nextLook) return true;
    *nextLook = now + ringLookIntervalMs;
    return hostRingWhole(setup->mapping, ringMappedSize);
}

// Sends the whole batches at the front of `buffer` (TCP: one send for all
// of them, the same bytes; UDP: a datagram per batch). False when the send
// failed or waited in vain.
bool sendBatches(SocketHandle socket, const SenderSetup* setup, const uint8_t* buffer, uint32_t batches) {
    int batchBytes = (int)(setup->batchPackets * ringPacketSize);
    if (setup->tcp) return netSendAll(socket, buffer, batchBytes * (int)batches, senderSendWaitMs, 0) > 0;
    return netSendDatagrams(socket, buffer, batchBytes, (int)batches, setup->clientAddress, setup->clientPort,
                            senderSendWaitMs) > 0;
}

// Forwards packets until the loop ends; the socket is ready. Each pass
// moves everything the ring holds for us, then waits on the client's
// socket (whatever the client sends ends the wait early and is read) for a
// pause that is short while packets come and grows while none do.
void forward(SocketHandle socket, const SenderSetup* setup, uint8_t* buffer, uint32_t capacity) {
    uint32_t area = 0;
    uint32_t readIndex = 0;
    waitBeforeStart();
    int64_t lastHeard = clockNow();
    relayStartPosition(setup->ring, &area, &readIndex);
    uint64_t nextLook = 0;
    const uint32_t batch = setup->batchPackets;
    uint32_t filled = 0;  // packets in the buffer; fewer than a batch between passes
    uint8_t scratch[keepAliveMaxBytes];
    // A TCP client that has ended its sending side may still read: the
    // session goes on. Its socket is then always readable, so the pause is
    // a plain sleep instead of a wait that returns at once.
    bool clientSends = true;
    int pauseUs = senderPauseMinUs;
    uint64_t lastMovedUs = clockMonotonicUs();
    SenderRate rate = startSenderRate(lastMovedUs);
    while (relayKeepsRunning()) {
        if (!ringStillThere(setup, &nextLook)) return;
        uint32_t moved = 0;
        while (relayKeepsRunning()) {
            uint32_t newArea, newIndex;
            if (relayTakeSwitch(&newArea, &newIndex)) {
                area = newArea;
                readIndex = newIndex;
            }
            const uint8_t* base = ringArea(setup->ring, area);
            uint32_t writeIndex = ringWriteIndex(base);
            if (writeIndex == readIndex) break;
            uint32_t copied = copyRingPackets(base, &readIndex, writeIndex,
                                              buffer + (size_t)filled * ringPacketSize, capacity - filled);
            // Zeros read from a ring cut short are never sent.
            if (hostRingLost(setup->ring)) return;
            filled += copied;
            moved += copied;
            uint32_t batches = filled / batch;
            if (batches == 0) continue;
            if (!sendBatches(socket, setup, buffer, batches)) return;
            // The start of the next batch waits at the front for the rest.
            uint32_t rest = filled - batches * batch;
            memmove(buffer, buffer + (size_t)batches * batch * ringPacketSize, (size_t)rest * ringPacketSize);
            filled = rest;
        }
        if (hostRingLost(setup->ring)) return;
        if (setup->tcp) {
            // Whatever the client sends is read and dropped.
            if (!clientSends)
                clockSleepMs((pauseUs + 999) / 1000);
            else if (netReceiveWithinUs(socket, scratch, sizeof scratch, pauseUs) < 0)
                clientSends = false;
        } else {
            uint32_t from = 0;
            uint16_t fromPort = 0;
            int length = netReceiveDatagramWithinUs(socket, scratch, sizeof scratch, pauseUs, &from, &fromPort);
            int64_t now = clockNow();
            if (countsAsKeepAlive(length, from, setup->clientAddress))
                lastHeard = now;
            else if (moved == 0 && now - lastHeard > senderSilenceSeconds)
                // Only once caught up with the ring: a client busy receiving
                // a fast stream may be slow with its keep-alives.
                return;
        }
        uint64_t nowUs = clockMonotonicUs();
        if (moved > 0) lastMovedUs = nowUs;
        uint32_t perMs = noteSenderPass(&rate, moved, nowUs);
        pauseUs = nextSenderPauseUs(pauseUs, moved, nowUs - lastMovedUs, perMs);
    }
}

}  // namespace

int runStreamSender(void*) {
    threadRaiseOwnPriority();
    SenderSetup setup = relaySenderSetup();
    SocketHandle socket = setup.tcp ? netOpenStream() : netOpenDatagram();
    if (socket != invalidSocket) {
        bool ready = setup.tcp ? netConnectWithinMs(socket, setup.clientAddress, setup.clientPort,
                                                  senderConnectWaitMs)
                               : netBind(socket, 0);
        if (ready && setup.tcp) netSendPromptly(socket);
        diagnosticPrintf("ready=%d\n", ready ? 1 : 0);
        if (ready && relayKeepsRunning()) {
            uint32_t capacity = senderChunkFor(setup.batchPackets);
            uint8_t* buffer = (uint8_t*)malloc((size_t)capacity * ringPacketSize);
            if (buffer != nullptr) {
                // The pauses between passes are as short as they are only
                // while the system's timer is that fine.
                clockHoldFineTimer();
                forward(socket, &setup, buffer, capacity);
                clockReleaseFineTimer();
                // A partly filled batch is dropped.
                free(buffer);
            }
            netShutdownClose(socket);
        } else {
            netClose(socket);
        }
    }
    releaseRelaySession();
    return 0;
}
