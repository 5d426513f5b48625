// The relay session's record, for relay_session.cpp and its unit tests
// alone: everyone else goes through relay_session.h, so that each rule of
// the lock below is kept in one file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "korvane/host_link.h"
#include "platform/thread.h"
#include "relay/relay_session.h"

// The start state: no session, transport TCP, one packet per batch, every
// other field zero (so clientAddress 0.0.0.0 matches no client).
struct RelaySession {
    std::mutex lock;                      // guards the fields marked "locked"
    std::condition_variable changed;      // signalled when senderThread is cleared or
                                          // ownerMessages falls to 0
    HostWindow hostWindow = noHostWindow; // locked; window of the last open, kept after the end
    HostPipe pipe = noHostPipe;           // locked; held for the whole session
    HostRing mapping = noHostRing;        // locked
    const uint8_t* ring = nullptr;        // locked; the read-only view, null when none
    ThreadHandle senderThread = 0;        // locked; 0 when no sender runs
    ThreadHandle endedSender = 0;         // locked; the last sender once it has let go of
                                          // the session, kept to be joined at the exit
    int ownerMessages = 0;                // locked; the client's messages under way
    bool opening = false;                 // locked; an open holds the claim
    bool openCancelled = false;           // locked; a stop came while an open was under way
    bool closedForExit = false;           // locked; the program is ending: no more opens
    uint32_t pipeNumber = 0;              // locked; Korvane's answer to the last tuner open
    std::atomic<bool> running{false};     // the sender goes on while set
    int32_t transport = relayTransportTcp;  // set by the open before the sender starts
    std::atomic<uint32_t> clientAddress{0};  // IPv4, network order
    uint16_t clientPort = 0;              // network order
    int32_t batchPackets = 1;             // 1..maxBatchPackets
    std::atomic<uint32_t> areaIndex{0};   // 0..3, changed only by a channel switch
    std::atomic<uint64_t> pendingSwitch{0};  // a switch the sender has not taken yet
};

extern RelaySession relaySession;
