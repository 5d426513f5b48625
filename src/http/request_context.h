// What a request handler is given, and the routing table the connection loop
// is handed by the shell (so that http/ depends on no handler).
#pragma once

#include "http/connection.h"
#include "http/request_headers.h"

struct Snapshot;

// One request being served. Everything here lives until the handler returns.
struct RequestContext {
    Connection* connection;    // the worker's connection: socket, peer, log fields
    const char* path;          // request path without the query
    const char* query;         // query string, "" when there is none
    const char* headers;       // header text as received (lines after the request line)
    int budget;                // keep-alive budget the answer announces (0: close)
    bool noCache;              // the route's answers carry the no-cache headers
    const Snapshot* snapshot;  // settings, Korvane's paths and channels; read-only
    const RequestHeaders* fields;  // the header fields found in `headers`, once
    bool byPlayerKey;          // let in by the player key (http/player_key.h), not a login
};

// Answers exactly once through the response writers of response.h.
typedef void (*RouteHandler)(RequestContext* context);

enum RouteFlag : unsigned {
    routeNoCache = 1u,  // answers carry "Cache-Control: no-cache" and "Pragma: no-cache"
    routeCloses = 2u,   // the connection ends after the answer, whatever the budget
    routeAnswersHead = 4u,  // the handler answers HEAD itself (head only); others refuse it
};

struct Route {
    const char* path;      // compared whole, byte for byte
    RouteHandler handler;  // null: not built, answered like an unknown path
    unsigned flags;        // RouteFlag bits
};

// A family of paths that the table owns whole: a path in it that has no row
// is answered 404, never looked up among the static files.
enum RouteGroupFlag : unsigned {
    groupTraced = 1u,  // each request prints its trace line on standard output
    groupCloses = 2u,  // the connection ends after any answer in the group, row or not
};

struct RouteGroup {
    const char* prefix;  // compared at the start of the path, byte for byte
    unsigned flags;      // RouteGroupFlag bits
};

struct RouteTable {
    const Route* routes;
    int count;
    const RouteGroup* groups;
    int groupCount;
};

// Installs the table the connection loop routes by; set once by the shell
// before the listener opens.
void setRouteTable(const RouteTable* table);

// The row for `path`, or null when the table has none.
const Route* findRoute(const char* path);

// The group whose prefix begins `path`, or null when none does.
const RouteGroup* findRouteGroup(const char* path);

// "200 OK" with `body` as text/plain, the context's budget and cache flag.
void answerText(const RequestContext* context, const TextBuffer* body);
