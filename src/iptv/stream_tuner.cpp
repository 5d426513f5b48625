// Implements stream_tuner.h.
#include "iptv/stream_tuner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "foundation/format.h"
#include "korvane/host_window.h"
#include "korvane/tuner_claim.h"
#include "platform/clock.h"

namespace {

// Korvane offers the pipe a moment after it answers the open: it is tried
// at once and then this often, for at most this long, so that a quick
// Korvane costs no fixed wait.
const int pipeRetryMs = 50;
const int pipeAttempts = 90;
const int titleBufferSize = 128;

enum TunerState { tunerIdle, tunerOpening, tunerOpen };

struct SharedTuner {
    std::mutex lock;
    std::condition_variable changed;  // the state or the viewer count changed
    TunerState state = tunerIdle;
    StreamTuning tuning = {};         // what is tuned (or being tuned)
    int viewers = 0;                  // joined, and the one opening
    bool ringLost = false;            // no more joins; given back when the viewers have left
    bool closedForExit = false;
    std::atomic<uint64_t> generation{1};  // raised by each stop and each loss of the ring; read without the lock
    HostPipe pipe = noHostPipe;
    HostRing mapping = noHostRing;
    const uint8_t* ring = nullptr;
};

SharedTuner shared;

bool sameTransportStream(const StreamTuning* a, const StreamTuning* b) {
    return a->instanceIndex == b->instanceIndex && a->tunerChannel == b->tunerChannel &&
           a->transportStreamId == b->transportStreamId;
}

// Closes what the tuner holds and gives the claim back; under the lock.
void giveBack() {
    hostUnmapRing(shared.ring, ringMappedSize);
    shared.ring = nullptr;
    hostCloseRing(shared.mapping);
    shared.mapping = noHostRing;
    hostClosePipe(shared.pipe);
    shared.pipe = noHostPipe;
    shared.state = tunerIdle;
    shared.ringLost = false;
    releaseTuner(tunerHeldByStreams);
    shared.changed.notify_all();
}

// Borrows and tunes the tuner, outside the lock. The pieces opened are
// left in the record's fields by the caller; here they are returned.
bool openTuner(const StreamTuning* tuning, HostPipe* pipeOut, HostRing* mappingOut, const uint8_t** viewOut,
               char* why, int whySize) {
    char className[16];
    hostWindowClassName(tuning->instanceIndex, className, sizeof className);
    HostWindow window = hostFindWindow(className);
    char title[titleBufferSize];
    int titleLength = isHostWindow(window) ? hostReadTitle(window, title, sizeof title) : -1;
    if (titleLength <= 0 || !hostTitleMatches(title, titleLength)) {
        formatText(why, static_cast<size_t>(whySize), "Korvane is not running");
        return false;
    }
    uint32_t pipeNumber = hostSendMessage(window, hostMessageOpenTuner, guardWParam, guardLParam);
    char pipeName[40];
    hostPipeBaseName(tuning->instanceIndex, pipeNumber, pipeName, sizeof pipeName);
    HostPipe pipe = noHostPipe;
    for (int attempt = 0; attempt < pipeAttempts && !isOpenPipe(pipe); attempt++) {
        if (attempt > 0) clockSleepMs(pipeRetryMs);
        pipe = hostOpenPipe(pipeName);
    }
    if (!isOpenPipe(pipe)) {
        formatText(why, static_cast<size_t>(whySize), "Korvane has no free tuner");
        return false;
    }
    char ringName[20];
    hostRingName(tuning->instanceIndex, ringName, sizeof ringName);
    HostRing mapping = hostOpenRing(ringName);
    const uint8_t* view = isOpenRing(mapping) ? hostMapRing(mapping, ringMappedSize) : nullptr;
    if (view == nullptr || ringSlotCountOf(ringArea(view, 0)) != ringSlotCount ||
        hostSendMessage(window, hostMessageTune, tuning->space, tuning->channel) == 0) {
        formatText(why, static_cast<size_t>(whySize), view == nullptr ? "Korvane's packet ring cannot be read"
                                                                       : "Korvane did not tune the channel");
        hostUnmapRing(view, ringMappedSize);
        hostCloseRing(mapping);
        hostClosePipe(pipe);
        return false;
    }
    *pipeOut = pipe;
    *mappingOut = mapping;
    *viewOut = view;
    return true;
}

void fillView(StreamView* view) {
    view->ring = shared.ring;
    view->mapping = shared.mapping;
    view->area = shared.tuning.space % ringAreaCount;
    view->startIndex = ringWriteIndex(ringArea(shared.ring, view->area));
    view->generation = shared.generation;
}

}  // namespace

StreamJoinResult joinStream(const StreamTuning* tuning, StreamView* view, char* why, int whySize) {
    std::unique_lock<std::mutex> guard(shared.lock);
    // Another viewer's open is under way: its outcome decides.
    shared.changed.wait(guard, [] { return shared.state != tunerOpening; });
    if (shared.closedForExit) {
        formatText(why, static_cast<size_t>(whySize), "Zentrolink is ending");
        return streamStopping;
    }
    if (shared.viewers >= maxStreamViewers) {
        formatText(why, static_cast<size_t>(whySize), "All %d stream places are taken", maxStreamViewers);
        return streamFull;
    }
    if (shared.state == tunerOpen) {
        if (shared.ringLost) {
            formatText(why, static_cast<size_t>(whySize), "The tuner is being given back; try again");
            return streamNoTuner;
        }
        if (!sameTransportStream(&shared.tuning, tuning)) {
            formatText(why, static_cast<size_t>(whySize), "The tuner is held by %d viewer%s of %s", shared.viewers,
                       shared.viewers == 1 ? "" : "s", shared.tuning.label);
            return streamOtherHolds;
        }
        shared.viewers++;
        fillView(view);
        return streamJoined;
    }
    if (!claimTuner(tunerHeldByStreams)) {
        formatText(why, static_cast<size_t>(whySize), "The tuner is held by the /bdv/ relay");
        return streamRelayHolds;
    }
    shared.state = tunerOpening;
    shared.tuning = *tuning;
    shared.viewers = 1;
    uint64_t generation = shared.generation;
    guard.unlock();

    HostPipe pipe = noHostPipe;
    HostRing mapping = noHostRing;
    const uint8_t* ring = nullptr;
    bool opened = openTuner(tuning, &pipe, &mapping, &ring, why, whySize);

    guard.lock();
    shared.pipe = pipe;
    shared.mapping = mapping;
    shared.ring = ring;
    if (opened && generation != shared.generation) {
        formatText(why, static_cast<size_t>(whySize), "The streams are being stopped");
        opened = false;
    }
    if (!opened) {
        shared.viewers = 0;
        giveBack();
        return generation != shared.generation ? streamStopping : streamNoTuner;
    }
    shared.state = tunerOpen;
    fillView(view);
    shared.changed.notify_all();
    return streamJoined;
}

void leaveStream() {
    std::lock_guard<std::mutex> guard(shared.lock);
    if (shared.viewers > 0) shared.viewers--;
    if (shared.viewers == 0 && shared.state == tunerOpen) giveBack();
    shared.changed.notify_all();
}

void markStreamRingLost() {
    std::lock_guard<std::mutex> guard(shared.lock);
    if (!shared.ringLost) {
        shared.ringLost = true;
        shared.generation++;
    }
}

bool streamStopped(uint64_t generation) {
    return generation != shared.generation.load(std::memory_order_relaxed);
}

void stopStreams(int waitMs, bool forGood) {
    std::unique_lock<std::mutex> guard(shared.lock);
    shared.generation++;
    if (forGood) shared.closedForExit = true;
    shared.changed.wait_for(guard, std::chrono::milliseconds(waitMs),
                            [] { return shared.state == tunerIdle && shared.viewers == 0; });
}

bool streamsRunning() {
    std::lock_guard<std::mutex> guard(shared.lock);
    return shared.viewers > 0;
}
