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
const int senderIdleWaitUs = 10;        // receive wait of an idle pass
const int senderSilenceSeconds = 5;     // UDP: keep-alive silence that ends it
const int keepAliveMaxBytes = 16;       // UDP: longest datagram that counts

// Thread entry started by openRelay; the argument is unused. Returns 0.
int runStreamSender(void* unused);

// Copies up to `room` packets from `area`, from slot *readIndex up to (not
// including) `writeIndex`, into `out` in ring order, and moves *readIndex
// past them (after slot 16383 comes slot 0). Returns the packets copied.
uint32_t copyRingPackets(const uint8_t* area, uint32_t* readIndex, uint32_t writeIndex, uint8_t* out,
                         uint32_t room);

// Whether a datagram of `length` bytes from `from` is a UDP client's sign of
// life: 1 to 16 bytes, from the session's client address.
bool countsAsKeepAlive(int length, uint32_t from, uint32_t clientAddress);
