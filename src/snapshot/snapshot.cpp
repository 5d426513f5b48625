// Implements snapshot.h.
#include "snapshot/snapshot.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/crypto.h"

// Guards only the published pointer, for the few instructions it takes to
// read it and count the new holder; the snapshot itself needs no lock.
static std::mutex publishLock;
static Snapshot* published = nullptr;
// Counts publications, so a thread can tell without the lock that the
// snapshot it took last is still the current one.
static std::atomic<uint64_t> publishedGeneration{0};

// Each thread keeps a reference to the snapshot it took last: taking the
// same one again is an atomic load and a count, no lock shared by every
// request. Plain pointers, so nothing runs at thread exit; the thread drops
// its reference with releaseThreadSnapshot.
static thread_local Snapshot* threadSnapshot = nullptr;
static thread_local uint64_t threadGeneration = 0;

static void freeSnapshot(Snapshot* snapshot) {
    freeChannelTable(&snapshot->channels);
    delete snapshot;
}

Snapshot* buildSnapshot(const RemoteSettings* settings, const HostPaths* paths, int instanceIndex) {
    Snapshot* snapshot = new (std::nothrow) Snapshot();
    if (!snapshot) return nullptr;
    snapshot->settings = *settings;
    wipeSecret(snapshot->settings.password, sizeof snapshot->settings.password);
    snapshot->hostPaths = *paths;
    snapshot->instanceIndex = instanceIndex;
    snapshot->hostSettings.epgDispMode = 0;
    snapshot->hostSettings.findChoiceOnly = 1;
    snapshot->channels.groups.items = nullptr;
    snapshot->channels.groups.count = 0;
    snapshot->secretUnusable = false;
    snapshot->secretStamp = 0;
    snapshot->references.store(1);
    // Korvane's settings first, then the channels, as every load does.
    loadHostSettings(paths->hostSettingsPath, &snapshot->hostSettings);
    loadChannelFile(paths->channelFilePath, &snapshot->channels);
    return snapshot;
}

void publishSnapshot(Snapshot* fresh) {
    Snapshot* old;
    {
        std::lock_guard<std::mutex> hold(publishLock);
        old = published;
        published = fresh;
        publishedGeneration.fetch_add(1, std::memory_order_release);
    }
    releaseSnapshot(old);
}

const Snapshot* acquireSnapshot() {
    uint64_t generation = publishedGeneration.load(std::memory_order_acquire);
    if (threadSnapshot && threadGeneration == generation) {
        threadSnapshot->references.fetch_add(1, std::memory_order_relaxed);
        return threadSnapshot;
    }
    Snapshot* current;
    {
        std::lock_guard<std::mutex> hold(publishLock);
        current = published;
        generation = publishedGeneration.load(std::memory_order_relaxed);
        // One reference for the caller, one for this thread's cache.
        if (current) current->references.fetch_add(2, std::memory_order_relaxed);
    }
    releaseSnapshot(threadSnapshot);
    threadSnapshot = current;
    threadGeneration = generation;
    return current;
}

void releaseThreadSnapshot() {
    releaseSnapshot(threadSnapshot);
    threadSnapshot = nullptr;
    threadGeneration = 0;
}

void releaseSnapshot(const Snapshot* snapshot) {
    if (!snapshot) return;
    Snapshot* owned = const_cast<Snapshot*>(snapshot);
    if (owned->references.fetch_sub(1, std::memory_order_acq_rel) == 1) freeSnapshot(owned);
}

void clearSnapshot() {
    releaseThreadSnapshot();
    publishSnapshot(nullptr);
}
