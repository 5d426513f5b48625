// The relay session: one of Korvane's tuners lent to one remote client.
// openRelay asks Korvane's window to open a tuner, holds the tuner pipe,
// maps the packet ring read-only and starts the stream sender
// (stream_sender.h), which forwards packets until it is stopped, its client
// goes away, a send fails or the ring is lost, and then gives everything
// back.
//
// At most one session exists, and only relay_session.cpp holds its record
// (relay_session_record.h). Workers (the /bdv/ requests), the shell (a
// suspend, the exit) and the sender reach it through the functions below;
// the record's `lock` makes the claim,
// the thread handle, the channel switch, the release of the ring view and
// each check of the client's address together with what it allows
// indivisible where they must be. No window message is sent and no pipe is
// waited for under the lock, so a slow Korvane holds up only the worker
// that asked.
#pragma once

#include <cstdint>

#include "korvane/host_link.h"

// Transport of the stream: 1 TCP, any other value UDP.
const int32_t relayTransportTcp = 1;

// The most packets one batch may hold: a UDP datagram carries at most
// 65,507 bytes, 348 packets. The same bound holds for TCP, where a larger
// send would gain nothing.
const int32_t maxBatchPackets = 348;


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
    relayCancelled,   // a stop (a suspend, the exit) came while the open was under way,
                      // or the program is ending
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

// stopRelay for a request from `peerAddress`: only when it is the session's
// client and a session holds the tuner. The check and the stop are one
// step, so a session that ends meanwhile and a new one opened by someone
// else cannot be stopped by the first client. True when it stopped one.
bool stopRelayFor(uint32_t peerAddress, int waitMs);

// Ends the relay for good before the program's end: stops the sender, waits
// until it has let go of the session (however long: every wait of the
// sender is bounded, and it tests `running` at every pass) and joins its
// thread, so that nothing uses the session record once the program's
// static objects are destroyed. No open starts a sender afterwards.
void joinRelaySender();

// True while a sender thread exists.
bool relayRunning();

// Korvane's window of the last open (noHostWindow before any).
HostWindow relayHostWindow();

// Korvane's answer to the last tuner open: the pipe number it named.
uint32_t relayPipeNumber();

// ---- The client's window messages (tune, signal value) ----
//
// A message is sent outside the lock, so the check of the client's address
// cannot cover the send by itself: instead a message under way holds off
// the next open, which waits for it before it asks Korvane for a tuner, and
// no message starts while an open is under way. A message checked for one
// client thus never reaches the tuner of the next.

// Begins a message for `peerAddress`: false (nothing to send) unless it is
// the session's client and no open is under way. Otherwise the message is
// counted until endOwnerMessage, and `window` and `area` (either may be
// null) receive hostWindow and areaIndex as of the check.
bool beginOwnerMessage(uint32_t peerAddress, HostWindow* window, uint32_t* area);

// Ends a message begun with beginOwnerMessage. With `switchArea` below
// ringAreaCount it also switches the sender to that ring area, in the same
// step: when the ring is mapped the next packet sent is the slot at that
// area's writeIndex as of now; areaIndex becomes `switchArea`. The sender
// takes area and position as one change, and the ring view cannot be
// released meanwhile.
void endOwnerMessage(uint32_t switchArea);
const uint32_t noAreaSwitch = 0xFFFFFFFFu;

// ---- Used by the sender (stream_sender.cpp) ----

// What the sender reads from the session once, at its start.
struct SenderSetup {
    bool tcp;
    uint32_t clientAddress;  // IPv4, network order
    uint16_t clientPort;     // network order
    uint32_t batchPackets;   // 1..maxBatchPackets
    const uint8_t* ring;     // stays mapped until the sender itself releases it
    HostRing mapping;        // likewise
};

// The session's transport, client, batch size and ring, taken together.
SenderSetup relaySenderSetup();

// Whether the sender is to go on (a stop clears it); read at every pass.
bool relayKeepsRunning();

// The area the stream starts from and that area's write position now in
// `ring`, taken in one step with dropping any switch made before: a switch
// made during the start delay is the one the stream starts with, and is
// not taken a second time.
void relayStartPosition(const uint8_t* ring, uint32_t* area, uint32_t* readIndex);

// A channel switch the sender has not taken yet: true, with the area and
// the position to go on from, once for each switch.
bool relayTakeSwitch(uint32_t* area, uint32_t* readIndex);

// Packs a switch for the record's pendingSwitch; 0 means none.
uint64_t packSwitch(uint32_t area, uint32_t readIndex);
bool unpackSwitch(uint64_t packed, uint32_t* area, uint32_t* readIndex);

// Releases what the session holds (view, mapping, pipe), moves senderThread
// to endedSender (released by the next open, or joined at the exit) and
// wakes stopRelay. The sender's last act.
void releaseRelaySession();
