// The connections refused because every slot holds one: each is answered
// "503 Service Unavailable" once its request has come, on a thread of its
// own, so that the acceptor never waits for a refused client. The refused
// connections wait together in a ready set of their own, each at most a
// whole request wait from its acceptance (as a slot's first request
// does); one whose request has not come by then is closed unanswered.
// Portable; the acceptor hands connections over from the main thread.
#pragma once

struct Connection;

// Refused connections that wait for their request at once. When one more
// comes, the one that has waited longest is closed unanswered: under a
// flood of silent connections a client that sends its request at once is
// still answered.
const int pendingRefusalCount = 48;

// Takes the accepted connection `record` (socket and TLS session, its
// handshake not yet made) to be answered 503 without waiting. Never waits;
// the record's buffers stay the caller's, its socket and session are
// taken. When no thread can be started for the refusals, the connection
// is closed at once.
void refuseConnectionLater(const Connection* record);

// Ends the refusals' thread: the connections still waiting are closed
// unanswered; waits at most `waitMs` for the thread. Main thread, at the
// end.
void stopRefusals(int waitMs);
