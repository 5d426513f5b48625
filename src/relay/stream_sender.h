// The stream sender: the one thread that moves packets from Korvane's ring
// to the relay's client, over TCP or UDP, in batches of batchPackets, until
// the session is stopped, its UDP client falls silent, a send fails or the
// ring is lost (cut short, removed or replaced under the view); then it
// gives the session's pipe, ring and thread handle back.
#pragma once

#include <cstdint>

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

// The pause after a pass that moved `moved` packets, `quietUs` after the
// last pass that moved any, when the pause before it was `pauseUs`: none
// while the ring fills fast, the shortest while packets come or came
// lately, doubling while the ring stays quiet, up to the longest. A quiet
// relay then wakes about 60 times a second, and a stream that starts again
// waits at most one long pause.
int nextSenderPauseUs(int pauseUs, uint32_t moved, uint64_t quietUs);

// Packets the send buffer holds for batches of `batchPackets`: whole
// batches only, at least one.
uint32_t senderChunkFor(uint32_t batchPackets);

// Whether a datagram of `length` bytes from `from` is a UDP client's sign of
// life: 1 to 16 bytes, from the session's client address.
bool countsAsKeepAlive(int length, uint32_t from, uint32_t clientAddress);
