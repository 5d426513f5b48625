// The network tuner device Plex and Jellyfin add: discover.json,
// lineup.json, lineup_status.json and lineup.post, in the published form
// of such tuners. These clients send no login, so they reach the device
// through a base address that carries the player key in its path
// (/iptv/key/KEY/), or at the root while the login is off.
#pragma once

#include <cstdint>

#include "foundation/text_buffer.h"
#include "http/request_context.h"

// Eight upper-case hex digits that name this installation's device, the
// same after every restart and every new player key: derived from the
// document root's full path and the instance index. The last digit makes
// the check these tuners' ids carry come out right.
void formatDeviceId(const char* documentRoot, int instanceIndex, char out[9]);

// Whether an id passes that check.
bool deviceIdValid(const char* id);

// The device's base address for a request: "base/iptv/key/KEY" when it came
// with a key, "base/iptv" for another /iptv/ path, "base" at the root.
void appendDeviceBase(TextBuffer* out, const RequestContext* context);

// The four answers (JSON; lineup.post an empty 200, since there is nothing
// to scan: the channels are Korvane's).
void handleDiscover(RequestContext* context);
void handleLineup(RequestContext* context);
void handleLineupStatus(RequestContext* context);
void handleLineupPost(RequestContext* context);
