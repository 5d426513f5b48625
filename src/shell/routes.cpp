// Implements routes.h. A row with a null handler answers like an unknown
// path until its handler exists.
#include "shell/routes.h"

static const Route routes[] = {
    {"/api/onetimeTicket", nullptr, 0},
    {"/api/liveCheck", nullptr, 0},
    {"/api/eventSearch", nullptr, 0},
    {"/api/channelList", nullptr, 0},
    {"/api/channelList2", nullptr, 0},
    {"/api/eventList", nullptr, 0},
    {"/api/eventDetail", nullptr, 0},
    {"/api/programList", nullptr, 0},
    {"/api/programRegist", nullptr, 0},
    {"/api/programDelete", nullptr, 0},
    {"/api/autoprogList", nullptr, 0},
    {"/api/autoprogRegist", nullptr, 0},
    {"/api/autoprogDelete", nullptr, 0},
    {"/bdv/connect", nullptr, routeCloses},
    {"/bdv/close", nullptr, routeCloses},
    {"/bdv/devchan", nullptr, routeCloses},
    {"/bdv/cnval", nullptr, routeCloses},
};

static const RouteTable table = {routes, static_cast<int>(sizeof routes / sizeof routes[0])};

const RouteTable* applicationRoutes() {
    return &table;
}
