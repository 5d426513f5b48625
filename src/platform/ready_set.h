// A set of connections waiting for their next request, shared by every
// worker thread: a thread that has finished a request takes whichever
// connection has data next, often at once without sleeping, instead of
// each connection keeping a thread asleep on its own socket. Implemented by
// ready_set_posix.cpp (epoll) and ready_set_win32.cpp (select, one thread
// at a time).
#pragma once

#include <cstdint>

#include "platform/net.h"

struct ReadySet;

// An empty set; null when the system refuses one.
ReadySet* readySetOpen();

// Frees the set; nobody may wait on it or arm it any more.
void readySetClose(ReadySet* set);

// Watches `socket` for one readiness to read (data, the peer's close, an
// error), which is reported to exactly one waiter together with `token`;
// the socket is then disarmed until armed again. readySetAdd is for a
// socket new to the set, readySetRearm for one reported before. False when
// the system refused, in which case nothing will be reported for it.
bool readySetAdd(ReadySet* set, SocketHandle socket, uint64_t token);
bool readySetRearm(ReadySet* set, SocketHandle socket, uint64_t token);

// Takes `socket` out of the set, as its close is about to: until it is
// closed it may still be reported (on Linux the close itself takes it out),
// and a report already on its way may arrive after it, always with the old
// token, which the caller no longer accepts.
void readySetForget(ReadySet* set, SocketHandle socket);

// Waits at most `timeoutMs` for one armed socket to become ready: 1 with
// `*token` set (the socket is now disarmed), 0 when the time passed, -1
// once readySetWakeAll was called (or the wait failed).
int readySetWait(ReadySet* set, int timeoutMs, uint64_t* token);

// Every waiter, now and later, returns -1 at once: for shutdown.
void readySetWakeAll(ReadySet* set);
