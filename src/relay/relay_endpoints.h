// The four /bdv/ requests a remote tuner client drives the relay with. Each
// answers once with sendTextClose: the byte order mark and a short text.
// Only the address that opened the relay may close it, tune it or read its
// signal value.
#pragma once

#include <cstdint>

#include "http/request_context.h"
#include "relay/relay_session.h"

// "/bdv/connect?type=&port=&size=": "1" when a relay runs afterwards.
void handleConnect(RequestContext* context);
// "/bdv/close": "1" always; stops the relay when the client is its own.
void handleClose(RequestContext* context);
// "/bdv/devchan?space=&channel=": "1" when Korvane accepted the channel.
void handleDevchan(RequestContext* context);
// "/bdv/cnval": the signal value, "%.2f" cut to 7 characters.
void handleCnval(RequestContext* context);

// ---- The rules behind them, for tests and the probe ----

// The relay request "/bdv/connect" makes from its query and the peer's
// address; false when "size=" is above maxBatchPackets (nothing is opened).
bool connectRequest(const char* query, uint32_t peerAddress, int instanceIndex, RelayRequest* out);

// The IPv4 address (network order) of a connection's peer.
uint32_t peerAddressOf(const PeerAddress* peer);

// Tunes for `peerAddress`: true when Korvane accepted. Refused (nothing
// sent) unless the peer is the session's client, space < 4 and no open is
// under way (beginOwnerMessage); otherwise the sender moves to the area
// whatever Korvane answered.
bool relayTune(uint32_t peerAddress, uint32_t space, uint32_t channel);

// The signal value for `peerAddress` in hundredths as Korvane answered, or
// 0 for another address or while an open is under way.
uint32_t relaySignal(uint32_t peerAddress);

// The answer text of a signal value: value / 100 as "%.2f", at most 7
// characters. `out` holds at least 8 bytes.
void formatSignalValue(uint32_t hundredths, char* out, int size);
