// zentrolink-recv: a receiving client of Zentrolink's tuner relay. It opens
// a relay over HTTP (digest when credentials are given), optionally tunes,
// receives the stream over TCP or UDP (sending UDP keep-alives), writes it
// out, reports signal and throughput once a second, closes the relay when
// it ends, and can check the simulator's numbered packets.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/text_buffer.h"

// ---- HTTP to Zentrolink (recv_http.cpp) ----

struct ServerAddress {
    uint32_t address;  // IPv4, network order
    uint16_t port;     // host order
    const char* user;      // null: no credentials
    const char* password;  // with `user`
};

// A port in network byte order.
uint16_t networkPort(uint16_t port);

// GET `target` ("/bdv/connect?..."); answers a digest challenge once when
// credentials are given. Returns the HTTP status (0 when no answer came)
// and appends the body without a leading byte order mark to `body`.
int httpGet(const ServerAddress* server, const char* target, TextBuffer* body);

// ---- Checking the simulator's packets (recv_check.cpp) ----

// Delays from ring write to receipt are counted in steps of this many
// microseconds up to a second; longer ones in the last step.
const uint32_t delayStepUs = 10;
const uint32_t delaySteps = 100000;

// Per PID: the last sequence number (packet bytes 4..7) and continuity
// counter seen.
struct StreamCheck {
    uint64_t packets;
    uint64_t lost;            // sequence numbers skipped
    uint64_t reordered;       // a sequence number not above the last of its PID
    uint64_t discontinuities; // continuity counter not one after the last
    uint64_t corrupt;         // no sync byte, or a payload not as written
    bool anySeen;
    uint32_t lastPid;  // of the last well-formed packet
    bool seen[0x2000];
    uint32_t lastSequence[0x2000];
    uint8_t lastCounter[0x2000];
    uint64_t delays;  // packets whose write time was read
    uint64_t delayCount[delaySteps];
};

void startCheck(StreamCheck* check);
// `nowUs` is when the packet arrived (clockMonotonicUs): its write time,
// stamped by the simulator on the same machine, gives its delay.
void checkPacket(StreamCheck* check, const uint8_t* packet, uint64_t nowUs);
bool checkClean(const StreamCheck* check);
// The delay below which `fraction` (0.5: the median) of the delays lie, in
// milliseconds; -1 when no delay was measured.
double delayPercentileMs(const StreamCheck* check, double fraction);

// ---- Console (recv_console_<platform>.cpp) ----

// Ctrl-C (and SIGTERM) ask the client to stop: it closes the relay first.
void installInterrupt();
bool interrupted();

// Standard output carries bytes unchanged.
void makeOutputBinary(FILE* stream);
