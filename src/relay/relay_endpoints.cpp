// Implements relay_endpoints.h.
#include "relay/relay_endpoints.h"

#include <cstring>

#include "foundation/format.h"
#include "foundation/query.h"
#include "foundation/text_buffer.h"
#include "http/response.h"
#include "korvane/tuner_claim.h"
#include "snapshot/snapshot.h"

namespace {

// Turns the relay requests into session calls and window messages, with the peer's address as the
// key. connectRequest stores that address as the stream's target; tuning, signal reading and
// closing then compare their peer with it. Each handler ends in one answer, whatever the outcome.
const int closeWaitMs = 1000;
// A signal text is cut to this many characters.
const int signalTextLength = 7;

void answer(RequestContext* context, const char* text) {
    TextBuffer body;
    initText(&body, "\xEF\xBB\xBF");
    appendText(&body, text);
    sendTextClose(context->connection, &body);
    freeText(&body);
}

uint16_t toNetworkOrder(uint16_t port) {
    // High byte first in memory on any machine: 17999 is 0x464F and is stored as 46 4F.
    const uint8_t bytes[2] = {(uint8_t)(port >> 8), (uint8_t)port};
    uint16_t value;
    memcpy(&value, bytes, 2);
    return value;
}

}  // namespace

uint32_t peerAddressOf(const PeerAddress* peer) {
    uint32_t address;
    memcpy(&address, peer->bytes + 4, sizeof address);
    return address;
}

bool connectRequest(const char* query, uint32_t peerAddress, int instanceIndex, RelayRequest* out) {
    int size = queryInt(query, "size=", 1);
    // 348 passes and 349 is refused before `out` is touched; 0 or less passes, and the open makes
    // it 1.
    if (size > maxBatchPackets) return false;
    out->transport = queryInt(query, "type=", 1);
    out->clientPort = toNetworkOrder((uint16_t)(queryInt(query, "port=", 17999) & 0xFFFF));
    out->batchPackets = size;
    // The stream goes back to where the request came from, never elsewhere.
    out->clientAddress = peerAddress;
    out->instanceIndex = instanceIndex;
    return true;
}

bool relayTune(uint32_t peerAddress, uint32_t space, uint32_t channel) {
    HostWindow window;
    // The players' streams hold the tuner: a relay client of before must
    // not retune it under them.
    if (tunerHolder() == tunerHeldByStreams) return false;
    if (space >= ringAreaCount || !beginOwnerMessage(peerAddress, &window, nullptr)) return false;
    uint32_t accepted = hostSendMessage(window, hostMessageTune, space, channel);
    endOwnerMessage(space);
    return accepted != 0;
}

uint32_t relaySignal(uint32_t peerAddress) {
    HostWindow window;
    uint32_t area = 0;
    if (!beginOwnerMessage(peerAddress, &window, &area)) return 0;
    uint32_t value = hostSendMessage(window, hostMessageSignal, guardWParam, area ^ guardLParam);
    endOwnerMessage(noAreaSwitch);
    return value;
}

void formatSignalValue(uint32_t hundredths, char* out, int size) {
    float value = (float)hundredths / 100.0f;
    char text[64];
    formatText(text, sizeof text, "%.2f", (double)value);
    // Leaves room for the terminator: 1234567 gives "12345.67", cut to "12345.6".
    int limit = size - 1 < signalTextLength ? size - 1 : signalTextLength;
    formatText(out, (size_t)limit + 1, "%s", text);
}

void handleConnect(RequestContext* context) {
    RelayRequest request;
    // The order matters: a refused size leaves `request` unfilled, and && then keeps openRelay
    // from reading it.
    bool opened = connectRequest(context->query, peerAddressOf(&context->connection->peer),
                                 context->snapshot->instanceIndex, &request) &&
                  openRelay(&request, nullptr);
    answer(context, opened ? "1" : "0");
}

void handleClose(RequestContext* context) {
    stopRelayFor(peerAddressOf(&context->connection->peer), closeWaitMs);
    answer(context, "1");
}

void handleDevchan(RequestContext* context) {
    // Absent parameters are 0xffff, which no space is.
    uint32_t space = (uint32_t)queryInt(context->query, "space=", 0xffff);
    uint32_t channel = (uint32_t)queryInt(context->query, "channel=", 0xffff);
    bool accepted = relayTune(peerAddressOf(&context->connection->peer), space, channel);
    answer(context, accepted ? "1" : "0");
}

void handleCnval(RequestContext* context) {
    char text[16];
    // A peer that is not the session's client gets "0.00".
    formatSignalValue(relaySignal(peerAddressOf(&context->connection->peer)), text, sizeof text);
    answer(context, text);
}
