// The acceptance of one connection: it gets a free slot (slot_table.h),
// whose requests the workers (worker_pool.h) then serve, or, when all 20
// slots hold a connection, it is answered "503 Service Unavailable" once its
// request has come, without the calling thread waiting for it
// (acceptor_refusals.h). Portable: both shells (poll loop, window
// procedure) call it from the main thread, and where the workers accept
// from the HTTP listener themselves (workersTakeListener) the worker that
// took its report does; one acceptance at a time takes a slot.
#pragma once

#include "platform/net.h"

struct TlsKeys;

// Accepts one connection from `listener` (the HTTPS port's when `keys` is
// not null: its requests then come over TLS with those keys, the handshake
// made by the worker that serves its first request) and gives it a free
// slot, or hands it over to be refused with 503 as above. The caller
// restarts the nonce timer afterwards. Returns false when accept itself
// failed (the event is dropped). `serveHere` (a worker accepting): on the
// way in the worker's ready set; on the way out the slot the worker is to
// serve at once (serveSlot) because its request is there already and it
// is of that set, or -1.
bool acceptConnection(SocketHandle listener, TlsKeys* keys = nullptr, int* serveHere = nullptr);
