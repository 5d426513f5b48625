// /api/programRegist and /api/programDelete: adding, changing and removing
// Korvane's recording reservations (table t_program).
#pragma once

#include <cstdint>

#include "api/change_request.h"
#include "foundation/text_buffer.h"
#include "korvane/service_key.h"

struct RequestContext;

// Markers of an absent parameter.
const int absentMarker = -1;          // priority, selected, invalid, repeat
const int absentService = allServices;  // sid (the "all channels" selector is never one service)

// The parameters of /api/programRegist as read from the query.
struct ProgramRegistParams {
    int num;           // reservation id to change; 0: a new reservation
    int sid;           // service key; absentService when not given
    int eid;           // event id; 0: a time reservation
    int64_t begin;     // start, seconds since 1970; 0 when not given
    int64_t length;    // seconds; 0 when not given
    int priority;      // absentMarker when not given
    int selected;      // 0, 1, or absentMarker
    int invalid;       // 0, 1, or absentMarker
    int repeat;        // 0, 1, or absentMarker
    TextBuffer title;  // normalised; empty when not given
};

// What a request that passed the checks does.
enum ProgramRegistAction {
    registSetSelected,   // flg2 of reservation num
    registSetPriority,   // flg3 of reservation num
    registSetInvalid,    // flg1 (4 or 0) while Korvane's low two bits are 0
    registNothingToDo,   // num alone, or a new time with an event id: failed
    registRetime,        // reservation num becomes a time reservation
    registEvent,         // a new reservation of a guide event
    registTime,          // a new time reservation
};

// Reads the parameters; the title is percent-decoded and normalised.
// Release with freeProgramRegistParams.
void readProgramRegistParams(const char* query, ProgramRegistParams* params);
void freeProgramRegistParams(ProgramRegistParams* params);

// Whether the parameters a new reservation needs are there (a change of an
// existing one is not checked here).
bool programRegistAcceptable(const ProgramRegistParams* params);

ProgramRegistAction chooseProgramRegistAction(const ProgramRegistParams* params);

// The parameters of /api/programDelete.
struct ProgramDeleteParams {
    int num;  // 0: every reservation of the event (sid, eid)
    int sid;  // absentService when not given
    int eid;
};

void readProgramDeleteParams(const char* query, ProgramDeleteParams* params);
bool programDeleteAcceptable(const ProgramDeleteParams* params);

// Runs the chosen action on Korvane's database (opened and closed here);
// `now` is the current time: a running event is reserved from 30 s ahead
// to its end; one over by then, like a new time reservation that has
// already ended, is changeFailed, with no row.
ChangeOutcome applyProgramRegist(const char16_t* databasePath, const ProgramRegistParams* params, int64_t now);
ChangeOutcome applyProgramDelete(const char16_t* databasePath, const ProgramDeleteParams* params);

void handleProgramRegist(RequestContext* context);
void handleProgramDelete(RequestContext* context);
