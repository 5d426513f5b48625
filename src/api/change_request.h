// What every change request (reservations and automatic-reservation rules)
// shares: the order of its checks, its three outcomes, the change notice and
// the one-digit answer.
#pragma once

#include <cstdint>

struct RequestContext;

enum ChangeOutcome {
    changeRefused,  // ticket, parameters or Korvane's presence failed; nothing opened
    changeFailed,   // the database could not be opened, the statement failed, or nothing to do
    changeDone,     // the statement ran to its end (even when it matched no row)
};

// Kinds of the change notice: what Korvane is to reload.
const uint32_t noticeReservations = 0;
const uint32_t noticeRules = 1;

// The checks before any change, in their fixed order: the ticket is used up
// first (whatever follows), then the parameters count, and Korvane's
// presence is asked in every case (which also refreshes its capacity).
// True when the request may go on to the database.
bool admitChange(const RequestContext* context, bool parametersAcceptable);

// Sends the change notice of `kind` when the request was refused or done
// (never when it failed: nothing changed, and the database may be held by
// Korvane itself), and answers "1" for done, "0" otherwise.
void finishChange(RequestContext* context, ChangeOutcome outcome, uint32_t kind);
