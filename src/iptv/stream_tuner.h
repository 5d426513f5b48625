// The tuner the players' streams share: borrowed from Korvane when the
// first viewer comes (the tuner open, its pipe, the ring, the tune message),
// shared by every viewer of the same transport stream, and given back when
// the last one leaves. Each viewer reads the ring on its own thread from its
// own position; this record holds only what they share.
//
// The tuner is claimed against the /bdv/ relay (korvane/tuner_claim.h): a
// relay refuses to open while streams run, and no stream starts while a
// relay holds the tuner.
#pragma once

#include <cstdint>

#include "korvane/host_link.h"

// Viewers at most, of any service. Each holds one of the 20 connection
// slots for as long as it watches; 12 stay free for everything else: a
// browser opens up to 6 connections to one server at once, so two browsers
// on the front end and the API, and the relay's short requests, still find
// a slot while every stream place is taken.
const int maxStreamViewers = 8;

// What a viewer asks to be tuned.
struct StreamTuning {
    int instanceIndex;           // which Korvane
    int32_t tunerChannel;        // the group's key: tuner channel ...
    uint16_t transportStreamId;  // ... and transport stream id
    uint32_t space;              // the tune message's space ...
    uint32_t channel;            // ... and channel (korvane/channel_tuning.h)
    char label[128];             // the first viewer's channel, for a refusal's text (UTF-8)
};

// Where a viewer reads.
struct StreamView {
    const uint8_t* ring;   // the ring, mapped until the last viewer leaves
    HostRing mapping;      // for hostRingWhole
    uint32_t area;         // the tuned space's area
    uint32_t startIndex;   // the slot to read first: the write position as of the join
    uint64_t generation;   // of the stops (streamStopped)
};

enum StreamJoinResult {
    streamJoined,
    streamRelayHolds,   // a /bdv/ relay holds the tuner
    streamOtherHolds,   // viewers of another transport stream hold it
    streamFull,         // maxStreamViewers watch already
    streamNoTuner,      // Korvane gave no tuner, or did not tune
    streamStopping,     // a suspend or the exit is stopping the streams
};

// Joins the viewers of `tuning`'s transport stream, borrowing and tuning the
// tuner when nobody holds it (this waits for Korvane, bounded: its
// answers, up to 4.5 s for its pipe). On streamJoined `view` is filled and
// the caller must call leaveStream once; otherwise `why` receives a
// one-line text for the player (`whySize` bytes).
StreamJoinResult joinStream(const StreamTuning* tuning, StreamView* view, char* why, int whySize);

// A viewer leaves; the last one gives the tuner back at once.
void leaveStream();

// A viewer found the ring gone (cut short, removed, replaced): nobody joins
// this tuner any more, and it is given back when its viewers have left.
void markStreamRingLost();

// True once the viewer that joined at `generation` is to stop: a suspend or
// the exit asked, or the ring was lost.
bool streamStopped(uint64_t generation);

// Stops every viewer and waits at most `waitMs` for the tuner to be given
// back. With `forGood` (the exit) no stream starts afterwards.
void stopStreams(int waitMs, bool forGood);

// True while any viewer holds the tuner.
bool streamsRunning();
