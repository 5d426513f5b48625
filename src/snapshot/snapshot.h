// The read-only world one request sees: the settings (without the
// password), Korvane's paths, its channel table and display preferences,
// published together as one immutable, reference-counted record.
//
// The main thread builds a new snapshot after every load or save of the
// settings and swaps it in; a request takes the current one once at its
// start and releases it at its end. A snapshot is never changed after it is
// published and is freed at its last release, so a rebuild never frees
// what a worker is still walking.
#pragma once

#include <atomic>
#include <cstdint>

#include "korvane/channel_table.h"
#include "settings/settings.h"

struct Snapshot {
    RemoteSettings settings;    // as loaded; `password` always wiped
    HostPaths hostPaths;        // Korvane's files, UTF-16
    int instanceIndex;          // 0..7, the suffix of every per-instance name
    HostSettings hostSettings;  // Korvane's display preferences
    ChannelTable channels;      // Korvane's channel file
    bool secretUnusable;        // a stored password did not open: refuse everyone
    uint64_t secretStamp;       // the digest secret published with it (setDigestSecret)
    std::atomic<int> references;  // holders, the published slot included
};

// A new snapshot from the given settings and paths: the password is not
// copied, Korvane's settings file and channel file are read. Owned by the
// caller until published; null when out of memory.
Snapshot* buildSnapshot(const RemoteSettings* settings, const HostPaths* paths, int instanceIndex);

// Makes `fresh` the current snapshot (taking ownership) and drops the
// published reference to the old one, which is freed at its last release.
void publishSnapshot(Snapshot* fresh);

// The current snapshot with a reference taken for the caller; never null
// once one has been published (start-up publishes before any port opens),
// null before that. Release it with releaseSnapshot.
const Snapshot* acquireSnapshot();

// Drops a reference taken by acquireSnapshot (ignores null).
void releaseSnapshot(const Snapshot* snapshot);

// Drops the reference the calling thread keeps to the snapshot it took last
// (acquireSnapshot keeps one so that taking it again needs no lock). A
// worker thread calls it when it ends.
void releaseThreadSnapshot();

// Drops the published snapshot, and the calling thread's, at process exit.
void clearSnapshot();
