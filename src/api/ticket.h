// The one-time ticket that guards every change request: fetched with
// /api/onetimeTicket, sent back as "ticket=" within five seconds, good for
// one change request only.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/text_buffer.h"

const int ticketBytes = 32;
const int ticketDigits = 2 * ticketBytes;  // upper-case hex text form
// Accepted from the second of issue through this many seconds after it.
const int64_t ticketLifetimeSeconds = 5;

// One per process (ticketStore()); tests make their own.
struct TicketStore {
    std::mutex lock;              // makes issue and consume one step each
    uint8_t value[ticketBytes];   // all zero: no usable ticket
    int64_t expiry;               // last second (since 1970) the ticket passes
};

// The process's store, empty at start.
TicketStore* ticketStore();

// Draws a new ticket valid through `now` + 5, replacing any earlier one, and
// appends its 64-digit text form to `out`. When the random source fails the
// store is emptied instead (and the all-zero text appended, which never
// passes): handing out the previous ticket again would give two clients one
// ticket. Returns whether a usable ticket was drawn.
bool issueTicketAt(TicketStore* store, int64_t now, TextBuffer* out);

// True when `query` carries "ticket=" with the store's current, unexpired
// ticket in its first 64 characters (case-sensitive). The store is emptied
// whatever the result, so a ticket serves one change request at most and
// any change request uses up the outstanding one.
bool consumeTicketAt(TicketStore* store, const char* query, int64_t now);

// The two above on the process's store and the system clock.
bool issueTicket(TextBuffer* out);
bool consumeTicket(const char* query);

struct RequestContext;

// /api/onetimeTicket: a new ticket as a JSON string after the byte-order
// mark.
void handleOnetimeTicket(RequestContext* context);
