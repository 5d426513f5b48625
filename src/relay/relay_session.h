// The relay session: one of Korvane's tuners lent to one remote client.
// openRelay asks Korvane's window to open a tuner, holds the tuner pipe,
// maps the packet ring read-only and starts the stream sender
// (stream_sender.h), which forwards packets until it is stopped, its client
// goes away or a send fails, and then gives everything back.
//
// At most one session exists. Workers (the /bdv/ requests), the shell (a
// suspend, the exit) and the sender share it; `relayLock` makes the claim,
// the thread handle, the channel switch and the release of the ring view
// indivisible where they must be. No window message is sent and no pipe is
// waited for under the lock, so a slow Korvane holds up only the worker
// that asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "korvane/host_link.h"
#include "platform/thread.h"

// Transport of the stream: 1 TCP, any other value UDP.
const int32_t relayTransportTcp = 1;

// The most packets one batch may hold: a UDP datagram carries at most
// 65,507 bytes, 348 packets. The same bound holds for TCP, where a larger
// send would gain nothing.
const int32_t maxBatchPackets = 348;

// The start state: no session, transport TCP, one packet per batch, every
// other field zero (so clientAddress 0.0.0.0 matches no client).
struct RelaySession {
    std::mutex lock;                      // guards the fields marked "locked"
    std::condition_variable ended;        // signalled when senderThread is cleared
    HostWindow hostWindow = noHostWindow; // locked; window of the last open, kept after the end
    HostPipe pipe = noHostPipe;           // locked; held for the whole session
    HostRing mapping = noHostRing;        // locked
    const uint8_t* ring = nullptr;        // locked; the read-only view, null when none
    ThreadHandle senderThread = 0;        // locked; 0 when no sender runs
    bool opening = false;                 // locked; an open holds the claim
    bool openCancelled = false;           // locked; a stop came while an open was under way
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

// Why an open failed, in the order the steps are tried.
enum RelayOpenResult {
    relayOpened,
    relayBusy,        // a session runs or another open is under way
    relayNoWindow,    // Korvane's window is missing or its title is not Korvane's
    relayNoPipe,      // the pipe did not open in 16 attempts
    relayNoMapping,   // the ring cannot be opened
    relayNoView,      // the ring cannot be mapped
    relayBadRing,     // area 0 does not hold 16384 slots
    relayNoThread,    // the sender thread cannot be started
    relayCancelled,   // a stop (a suspend, the exit) came while the open was under way
};

struct RelayRequest {
    int32_t transport;       // 1 TCP, else UDP
    uint32_t clientAddress;  // IPv4, network order
    uint16_t clientPort;     // network order
    int32_t batchPackets;    // 0 or less means 1
    int instanceIndex;       // 0..7: which Korvane's names
};

// Opens a session and starts its sender; true when a session runs
// afterwards. `result` (may be null) says why not. Each failure gives back
// what the open had taken (pipe, ring, view, claim). Blocks the caller while
// Korvane answers (bounded by the boundary's waits), 500 ms after the tuner
// open, and up to 16 pipe attempts 250 ms apart.
bool openRelay(const RelayRequest* request, RelayOpenResult* result);

// Clears `running` and waits at most `waitMs` for the sender to end. When
// it does not end in time the session stays until it does. An open under
// way at the time gives up before it starts a sender.
void stopRelay(int waitMs);

// True while a sender thread exists.
bool relayRunning();

// Switches the sender to ring area `space` (0..3): when the ring is mapped
// the next packet sent is the slot at that area's writeIndex as of now;
// areaIndex becomes `space`. The sender takes area and position as one
// change, and the ring view cannot be released meanwhile.
void relaySwitchArea(uint32_t space);

// Korvane's window of the last open (noHostWindow before any).
HostWindow relayHostWindow();

// ---- Used by the sender (stream_sender.cpp) ----

// Packs a switch for pendingSwitch; 0 means none.
uint64_t packSwitch(uint32_t area, uint32_t readIndex);
bool unpackSwitch(uint64_t packed, uint32_t* area, uint32_t* readIndex);

// Releases what the session holds (view, mapping, pipe), clears and releases
// senderThread and wakes stopRelay. The sender's last act.
void releaseRelaySession();
