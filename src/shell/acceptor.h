// The acceptance of one connection: it gets a free slot (slot_table.h),
// whose requests the workers (worker_pool.h) then serve, or, when all 20
// slots hold a connection, it is answered "503 Service Unavailable" once its
// request has come, without the calling thread waiting for it
// (acceptor_refusals.h). Portable: both shells (poll loop, window
// procedure) call it from the main thread.
#pragma once

#include "platform/net.h"

struct TlsKeys;

// Accepts one connection from `listener` (the HTTPS port's when `keys` is
// not null: its requests then come over TLS with those keys, the handshake
// made by the worker that serves its first request) and gives it a free
// slot, or hands it over to be refused with 503 as above. The caller
// restarts the nonce timer afterwards. Returns false when accept itself
// failed (the event is dropped).
bool acceptConnection(SocketHandle listener, TlsKeys* keys = nullptr);
