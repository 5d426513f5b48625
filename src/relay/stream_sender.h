// The stream sender: the one thread that moves packets from Korvane's ring
// to the relay's client, over TCP or UDP, in batches of batchPackets, until
// the session is stopped, its UDP client falls silent, a send fails or the
// ring is lost (cut short, removed or replaced under the view); then it
// gives the session's pipe, ring and thread handle back.
#pragma once

#include <cstdint>

#include "korvane/host_link.h"

// Waits and limits of the sender.
const int senderConnectWaitMs = 3000;   // TCP connect to the client
const int senderStartDelayMs = 1500;    // before the first packet is read
const int senderSendWaitMs = 500;       // for writability, per partial send
// Between passes while packets come: each wake-up costs the sender some
// 30 to 60 microseconds of a core on a virtual machine, and each send wakes
// the client too; 2 ms keeps a 25 Mbit/s stream near 2 % of a core, and
// adds about 1 ms to a packet's way (measured: bench/relay_bench.py).
const int senderPauseMinUs = 2000;
const int senderPauseMaxUs = 16000;     // while the ring stays quiet
// The ring counts as quiet only after this long without a packet: a source
// that stalls for a moment (a busy machine, a tuner's own buffering) must
// not find the sender in a long pause when it goes on.
const int senderQuietAfterUs = 200000;
const int senderSilenceSeconds = 5;     // UDP: keep-alive silence that ends it
const int keepAliveMaxBytes = 16;       // UDP: longest datagram that counts
// Packets the sender moves per send call at most (rounded down to whole
// batches); a pass repeats such sends until it has caught up with the ring.
const uint32_t senderChunkPackets = 1024;

// Thread entry started by openRelay; the argument is unused. Returns 0.
int runStreamSender(void* unused);

// Copies up to `room` packets from `area`, from slot *readIndex up to (not
// including) `writeIndex`, into `out` in ring order, and moves *readIndex
// past them (after slot 16383 comes slot 0). Returns the packets copied.
uint32_t copyRingPackets(const uint8_t* area, uint32_t* readIndex, uint32_t writeIndex, uint8_t* out,
                         uint32_t room);

// A pass that moved this many packets found the ring filling faster than
// the shortest pause is safe for (some 400 Mbit/s): the next pass
// follows without a pause, so that a late wake-up cannot let Korvane lap
// the sender.
const uint32_t senderBusyPackets = 512;

// The ring fills in bursts (the simulator writes one about every
// millisecond), so a pass that comes between two of them finds the ring
// empty even at the highest rates: the
// pause must follow the ring's rate, not the last pass. It is cut so that
// the ring fills by at most this many packets (an eighth) while the sender
// sleeps; the rest of the ring is room for a late wake-up (at 10 Gbit/s
// the whole ring lasts 2.5 ms, an eighth of it 0.3 ms).
const uint32_t senderPauseFillPackets = ringSlotCount / 8;
// Never shorter than this: below it a pause is a wake-up that finds next
// to nothing, and the busy rule above covers rates that fast.
const int senderPauseFloorUs = 100;
// The ring's rate is taken over windows of at least this long: several of
// Korvane's bursts, so that the gap between two does not read as a stop.
const int senderRateWindowUs = 4000;
// The fastest window's rate is kept this long. Once Korvane has lapped the
// sender (a wake-up late by more than the ring lasts) the packets moved
// are only what was left of the lap, and a rate taken from them would
// lengthen the pauses that let it happen: the rate before counts instead.
const int senderRateHoldUs = 1000000;

// What the sender knows of the ring's recent rate.
struct SenderRate {
    uint64_t windowStartUs;  // the current window
    uint64_t windowPackets;  // moved in it so far
    uint64_t lastPassUs;     // when the last pass was noted
    uint32_t peakPerMs;      // the fastest whole window's packets per millisecond lately
    uint64_t peakUntilUs;    // until when that counts
    bool measured;           // a whole window has passed
};

// A rate record that starts at `nowUs`, knowing of no packets yet.
SenderRate startSenderRate(uint64_t nowUs);

// Notes a pass that moved `moved` packets, ending at `nowUs`, and returns
// the ring's rate in packets per millisecond: the largest of the fastest
// whole window's lately, the current window's so far and the rate since
// the last pass (each over at least a millisecond). Until a whole window
// has passed the rate is unknown and counts as the highest (UINT32_MAX):
// a stream may start at any rate, and the first pass finds the ring empty.
// A rising rate is seen at the next pass, a falling one within the hold.
uint32_t noteSenderPass(SenderRate* rate, uint32_t moved, uint64_t nowUs);

// The pause after a pass that moved `moved` packets, `quietUs` after the
// last pass that moved any, when the pause before it was `pauseUs` and the
// ring fills at `perMs` packets a millisecond: none while the ring fills
// fast, the shortest while packets come or came lately, doubling while the
// ring stays quiet, up to the longest; and never longer than the ring
// takes at `perMs` to fill by senderPauseFillPackets. A quiet relay then
// wakes about 60 times a second, and a stream that starts again waits at
// most one long pause.
int nextSenderPauseUs(int pauseUs, uint32_t moved, uint64_t quietUs, uint32_t perMs);

// Packets the send buffer holds for batches of `batchPackets`: whole
// batches only, at least one.
uint32_t senderChunkFor(uint32_t batchPackets);

// Whether a datagram of `length` bytes from `from` is a UDP client's sign of
// life: 1 to 16 bytes, from the session's client address.
bool countsAsKeepAlive(int length, uint32_t from, uint32_t clientAddress);
