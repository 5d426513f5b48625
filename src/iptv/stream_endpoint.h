// GET /iptv/stream?sid=N: the live transport stream of one service, for
// any player. The service's group is tuned on a tuner borrowed from Korvane
// (stream_tuner.h), shared by every viewer of the same transport stream;
// each viewer reads the ring at its own pace through its own service filter
// (ts_filter.h) on its worker thread, until the player goes away.
#pragma once

#include "http/request_context.h"

// The handler of "/iptv/stream". HEAD answers the head alone, taking no
// tuner.
void handleIptvStream(RequestContext* context);
