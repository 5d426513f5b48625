// /api/liveCheck: whether Korvane is there ("1") or not ("0"); asking also
// refreshes the tuner capacity the reservation list counts with.
#pragma once

#include "http/request_context.h"

void handleLiveCheck(RequestContext* context);
