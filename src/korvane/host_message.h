// The bytes of one window message on the Linux host link, for both ends:
// Zentrolink's boundary (host_link_posix.cpp) and the simulator that plays
// Korvane. One connection carries one exchange: the 12-byte request
// (message, word parameter, long parameter; each little-endian 32 bits),
// then the 4-byte little-endian result. The title message (0x000D) is
// answered with its length as the result, followed by that many bytes.
#pragma once

#include <cstdint>

#include "platform/net.h"

const int hostRequestSize = 12;
const int hostResultSize = 4;

struct HostRequest {
    uint32_t message;
    uint32_t wParam;
    uint32_t lParam;
};

void putLe32(uint8_t* out, uint32_t value);
uint32_t getLe32(const uint8_t* in);

void encodeHostRequest(const HostRequest* request, uint8_t out[hostRequestSize]);
HostRequest decodeHostRequest(const uint8_t in[hostRequestSize]);

// How many title bytes answer a title request of buffer size `wParam`:
// like GetWindowTextA, at most wParam - 1 bytes, none for 0.
uint32_t hostTitleReplyLength(uint32_t titleLength, uint32_t wParam);

// ---- Over a connected stream socket; each waits at most until `deadlineMs`
// (clockMonotonicMs). False when the exchange fails in any way. ----

bool hostWriteRequest(SocketHandle socket, const HostRequest* request, uint64_t deadlineMs);
bool hostReadRequest(SocketHandle socket, HostRequest* request, uint64_t deadlineMs);

bool hostWriteResult(SocketHandle socket, uint32_t result, uint64_t deadlineMs);
bool hostReadResult(SocketHandle socket, uint32_t* result, uint64_t deadlineMs);

// The title answer: its length as the result, then the bytes.
bool hostWriteTitle(SocketHandle socket, const char* title, uint32_t length, uint64_t deadlineMs);
