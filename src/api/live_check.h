// /api/liveCheck: whether Korvane is there ("1") or not ("0"); asking also
// refreshes the tuner capacity the reservation list counts with.
#pragma once

#include "http/request_context.h"

void handleLiveCheck(RequestContext* context);

// /api/korvaneFolder: whether the folder KORVANEPATH names holds Korvane's
// database and channel file ("1") or not ("0"). Without them every list is
// empty, and the front end says why instead of showing an empty guide. The
// answer names no path: the settings stay the owner's.
void handleKorvaneFolder(RequestContext* context);
