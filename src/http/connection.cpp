// Implements connection.h: the hand-over from the acceptor, the request
// loop of one connection with its keep-alive budget, and the routing table.
#include "http/connection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/digest.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static_file.h"
#include "settings/settings.h"

// Requests a connection may still serve after the first: 11 in all.
static const int initialBudget = 10;

void signalHandOver(HandOver* handOver) {
    // Notified under the lock: once `done` is seen the acceptor may leave
    // and its record, this signal included, is gone.
    std::lock_guard<std::mutex> guard(handOver->lock);
    handOver->done = true;
    handOver->copied.notify_all();
}

void waitHandOver(HandOver* handOver) {
    std::unique_lock<std::mutex> guard(handOver->lock);
    handOver->copied.wait(guard, [handOver] { return handOver->done; });
}

// Handlers take the query string ("" when there is none) and the budget;
// those that need neither ignore them. A null handler is a path whose
// handler is not built yet: it answers like an unknown path.
struct Route {
    const char* path;
    RouteHandler handler;
};

static const Route apiRoutes[] = {
    {"/api/onetimeTicket", nullptr}, {"/api/liveCheck", nullptr},     {"/api/eventSearch", nullptr},
    {"/api/channelList", nullptr},   {"/api/channelList2", nullptr},  {"/api/eventList", nullptr},
    {"/api/eventDetail", nullptr},   {"/api/programList", nullptr},   {"/api/programRegist", nullptr},
    {"/api/programDelete", nullptr}, {"/api/autoprogList", nullptr},  {"/api/autoprogRegist", nullptr},
    {"/api/autoprogDelete", nullptr},
};

static const Route relayRoutes[] = {
    {"/bdv/connect", nullptr},
    {"/bdv/close", nullptr},
    {"/bdv/devchan", nullptr},
    {"/bdv/cnval", nullptr},
};

template <size_t N>
static RouteHandler findRoute(const Route (&table)[N], const char* path) {
    for (const Route& route : table) {
        if (strcmp(route.path, path) == 0) return route.handler;
    }
    return nullptr;
}

RouteHandler findApiRoute(const char* path) {
    return findRoute(apiRoutes, path);
}

RouteHandler findRelayRoute(const char* path) {
    return findRoute(relayRoutes, path);
}

char* headerValue(const char* headers, const char* name) {
    const char* found = strstr(headers, name);
    if (!found) return nullptr;
    const char* value = found + strlen(name);
    const char* end = strchr(value, '\r');
    if (!end) return nullptr;
    size_t length = static_cast<size_t>(end - value);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) return nullptr;
    memcpy(copy, value, length);
    copy[length] = 0;
    return copy;
}

bool asksKeepAlive(const char* headers) {
    return strstr(headers, "\nConnection: Keep-Alive\r\n") || strstr(headers, "\nConnection: keep-alive\r\n");
}

static void releaseRequestTexts(Connection* connection) {
    free(connection->referer);
    free(connection->userAgent);
    free(connection->authUser);
    connection->referer = nullptr;
    connection->userAgent = nullptr;
    connection->authUser = nullptr;
}

// Serves one request that has been read; returns the budget for the next
// one, or -1 when the connection must end now.
static int serveRequest(Connection* connection, const char* path, const char* query, const char* headers, int budget) {
    releaseRequestTexts(connection);
    RemoteSettings settings = settingsCopy();
    bool guarded = settings.userName[0] != 0;
    memset(settings.password, 0, sizeof settings.password);
    if (guarded && !checkDigest(connection, query, path, headers, budget)) return budget;

    connection->referer = headerValue(headers, "\nReferer: ");
    connection->userAgent = headerValue(headers, "\nUser-Agent: ");
    if (!connection->method[0]) {
        sendStatus(connection, "405 Method Not Allowed", 0, nullptr);
        return -1;
    }
    if (!asksKeepAlive(headers)) budget = 0;

    if (strncmp(path, "/api/", 5) == 0) {
        printf("[%s]\n", path);
        fflush(stdout);
        RouteHandler handler = findApiRoute(path);
        if (handler) {
            handler(connection, query, budget);
        } else {
            sendStatus(connection, "404 Not Found", budget, nullptr);
        }
        return budget;
    }
    if (strncmp(path, "/bdv/", 5) == 0) {
        // A relay answer always closes the connection.
        RouteHandler handler = findRelayRoute(path);
        if (handler) {
            handler(connection, query, 0);
        } else {
            sendStatus(connection, "404 Not Found", budget, nullptr);
        }
        return -1;
    }
    return serveStaticFile(connection, path, headers, budget) ? budget : -1;
}

int runConnection(Connection* acceptorRecord) {
    Connection connection;
    connection.socket = acceptorRecord->socket;
    connection.peer = acceptorRecord->peer;
    connection.requestTime = acceptorRecord->requestTime;
    memcpy(connection.method, acceptorRecord->method, sizeof connection.method);
    initText(&connection.requestLine, textOf(&acceptorRecord->requestLine));
    connection.referer = nullptr;
    connection.userAgent = nullptr;
    connection.authUser = nullptr;
    connection.handOver = nullptr;
    // From here on the acceptor's record may be gone.
    if (acceptorRecord->handOver) signalHandOver(acceptorRecord->handOver);

    int budget = initialBudget;
    for (;;) {
        TextBuffer path, query, headers;
        initText(&path, nullptr);
        initText(&query, nullptr);
        initText(&headers, nullptr);
        if (!readRequest(&connection, &path, &query, &headers)) break;
        int next = serveRequest(&connection, textOf(&path), textOf(&query), textOf(&headers), budget);
        freeText(&path);
        freeText(&query);
        freeText(&headers);
        if (next <= 0) break;
        budget = next - 1;
    }
    releaseRequestTexts(&connection);
    netShutdownClose(connection.socket);
    freeText(&connection.requestLine);
    return 0;
}
