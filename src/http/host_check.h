// The guard against DNS rebinding while authentication is off: a page on a
// foreign site whose own name has been made to resolve to this machine
// could otherwise read the guide, take a ticket and change reservations.
// Such a request carries that foreign name in its Host field; the names a
// user really reaches this server by are addresses and names of the home
// network, or those the user lists in ALLOWEDHOSTS.
#pragma once

#include "foundation/text_buffer.h"

// True when the Host of a request whose header text is `headers` (the
// lines after the request line; null reads as "") may be served: every
// Host field names an IP address, "localhost", a name without a dot, a name
// under .local, .lan, .home.arpa or .internal, or one of the comma-separated
// names of `allowedHosts` (null or "" for none). A port, one trailing dot
// and letter case do not matter. A request without a Host field (HTTP/1.0)
// passes: a browser always sends one, so no page can make such a request.
bool hostAllowed(const char* headers, const char* allowedHosts);

// The value of the first Host field of `headers` that hostAllowed refuses
// (spaces around it kept), its byte count in `length`; null when every Host
// field may be served.
const char* refusedHost(const char* headers, const char* allowedHosts, int* length);

// The text/plain body of the 403 that refuses a request while the login is
// off, appended to `out`: with `headWhole` false, that the request's head
// did not arrive whole in one read; otherwise which host name (`host`,
// `length` bytes; printable ASCII shown as it is, anything else as '?',
// long names shortened) was refused and how ALLOWEDHOSTS allows it.
void appendHostRefusal(TextBuffer* out, bool headWhole, const char* host, int length);
