// Implements stream_endpoint.h.
#include "iptv/stream_endpoint.h"

#include "http/response.h"

void handleIptvStream(RequestContext* context) {
    sendStatus(context->connection, "503 Service Unavailable", 0, nullptr);
}
