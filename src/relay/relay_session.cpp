// Implements relay_session.h: the session record, its open and its stop.
#include "relay/relay_session.h"

#include <chrono>
#include <cstring>

#include "korvane/host_window.h"
#include "korvane/tuner_claim.h"
#include "platform/clock.h"
#include "relay/relay_session_record.h"
#include "relay/stream_sender.h"

RelaySession relaySession;

namespace {

const int tunerSettleMs = 500;
const int pipeAttempts = 16;
const int pipeRetryMs = 250;
const int titleBufferSize = 128;

const uint64_t switchPending = 1ull << 63;
// What the exit gives a sender that has let go of the session to end its
// thread: only its return is left.
const int senderJoinWaitMs = 5000;

// Gives back what a failed open acquired, and the claim.
RelayOpenResult failOpen(RelayOpenResult why, HostPipe pipe, HostRing mapping, const uint8_t* view) {
    hostUnmapRing(view, ringMappedSize);
    hostCloseRing(mapping);
    hostClosePipe(pipe);
    releaseTuner(tunerHeldByRelay);
    std::lock_guard<std::mutex> guard(relaySession.lock);
    relaySession.opening = false;
    return why;
}

RelayOpenResult open(const RelayRequest* request) {
    {
        // Test and claim as one step: of two opens at once only one goes on.
        std::unique_lock<std::mutex> guard(relaySession.lock);
        if (relaySession.senderThread != 0 || relaySession.opening) return relayBusy;
        if (relaySession.closedForExit) return relayCancelled;
        // The players' streams hold the tuner: no relay until they end.
        if (!claimTuner(tunerHeldByRelay)) return relayBusy;
        relaySession.opening = true;
        relaySession.openCancelled = false;
        // The last client's messages under way reach Korvane before it is
        // asked for a new tuner; no new one starts while `opening` is set.
        relaySession.changed.wait(guard, [] { return relaySession.ownerMessages == 0; });
        if (relaySession.openCancelled) {
            relaySession.opening = false;
            releaseTuner(tunerHeldByRelay);
            return relayCancelled;
        }
        // The sender before has let go of the session; its thread is not
        // waited for any more.
        threadRelease(relaySession.endedSender);
        relaySession.endedSender = 0;
    }
    char className[16];
    hostWindowClassName(request->instanceIndex, className, sizeof className);
    HostWindow window = hostFindWindow(className);
    {
        std::lock_guard<std::mutex> guard(relaySession.lock);
        relaySession.hostWindow = window;
    }
    if (!isHostWindow(window)) return failOpen(relayNoWindow, noHostPipe, noHostRing, nullptr);
    char title[titleBufferSize];
    int titleLength = hostReadTitle(window, title, sizeof title);
    if (titleLength <= 0 || !hostTitleMatches(title, titleLength))
        return failOpen(relayNoWindow, noHostPipe, noHostRing, nullptr);

    uint32_t pipeNumber = hostSendMessage(window, hostMessageOpenTuner, guardWParam, guardLParam);
    {
        std::lock_guard<std::mutex> guard(relaySession.lock);
        relaySession.pipeNumber = pipeNumber;
    }
    // Korvane offers the pipe a moment after it answers.
    clockSleepMs(tunerSettleMs);
    char pipeName[40];
    hostPipeBaseName(request->instanceIndex, pipeNumber, pipeName, sizeof pipeName);
    HostPipe pipe = noHostPipe;
    for (int attempt = 0; attempt < pipeAttempts; attempt++) {
        pipe = hostOpenPipe(pipeName);
        if (isOpenPipe(pipe)) break;
        clockSleepMs(pipeRetryMs);
    }
    if (!isOpenPipe(pipe)) return failOpen(relayNoPipe, noHostPipe, noHostRing, nullptr);

    char ringName[20];
    hostRingName(request->instanceIndex, ringName, sizeof ringName);
    HostRing mapping = hostOpenRing(ringName);
    if (!isOpenRing(mapping)) return failOpen(relayNoMapping, pipe, noHostRing, nullptr);
    const uint8_t* view = hostMapRing(mapping, ringMappedSize);
    if (view == nullptr) return failOpen(relayNoView, pipe, mapping, nullptr);
    if (ringSlotCountOf(ringArea(view, 0)) != ringSlotCount) return failOpen(relayBadRing, pipe, mapping, view);

    std::lock_guard<std::mutex> guard(relaySession.lock);
    if (relaySession.openCancelled) {
        relaySession.opening = false;
        hostUnmapRing(view, ringMappedSize);
        hostCloseRing(mapping);
        hostClosePipe(pipe);
        releaseTuner(tunerHeldByRelay);
        return relayCancelled;
    }
    relaySession.transport = request->transport;
    relaySession.clientAddress = request->clientAddress;
    relaySession.clientPort = request->clientPort;
    relaySession.batchPackets = request->batchPackets <= 0 ? 1 : request->batchPackets;
    relaySession.pipe = pipe;
    relaySession.mapping = mapping;
    relaySession.ring = view;
    relaySession.running = true;
    // The sender's clean-up takes the lock, so it cannot run before the
    // handle is stored here, however quickly the thread ends.
    ThreadHandle sender = threadStart(runStreamSender, nullptr);
    relaySession.opening = false;
    if (sender == 0) {
        relaySession.running = false;
        relaySession.pipe = noHostPipe;
        relaySession.mapping = noHostRing;
        relaySession.ring = nullptr;
        hostUnmapRing(view, ringMappedSize);
        hostCloseRing(mapping);
        hostClosePipe(pipe);
        releaseTuner(tunerHeldByRelay);
        return relayNoThread;
    }
    relaySession.senderThread = sender;
    return relayOpened;
}

}  // namespace

bool openRelay(const RelayRequest* request, RelayOpenResult* result) {
    RelayOpenResult outcome = open(request);
    if (result != nullptr) *result = outcome;
    return outcome == relayOpened;
}

void stopRelay(int waitMs) {
    std::unique_lock<std::mutex> guard(relaySession.lock);
    relaySession.running = false;
    // An open past its claim would otherwise start a sender right after.
    if (relaySession.opening) relaySession.openCancelled = true;
    // steady_clock: a step of the wall clock neither stretches nor cuts it.
    relaySession.changed.wait_for(guard, std::chrono::milliseconds(waitMs),
                                  [] { return relaySession.senderThread == 0; });
}

bool stopRelayFor(uint32_t peerAddress, int waitMs) {
    std::unique_lock<std::mutex> guard(relaySession.lock);
    if (peerAddress != relaySession.clientAddress || !isOpenPipe(relaySession.pipe) ||
        relaySession.senderThread == 0)
        return false;
    relaySession.running = false;
    relaySession.changed.wait_for(guard, std::chrono::milliseconds(waitMs),
                                  [] { return relaySession.senderThread == 0; });
    return true;
}

void joinRelaySender() {
    std::unique_lock<std::mutex> guard(relaySession.lock);
    relaySession.closedForExit = true;
    relaySession.running = false;
    if (relaySession.opening) relaySession.openCancelled = true;
    relaySession.changed.wait(guard, [] { return relaySession.senderThread == 0; });
    ThreadHandle last = relaySession.endedSender;
    relaySession.endedSender = 0;
    guard.unlock();
    if (last == 0) return;
    threadWait(last, senderJoinWaitMs);
    threadRelease(last);
}

bool relayRunning() {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    return relaySession.senderThread != 0;
}

HostWindow relayHostWindow() {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    return relaySession.hostWindow;
}

uint32_t relayPipeNumber() {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    return relaySession.pipeNumber;
}

bool beginOwnerMessage(uint32_t peerAddress, HostWindow* window, uint32_t* area) {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    if (peerAddress != relaySession.clientAddress || relaySession.opening) return false;
    relaySession.ownerMessages++;
    if (window != nullptr) *window = relaySession.hostWindow;
    if (area != nullptr) *area = relaySession.areaIndex;
    return true;
}

void endOwnerMessage(uint32_t switchArea) {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    if (switchArea < ringAreaCount) {
        relaySession.areaIndex = switchArea;
        if (relaySession.ring != nullptr) {
            // A read of a ring that was cut short reads zeros here; the
            // sender sees the ring lost at its next pass and ends.
            uint32_t index = ringWriteIndex(ringArea(relaySession.ring, switchArea));
            relaySession.pendingSwitch = packSwitch(switchArea, index);
        } else {
            relaySession.pendingSwitch = 0;
        }
    }
    if (--relaySession.ownerMessages == 0) relaySession.changed.notify_all();
}

uint64_t packSwitch(uint32_t area, uint32_t readIndex) {
    return switchPending | (uint64_t)(area % ringAreaCount) << 32 | (readIndex % ringSlotCount);
}

bool unpackSwitch(uint64_t packed, uint32_t* area, uint32_t* readIndex) {
    if ((packed & switchPending) == 0) return false;
    *area = (uint32_t)(packed >> 32) % ringAreaCount;
    *readIndex = (uint32_t)packed % ringSlotCount;
    return true;
}

SenderSetup relaySenderSetup() {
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

bool relayKeepsRunning() {
    return relaySession.running.load(std::memory_order_relaxed);
}

void relayStartPosition(const uint8_t* ring, uint32_t* area, uint32_t* readIndex) {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    relaySession.pendingSwitch = 0;
    *area = relaySession.areaIndex % ringAreaCount;
    *readIndex = ringWriteIndex(ringArea(ring, *area));
}

bool relayTakeSwitch(uint32_t* area, uint32_t* readIndex) {
    // Looked at without the lock at every pass: the exchange takes a
    // switch whole, and only once.
    if (relaySession.pendingSwitch.load(std::memory_order_relaxed) == 0) return false;
    return unpackSwitch(relaySession.pendingSwitch.exchange(0), area, readIndex);
}

void releaseRelaySession() {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    const uint8_t* view = relaySession.ring;
    relaySession.ring = nullptr;
    hostUnmapRing(view, ringMappedSize);
    hostCloseRing(relaySession.mapping);
    relaySession.mapping = noHostRing;
    hostClosePipe(relaySession.pipe);
    relaySession.pipe = noHostPipe;
    releaseTuner(tunerHeldByRelay);
    relaySession.pendingSwitch = 0;
    // stopRelay waits on `changed`, never on the handle. The handle is kept
    // so that the exit can join the thread; the next open releases it (a
    // handle may be released while its thread finishes on both platforms).
    relaySession.endedSender = relaySession.senderThread;
    relaySession.senderThread = 0;
    relaySession.changed.notify_all();
}
