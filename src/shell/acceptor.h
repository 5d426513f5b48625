// The acceptance of one connection: it gets a free slot (slot_table.h),
// whose requests the workers (worker_pool.h) then serve, or, when all 20
// slots hold a connection, the calling thread reads its request and answers
// it "503 Service Unavailable". Portable: both shells (poll loop, window
// procedure) call it from the main thread.
#pragma once

#include "platform/net.h"

struct TlsKeys;

// Accepts one connection from `listener` (the HTTPS port's when `keys` is
// not null: its requests then come over TLS with those keys, the handshake
// made by the worker that serves its first request) and gives it a free
// slot, or refuses it with 503 on the calling thread as above. The caller
// restarts the nonce timer afterwards. Returns false when accept itself
// failed (the event is dropped).
bool acceptConnection(SocketHandle listener, TlsKeys* keys = nullptr);
