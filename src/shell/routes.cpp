// Implements routes.h. A row with a null handler answers like an unknown
// path.
#include "shell/routes.h"

#include "api/autoprog.h"
#include "api/channel_list.h"
#include "api/event_list.h"
#include "api/event_search.h"
#include "api/live_check.h"
#include "api/program_change.h"
#include "api/program_list.h"
#include "api/ticket.h"
#include "iptv/device.h"
#include "iptv/player_key_endpoint.h"
#include "iptv/playlist.h"
#include "iptv/stream_endpoint.h"
#include "iptv/xmltv_guide.h"
#include "relay/relay_endpoints.h"

static const Route routes[] = {
    {"/api/onetimeTicket", handleOnetimeTicket, routeNoCache},
    {"/api/liveCheck", handleLiveCheck, routeNoCache},
    {"/api/korvaneFolder", handleKorvaneFolder, routeNoCache},
    {"/api/eventSearch", handleEventSearch, routeNoCache},
    {"/api/channelList", handleChannelList, 0},
    {"/api/channelList2", handleChannelList2, 0},
    {"/api/eventList", handleEventList, routeNoCache},
    {"/api/eventDetail", handleEventDetail, routeNoCache},
    {"/api/programList", handleProgramList, routeNoCache},
    {"/api/programRegist", handleProgramRegist, routeNoCache},
    {"/api/programDelete", handleProgramDelete, routeNoCache},
    {"/api/autoprogList", handleAutoprogList, routeNoCache},
    {"/api/autoprogRegist", handleAutoprogRegist, routeNoCache},
    {"/api/autoprogDelete", handleAutoprogDelete, routeNoCache},
    {"/api/playerKey", handlePlayerKey, routeNoCache},
    {"/api/playerKeyRenew", handlePlayerKeyRenew, routeNoCache},
    {"/bdv/connect", handleConnect, routeCloses},
    {"/bdv/close", handleClose, routeCloses},
    {"/bdv/devchan", handleDevchan, routeCloses},
    {"/bdv/cnval", handleCnval, routeCloses},
    // A stream lasts as long as its player reads, and ends its connection.
    {"/iptv/stream", handleIptvStream, routeCloses | routeNoCache | routeAnswersHead},
    // The media-centre files have no length ahead and end their connection.
    {"/iptv/channels.m3u8", handlePlaylist, routeCloses},
    {"/iptv/guide.xml", handleGuide, routeCloses},
    {"/iptv/discover.json", handleDiscover, routeCloses},
    {"/iptv/lineup.json", handleLineup, routeCloses},
    {"/iptv/lineup_status.json", handleLineupStatus, routeCloses},
    {"/iptv/lineup.post", handleLineupPost, routeCloses},
    // The tuner device at the root, where clients look for it by default.
    {"/discover.json", handleDiscover, routeCloses},
    {"/lineup.json", handleLineup, routeCloses},
    {"/lineup_status.json", handleLineupStatus, routeCloses},
    {"/lineup.post", handleLineupPost, routeCloses},
};

// A relay request always ends its connection: the client opens a new one
// for each, and the tuner it holds is released with it.
static const RouteGroup groups[] = {
    {"/api/", groupTraced},
    {"/bdv/", groupCloses},
    // A stream ends its connection, whatever comes of it.
    {"/iptv/stream", groupCloses},
    // The players' requests (http/player_key.h: the one family the player
    // key opens).
    {"/iptv/", 0},
    // The tuner device at the root (with the login off: these clients
    // send none).
    {"/discover.json", 0},
    {"/lineup.json", 0},
    {"/lineup_status.json", 0},
    {"/lineup.post", 0},
};

static const RouteTable table = {routes, static_cast<int>(sizeof routes / sizeof routes[0]), groups,
                                 static_cast<int>(sizeof groups / sizeof groups[0])};

// The pointer stays valid for the whole run; the POSIX shell registers it before the listener
// opens.
const RouteTable* applicationRoutes() {
    return &table;
}
