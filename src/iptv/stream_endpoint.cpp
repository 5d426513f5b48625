// Implements stream_endpoint.h.
//
// A viewer runs on the worker thread of its request for as long as it
// watches. Each pass takes what Korvane has written since the last, runs it
// through the viewer's filter and sends it; between passes it waits on the
// player's socket for a pause that follows the ring's rate (the relay's
// rule, relay/stream_sender.h), so that a player that closes is noticed at
// once and a quiet ring costs next to nothing.
#include "iptv/stream_endpoint.h"

#include <cstdlib>
#include <cstring>

#include "foundation/format.h"
#include "foundation/number.h"
#include "foundation/query.h"
#include "foundation/text_buffer.h"
#include "http/response.h"
#include "iptv/stream_tuner.h"
#include "iptv/ts_filter.h"
#include "korvane/channel_tuning.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "platform/tls.h"
#include "relay/stream_sender.h"
#include "snapshot/snapshot.h"

namespace {

// Ring packets filtered per send at most.
const uint32_t chunkPackets = 512;
// A viewer this far behind Korvane is cut off before the ring laps it.
const uint32_t behindLimit = ringSlotCount * 3 / 4;
// How often the ring and the player key are looked at again.
const uint64_t lookIntervalMs = 1000;
// The longest a send may wait for the player before it counts as gone.
const int longestSendWaitMs = 1000;
// A ring quiet for this long (a tuner without signal, a Korvane that
// stopped writing) is looked at only this often: an idle viewer then costs
// a few wake-ups a second. A stream that starts again waits that much once.
const uint64_t idleAfterUs = 1000000;
const int idlePauseUs = 200000;

const char streamHeadFields[] =
    "Content-Type: video/MP2T\r\n"
    "Cache-Control: no-cache, no-store\r\n"
    "Pragma: no-cache\r\n"
    "Connection: Close\r\n\r\n";

const char* serverNameOf(const RequestContext* context) {
    return context->snapshot ? context->snapshot->settings.serverName : "";
}

// The 200 head of a stream: no length (it lasts as long as the player
// reads), no caching, closed at the end. True when it was sent.
bool sendStreamHead(RequestContext* context, unsigned* bytes) {
    TextBuffer head;
    initText(&head, nullptr);
    appendHeadStart(&head, "200 OK", serverNameOf(context), clockNow());
    appendText(&head, streamHeadFields);
    bool sent = sendToClient(context->connection, textOf(&head), head.length) == head.length;
    *bytes = static_cast<unsigned>(head.length);
    freeText(&head);
    return sent;
}

// A refusal with a one-line text that says why.
void sendRefusal(RequestContext* context, const char* status, const char* text) {
    TextBuffer body;
    initText(&body, text);
    appendText(&body, "\n");
    TextBuffer head;
    initText(&head, nullptr);
    appendHeadStart(&head, status, serverNameOf(context), clockNow());
    char length[64];
    formatText(length, sizeof length, "Content-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n",
               static_cast<int>(body.length));
    appendText(&head, length);
    appendText(&head, "Cache-Control: no-cache\r\nConnection: Close\r\n\r\n");
    appendBytes(&head, body.data, body.length);
    sendToClient(context->connection, textOf(&head), head.length);
    writeAccessLog(context->connection, static_cast<unsigned>(strtoul(status, nullptr, 10)),
                   static_cast<unsigned>(head.length));
    freeText(&head);
    freeText(&body);
}

// The service key of "sid=": decimal digits only, within 32 bits.
bool readServiceKey(const char* query, uint32_t* key) {
    const char* value = queryParam(query, "sid=");
    if (!value) return false;
    uint64_t number = 0;
    int digits = 0;
    for (; value[digits] >= '0' && value[digits] <= '9'; ++digits) {
        number = number * 10 + static_cast<uint64_t>(value[digits] - '0');
        if (number > 0xFFFFFFFFull) return false;
    }
    if (digits == 0 || (value[digits] != '\0' && value[digits] != '&')) return false;
    *key = static_cast<uint32_t>(number);
    return true;
}

// Sends to the player; false when it is gone or would not take the bytes
// within `waitMs`.
bool sendToPlayer(const Connection* connection, const uint8_t* bytes, int count, int waitMs) {
    if (connection->tls) return tlsSendAll(connection->tls, bytes, count, waitMs) == count;
    return netSendAll(connection->socket, bytes, count, waitMs, 0) > 0;
}

// The player key still opens the stream it opened (a new key cuts off what
// used the old one).
bool keyStillValid(const char* admitted) {
    const Snapshot* now = acquireSnapshot();
    bool same = now && strcmp(now->settings.playerKey, admitted) == 0;
    releaseSnapshot(now);
    return same;
}

struct Viewer {
    RequestContext* context;
    StreamView view;
    TsFilter filter;
    uint8_t* out;       // (chunkPackets + tsFilterOutRoom) packets
    uint64_t sent;      // bytes sent, the head included
    char admittedKey[playerKeyDigits + 1];  // the key it came in with, or ""
};

// Reads, filters and sends until the viewer's end.
void watch(Viewer* viewer) {
    const uint8_t* area = ringArea(viewer->view.ring, viewer->view.area);
    uint32_t readIndex = viewer->view.startIndex;
    uint64_t nextLook = clockMonotonicMs() + lookIntervalMs;
    int pauseUs = senderPauseMinUs;
    uint64_t lastMovedUs = clockMonotonicUs();
    SenderRate rate = startSenderRate(lastMovedUs);
    uint32_t perMs = UINT32_MAX;
    uint8_t scratch[64];
    Connection* connection = viewer->context->connection;
    while (!streamStopped(viewer->view.generation)) {
        uint64_t nowMs = clockMonotonicMs();
        if (nowMs >= nextLook) {
            nextLook = nowMs + lookIntervalMs;
            if (!hostRingWhole(viewer->view.mapping, ringMappedSize)) {
                markStreamRingLost();
                return;
            }
            if (viewer->admittedKey[0] && !keyStillValid(viewer->admittedKey)) return;
        }
        uint32_t moved = 0;
        for (;;) {
            uint32_t writeIndex = ringWriteIndex(area);
            uint32_t waiting = (writeIndex + ringSlotCount - readIndex) % ringSlotCount;
            if (waiting == 0) break;
            // Fallen behind: this viewer alone is cut off, before Korvane
            // overwrites what it has not read.
            if (waiting > behindLimit) return;
            uint32_t take = waiting < chunkPackets ? waiting : chunkPackets;
            uint32_t outPackets = 0;
            for (uint32_t n = 0; n < take; ++n) {
                outPackets += filterTsPacket(&viewer->filter, ringSlot(area, readIndex + n),
                                             viewer->out + static_cast<size_t>(outPackets) * tsPacketSize,
                                             chunkPackets + tsFilterOutRoom - outPackets);
            }
            // What was read from a ring cut short is zeros: never sent.
            if (hostRingLost(viewer->view.ring)) {
                markStreamRingLost();
                return;
            }
            readIndex = (readIndex + take) % ringSlotCount;
            moved += take;
            if (outPackets > 0) {
                // The send may wait no longer than the ring takes to lap us.
                uint64_t leftMs = perMs == 0 || perMs == UINT32_MAX
                                      ? static_cast<uint64_t>(longestSendWaitMs)
                                      : (behindLimit - (waiting - take)) / perMs;
                int waitMs = leftMs < 20 ? 20 : leftMs > static_cast<uint64_t>(longestSendWaitMs)
                                                    ? longestSendWaitMs
                                                    : static_cast<int>(leftMs);
                uint64_t before = clockMonotonicUs();
                int bytes = static_cast<int>(outPackets * tsPacketSize);
                if (!sendToPlayer(connection, viewer->out, bytes, waitMs)) return;
                viewer->sent += static_cast<uint64_t>(bytes);
                uint64_t tookMs = (clockMonotonicUs() - before) / 1000;
                // A send slow enough for Korvane to lap the rest is the end.
                if (perMs != UINT32_MAX && tookMs * perMs >= ringSlotCount - (waiting - take)) return;
            }
        }
        if (connection->tls) {
            clockSleepMs((pauseUs + 999) / 1000);
        } else if (netReceiveWithinUs(connection->socket, scratch, sizeof scratch, pauseUs) < 0) {
            // The player has closed its end: it is gone, and the tuner may
            // go back at once rather than at the next send.
            return;
        }
        uint64_t nowUs = clockMonotonicUs();
        if (moved > 0) lastMovedUs = nowUs;
        perMs = noteSenderPass(&rate, moved, nowUs);
        pauseUs = nextSenderPauseUs(pauseUs, moved, nowUs - lastMovedUs, perMs);
        if (nowUs - lastMovedUs >= idleAfterUs) pauseUs = idlePauseUs;
    }
}

}  // namespace

void handleIptvStream(RequestContext* context) {
    uint32_t key = 0;
    if (!readServiceKey(context->query, &key)) {
        sendRefusal(context, "400 Bad Request", "sid= must be a service number");
        return;
    }
    ServiceTuning tuning;
    if (!context->snapshot || findServiceTuning(&context->snapshot->channels, key, &tuning) != tuningFound) {
        sendRefusal(context, "404 Not Found", "No such channel");
        return;
    }
    bool head = strcmp(context->connection->method, "HEAD") == 0;
    unsigned headBytes = 0;
    if (head) {
        sendStreamHead(context, &headBytes);
        writeAccessLog(context->connection, 200, headBytes);
        return;
    }
    StreamTuning wanted;
    memset(&wanted, 0, sizeof wanted);
    wanted.instanceIndex = context->snapshot->instanceIndex;
    wanted.tunerChannel = tuning.group->tunerChannel;
    wanted.transportStreamId = tuning.group->transportStreamId;
    wanted.space = tuning.space;
    wanted.channel = tuning.channel;
    formatText(wanted.label, sizeof wanted.label, "%s (sid=%u)", textOf(&tuning.entry->name), key);

    Viewer* viewer = static_cast<Viewer*>(calloc(1, sizeof(Viewer)));
    uint8_t* out = static_cast<uint8_t*>(malloc(static_cast<size_t>(chunkPackets + tsFilterOutRoom) * tsPacketSize));
    if (!viewer || !out) {
        free(viewer);
        free(out);
        sendRefusal(context, "503 Service Unavailable", "Out of memory");
        return;
    }
    char why[256];
    StreamJoinResult joined = joinStream(&wanted, &viewer->view, why, sizeof why);
    if (joined != streamJoined) {
        free(viewer);
        free(out);
        sendRefusal(context, "503 Service Unavailable", why);
        return;
    }
    viewer->context = context;
    viewer->out = out;
    initTsFilter(&viewer->filter, tuning.entry->serviceId);
    if (context->byPlayerKey)
        formatText(viewer->admittedKey, sizeof viewer->admittedKey, "%s", context->snapshot->settings.playerKey);
    if (sendStreamHead(context, &headBytes)) {
        viewer->sent = headBytes;
        watch(viewer);
    }
    leaveStream();
    writeAccessLog(context->connection, 200,
                   viewer->sent > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned>(viewer->sent));
    wipeSecret(viewer->admittedKey, sizeof viewer->admittedKey);
    free(out);
    free(viewer);
}
