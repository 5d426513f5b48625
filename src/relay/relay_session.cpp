// Implements relay_session.h: the session record, its open and its stop.
#include "relay/relay_session.h"

#include <chrono>
#include <cstring>

#include "korvane/host_window.h"
#include "platform/clock.h"
#include "relay/stream_sender.h"

RelaySession relaySession;

namespace {

const int tunerSettleMs = 500;
const int pipeAttempts = 16;
const int pipeRetryMs = 250;
const int titleBufferSize = 128;

const uint64_t switchPending = 1ull << 63;

// Gives back what a failed open acquired, and the claim.
RelayOpenResult failOpen(RelayOpenResult why, HostPipe pipe, HostRing mapping, const uint8_t* view) {
    hostUnmapRing(view, ringMappedSize);
    hostCloseRing(mapping);
    hostClosePipe(pipe);
    std::lock_guard<std::mutex> guard(relaySession.lock);
    relaySession.opening = false;
    return why;
}

RelayOpenResult open(const RelayRequest* request) {
    {
        // Test and claim as one step: of two opens at once only one goes on.
        std::lock_guard<std::mutex> guard(relaySession.lock);
        if (relaySession.senderThread != 0 || relaySession.opening) return relayBusy;
        relaySession.opening = true;
        relaySession.openCancelled = false;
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
    relaySession.ended.wait_for(guard, std::chrono::milliseconds(waitMs),
                                [] { return relaySession.senderThread == 0; });
}

bool relayRunning() {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    return relaySession.senderThread != 0;
}

void relaySwitchArea(uint32_t space) {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    relaySession.areaIndex = space;
    if (relaySession.ring != nullptr) {
        uint32_t index = ringWriteIndex(ringArea(relaySession.ring, space));
        relaySession.pendingSwitch = packSwitch(space, index);
    } else {
        relaySession.pendingSwitch = 0;
    }
}

HostWindow relayHostWindow() {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    return relaySession.hostWindow;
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

void releaseRelaySession() {
    std::lock_guard<std::mutex> guard(relaySession.lock);
    const uint8_t* view = relaySession.ring;
    relaySession.ring = nullptr;
    hostUnmapRing(view, ringMappedSize);
    hostCloseRing(relaySession.mapping);
    relaySession.mapping = noHostRing;
    hostClosePipe(relaySession.pipe);
    relaySession.pipe = noHostPipe;
    relaySession.pendingSwitch = 0;
    // Released here, by the sender itself, exactly once: stopRelay waits on
    // `ended`, never on the handle, and a handle may be released while its
    // thread finishes on both platforms.
    threadRelease(relaySession.senderThread);
    relaySession.senderThread = 0;
    relaySession.ended.notify_all();
}
