// The routing table of the "/api/" and "/bdv/" requests.
#pragma once

#include "http/request_context.h"

// The table of every handler this program has; static, never freed.
const RouteTable* applicationRoutes();
