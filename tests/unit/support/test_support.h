// What the unit tests need from the system and cannot say portably: socket
// pairs, temporary folders, file permissions, an MD5 that is not ours, and
// a wall clock that can be stepped. One implementation per platform
// (test_support_posix.cpp, test_support_win32.cpp); the tests themselves
// stay portable and run on both targets.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/net.h"

// The IPv4 address a.b.c.d as the platform layer holds one: the bytes in
// network order, read as a number in the host's order.
inline uint32_t ipv4Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    memcpy(&value, bytes, 4);
    return value;
}

// A connected pair of stream sockets: ends[0] is the server's side (what a
// worker holds), ends[1] the client's. False when none can be made.
bool openSocketPair(SocketHandle ends[2]);

// Closes `socket` so that the peer's next send fails at once (a reset
// rather than an orderly close where the system tells the two apart).
void closeAbruptly(SocketHandle socket);

// Everything that arrives on `socket` until it stays quiet for `quietMs`.
std::string receiveWaiting(SocketHandle socket, int quietMs = 50);

// A new empty folder under the system's temporary folder, as a full path in
// the system's own form; "" when none can be made. removeFolder deletes it
// with everything in it.
std::string makeTempFolder();
void removeFolder(const std::string& path);

// The permission bits of `path` (e.g. 0600), or -1 where the system has
// none (Windows) or the file is missing.
int permissionBits(const std::string& path);

// MD5 of `text` as 32 lower-case hex digits, computed without Zentrolink's
// own code, as a client would.
std::string referenceMd5Hex(const std::string& text);

// Moves what the process reads as the wall clock by `seconds` (0 puts it
// back). False where the tests cannot step it (then the caller skips).
bool shiftWallClock(int64_t seconds);

// A stand-in for Korvane's window of instance 0 that is present, reports a
// capacity of 2 and takes change notices, so that change requests get past
// their presence check. False where none can be made (then the caller
// skips). stopFakeHost ends it and counts the notices it took.
bool startFakeHost();
int stopFakeHost();
