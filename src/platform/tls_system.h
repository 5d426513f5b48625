// What the TLS layer (tls.cpp, the same OpenSSL code on both targets) asks
// of the system: reading the private key's file once it is known to be its
// owner's only, and making an accepted socket fit for a TLS session. One
// implementation per system, in tls_posix.cpp and tls_win32.cpp.
#pragma once

#include <cstddef>

#include "platform/net.h"

// A PEM key or certificate file is a few kilobytes; anything far beyond is
// neither.
const long tlsFileLimit = 1 << 20;

// The bytes of the key file at `keyPath`, read through the one handle
// whose rights were checked (the file judged is the file read), in a block
// of `*size` + 1 bytes that the caller cleanses and frees. Null when the
// file is missing, is no regular file, is larger than tlsFileLimit, or can
// be read by other users than its owner (on POSIX: by group or others; on
// Windows: its access list lets Everyone, Users or Authenticated Users read
// it), with the reason in `why` (at most `whySize` bytes with the end).
char* tlsReadKeyFile(const char* keyPath, size_t* size, char* why, int whySize);

// Makes the accepted `socket` non-blocking (every wait of a session is its
// own, bounded) and gives the number the library's socket calls take.
// False when the socket cannot be made so.
bool tlsPrepareSocket(SocketHandle socket, int* number);
