// Implements ticket.h.
#include "api/ticket.h"

#include <cstring>

#include "api/answer.h"
#include "foundation/hex.h"
#include "foundation/query.h"
#include "http/request_context.h"
#include "platform/clock.h"
#include "platform/crypto.h"

TicketStore* ticketStore() {
    static TicketStore store{};
    return &store;
}

static bool isEmpty(const uint8_t* value) {
    uint8_t any = 0;
    for (int i = 0; i < ticketBytes; ++i) any |= value[i];
    return any == 0;
}

bool issueTicketAt(TicketStore* store, int64_t now, TextBuffer* out) {
    // Drawn outside the lock: the random source may take a while, and only
    // the copy into the store has to be one step with the consumers.
    uint8_t fresh[ticketBytes];
    bool drawn = cryptoRandom(fresh, sizeof fresh);
    if (!drawn) memset(fresh, 0, sizeof fresh);
    {
        std::lock_guard<std::mutex> hold(store->lock);
        memcpy(store->value, fresh, sizeof fresh);
        store->expiry = now + ticketLifetimeSeconds;
    }
    appendHex(out, fresh, ticketBytes, true);
    bool usable = drawn && !isEmpty(fresh);
    memset(fresh, 0, sizeof fresh);
    return usable;
}

bool consumeTicketAt(TicketStore* store, const char* query, int64_t now) {
    const char* sent = queryParam(query, "ticket=");
    // The text form of the sent ticket is compared with the stored bytes
    // rendered the same way, so lower-case digits never pass.
    char sentDigits[ticketDigits];
    bool complete = false;
    if (sent) {
        size_t length = strnlen(sent, ticketDigits);
        if (length == static_cast<size_t>(ticketDigits)) {
            memcpy(sentDigits, sent, ticketDigits);
            complete = true;
        }
    }
    uint8_t current[ticketBytes];
    bool live;
    {
        std::lock_guard<std::mutex> hold(store->lock);
        memcpy(current, store->value, sizeof current);
        live = now <= store->expiry && !isEmpty(current);
        memset(store->value, 0, sizeof store->value);
    }
    bool accepted = false;
    if (live && complete) {
        static const char digits[] = "0123456789ABCDEF";
        // Every digit is looked at whatever the first difference, so the
        // time taken tells nothing about how much of a guess was right.
        unsigned difference = 0;
        for (int i = 0; i < ticketBytes; ++i) {
            difference |= static_cast<unsigned char>(sentDigits[2 * i] ^ digits[current[i] >> 4]);
            difference |= static_cast<unsigned char>(sentDigits[2 * i + 1] ^ digits[current[i] & 15]);
        }
        accepted = difference == 0;
    }
    memset(current, 0, sizeof current);
    return accepted;
}

bool issueTicket(TextBuffer* out) {
    return issueTicketAt(ticketStore(), clockNow(), out);
}

bool consumeTicket(const char* query) {
    return consumeTicketAt(ticketStore(), query, clockNow());
}

void handleOnetimeTicket(RequestContext* context) {
    TextBuffer body;
    initText(&body, "\xEF\xBB\xBF\"");
    issueTicket(&body);
    appendChar(&body, '"');
    // Without memory for the text the ticket cannot be handed out: an empty
    // string, which no change request accepts.
    answerBody(context, &body, "\xEF\xBB\xBF\"\"");
    freeText(&body);
}
