// The front end's way to the player key: read it (for the addresses the
// page "他のアプリで見る" shows) and replace it under the one-time ticket.
// Under /api/, so only a browser that logged in reaches it: the key itself
// never opens /api/.
#pragma once

#include "http/request_context.h"

// Publishes the settings record after it changed (the shell's own
// publisher, handed down once at start-up so that iptv/ depends on no
// shell code). Null until set: a replacement then answers a refusal.
void setSettingsPublisher(void (*publish)());

// /api/playerKey: the byte-order mark and the key as a JSON string, ""
// when none is set.
void handlePlayerKey(RequestContext* context);

// /api/playerKeyRenew?ticket=...: draws a new key, writes it to the
// settings file and publishes it; players and media centres holding the
// old one are refused from then on. Answers, as the other changes do, the
// byte-order mark and "1", or "0" when the ticket is not the current one
// or the file cannot be written (then the old key stays in force); the new
// key is read with /api/playerKey.
void handlePlayerKeyRenew(RequestContext* context);
