// Implements connection.h: the hand-over from the acceptor, the request
// loop of one connection with its keep-alive budget, and the routing table.
#include "http/connection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/digest.h"
#include "http/host_check.h"
#include "http/player_key.h"
#include "http/request.h"
#include "http/request_headers.h"
#include "http/response.h"
#include "http/static_file.h"
#include "http/request_context.h"
#include "platform/diagnostic_output.h"
#include "platform/fs.h"
#include "platform/tls.h"
#include "snapshot/snapshot.h"


static const RouteTable* routeTable = nullptr;

void setRouteTable(const RouteTable* table) {
    routeTable = table;
}

const Route* findRoute(const char* path) {
    if (!routeTable) return nullptr;
    for (int i = 0; i < routeTable->count; ++i) {
        if (strcmp(routeTable->routes[i].path, path) == 0) return &routeTable->routes[i];
    }
    return nullptr;
}

const RouteGroup* findRouteGroup(const char* path) {
    if (!routeTable) return nullptr;
    for (int i = 0; i < routeTable->groupCount; ++i) {
        const char* prefix = routeTable->groups[i].prefix;
        if (strncmp(path, prefix, strlen(prefix)) == 0) return &routeTable->groups[i];
    }
    return nullptr;
}

void answerText(const RequestContext* context, const TextBuffer* body) {
    sendText(context->connection, body, context->budget, context->noCache);
}

static void releaseRequestTexts(Connection* connection) {
    free(connection->referer);
    free(connection->userAgent);
    free(connection->authUser);
    connection->referer = nullptr;
    connection->userAgent = nullptr;
    connection->authUser = nullptr;
}

// Calls the handler of a routed path, or answers 404 for a path in a
// routed group that the table does not have (or whose handler is not built).
static void serveRoute(RequestContext* context) {
    const Route* route = findRoute(context->path);
    if (!route || !route->handler) {
        sendStatus(context->connection, "404 Not Found", context->budget, nullptr);
        return;
    }
    if (strcmp(context->connection->method, "HEAD") == 0 && !(route->flags & routeAnswersHead)) {
        sendStatus(context->connection, "405 Method Not Allowed", context->budget, nullptr);
        return;
    }
    if (route->flags & routeCloses) context->budget = 0;
    context->noCache = (route->flags & routeNoCache) != 0;
    route->handler(context);
}

static void announceLastAnswer(const EndNotice* notice) {
    if (notice && notice->lastAnswer) notice->lastAnswer(notice->context);
}

static int serveCheckedRequest(Connection* connection, const char* path, const char* query,
                               const RequestHeaders* fields, int budget, const EndNotice* notice, bool guarded,
                               bool keyed);

// Serves one request that has been read; returns the budget for the next
// one, or -1 when the connection must end now.
static int serveRequest(Connection* connection, const char* path, const char* query, const RequestHeaders* fields,
                        int budget, const EndNotice* notice) {
    releaseRequestTexts(connection);
    // No key reaches the log, whether it opens anything or not.
    redactPlayerKey(&connection->requestLine);
    const Snapshot* snapshot = connection->snapshot;
    bool guarded = snapshot && (snapshot->settings.userName[0] != 0 || snapshot->secretUnusable);
    if (guarded && budget == 0) announceLastAnswer(notice);
    // A player that cannot log in shows the player key instead, on /iptv/
    // alone; a stored password that did not open lets no key in either.
    // The path form of the key is served as the path it stands for, however
    // the request got in (with the login off no key is needed at all).
    TextBuffer keyedPath;
    initText(&keyedPath, nullptr);
    const char* routedPath = path;
    const char* key = nullptr;
    size_t keyLength = 0;
    bool carriesKey = findPlayerKey(path, query, &keyedPath, &routedPath, &key, &keyLength);
    bool keyed = guarded && carriesKey && !snapshot->secretUnusable &&
                 playerKeyMatches(snapshot->settings.playerKey, key, keyLength);
    if (guarded && !keyed && !checkDigest(connection, query, path, fields, budget)) {
        freeText(&keyedPath);
        return budget;
    }
    int next = serveCheckedRequest(connection, routedPath, query, fields, budget, notice, guarded, keyed);
    freeText(&keyedPath);
    return next;
}

// Serves a request that has passed the login (or needs none).
static int serveCheckedRequest(Connection* connection, const char* path, const char* query,
                               const RequestHeaders* fields, int budget, const EndNotice* notice, bool guarded,
                               bool keyed) {
    const Snapshot* snapshot = connection->snapshot;
    // Without a login a foreign name in Host is a page elsewhere reaching in
    // through DNS rebinding; with one, the digest check keeps such a page out.
    // A head cut by the single receive may have lost its Host: refused alike.
    int hostLength = 0;
    const char* host = guarded || !snapshot ? nullptr
                                            : refusedHost(fields->text, snapshot->settings.allowedHosts, &hostLength);
    if (!guarded && snapshot && (host || !connection->headWhole)) {
        // The rest of a cut head is no request of its own: the connection
        // ends with the refusal.
        int answerBudget = connection->headWhole ? budget : 0;
        if (answerBudget == 0) announceLastAnswer(notice);
        TextBuffer body;
        initText(&body, nullptr);
        appendHostRefusal(&body, connection->headWhole, host, hostLength);
        sendStatusText(connection, "403 Forbidden", &body, answerBudget);
        freeText(&body);
        return connection->headWhole ? budget : -1;
    }

    connection->referer = copyHeaderValue(&fields->referer);
    redactPlayerKeyText(connection->referer);
    connection->userAgent = copyHeaderValue(&fields->userAgent);
    bool head = strcmp(connection->method, "HEAD") == 0;
    if (!connection->method[0] || (head && strncmp(path, iptvPrefix, strlen(iptvPrefix)) != 0)) {
        announceLastAnswer(notice);
        sendStatus(connection, "405 Method Not Allowed", 0, nullptr);
        return -1;
    }
    if (!fields->keepAlive) budget = 0;
    const RouteGroup* group = findRouteGroup(path);
    bool closes = group && (group->flags & groupCloses);
    if (budget == 0 || closes) announceLastAnswer(notice);

    RequestContext context = {connection, path, query, fields->text, budget, false, snapshot, fields, keyed};
    if (!group) return serveStaticFile(connection, path, fields, budget) ? budget : -1;
    if (group->flags & groupTraced) {
        // Control bytes of the path go out escaped: a raw line feed or escape
        // sequence would forge or garble lines of the trace.
        TextBuffer trace;
        initText(&trace, nullptr);
        formatApiTrace(&trace, path);
        writeDiagnostic(textOf(&trace), static_cast<size_t>(trace.length));
        freeText(&trace);
    }
    // In a closing group an unknown path is answered with the budget as it
    // stands, then the connection is closed all the same.
    serveRoute(&context);
    return closes ? -1 : budget;
}

void beginConnection(Connection* connection, const Connection* record) {
    connection->socket = record->socket;
    connection->tls = record->tls;
    connection->peer = record->peer;
    connection->requestTime = record->requestTime;
    memcpy(connection->method, record->method, sizeof connection->method);
    connection->headWhole = record->headWhole;
    initText(&connection->requestLine, textOf(&record->requestLine));
    connection->referer = nullptr;
    connection->userAgent = nullptr;
    connection->authUser = nullptr;
    connection->snapshot = nullptr;
    connection->headers = nullptr;
}

int serveNextRequest(Connection* connection, int budget, const EndNotice* notice) {
    TextBuffer path, query, headers;
    initText(&path, nullptr);
    initText(&query, nullptr);
    initText(&headers, nullptr);
    // A handshake is no request: one that stalls or fails ends the
    // connection within the wait a first request has from its acceptance,
    // unlogged. While it waits for the client's next bytes, the connection
    // goes back to wait among the others instead of holding this thread
    // for the round trip; nothing is served, so the budget stays.
    if (connection->tls && !tlsEstablished(connection->tls)) {
        int step = tlsHandshakeStep(connection->tls, tlsOpenedAt(connection->tls) + requestWaitMs);
        if (step < 0) return -1;
        if (step == 0 || (!tlsHasPending(connection->tls) && netWaitReadable(connection->socket, 0) != 1)) {
            return budget;
        }
    }
    // The request has arrived (or the peer's close): the receive is tried
    // before any wait.
    if (!readRequest(connection, &path, &query, &headers, true)) return -1;
    // One snapshot for the whole request: a reload meanwhile does not
    // change what this request sees, and frees nothing it walks.
    connection->snapshot = acquireSnapshot();
    if (!connection->snapshot) {
        // Dropped at exit: a worker still running then has nothing to
        // serve with, and the connection ends unanswered.
        freeText(&path);
        freeText(&query);
        freeText(&headers);
        return -1;
    }
    RequestHeaders fields;
    parseRequestHeaders(textOf(&headers), &fields);
    connection->headers = &fields;
    int next = serveRequest(connection, textOf(&path), textOf(&query), &fields, budget, notice);
    connection->headers = nullptr;
    releaseSnapshot(connection->snapshot);
    connection->snapshot = nullptr;
    freeText(&path);
    freeText(&query);
    freeText(&headers);
    return next <= 0 ? -1 : next - 1;
}

void endConnection(Connection* connection) {
    releaseRequestTexts(connection);
    freeText(&connection->requestLine);
}

void releaseWorkerCaches() {
    closeAccessLog();
    fsReleaseThreadFiles();
    releaseThreadSnapshot();
}
