// Implements snapshot.h.
#include "snapshot/snapshot.h"

#include <cstring>
#include <mutex>
#include <new>

// Guards only the published pointer, for the few instructions it takes to
// read it and count the new holder; the snapshot itself needs no lock.
static std::mutex publishLock;
static Snapshot* published = nullptr;

static void freeSnapshot(Snapshot* snapshot) {
    freeChannelTable(&snapshot->channels);
    delete snapshot;
}

Snapshot* buildSnapshot(const RemoteSettings* settings, const HostPaths* paths, int instanceIndex) {
    Snapshot* snapshot = new (std::nothrow) Snapshot();
    if (!snapshot) return nullptr;
    snapshot->settings = *settings;
    memset(snapshot->settings.password, 0, sizeof snapshot->settings.password);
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
    }
    releaseSnapshot(old);
}

const Snapshot* acquireSnapshot() {
    std::lock_guard<std::mutex> hold(publishLock);
    if (published) published->references.fetch_add(1, std::memory_order_relaxed);
    return published;
}

void releaseSnapshot(const Snapshot* snapshot) {
    if (!snapshot) return;
    Snapshot* owned = const_cast<Snapshot*>(snapshot);
    if (owned->references.fetch_sub(1, std::memory_order_acq_rel) == 1) freeSnapshot(owned);
}

void clearSnapshot() {
    publishSnapshot(nullptr);
}
