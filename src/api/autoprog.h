// /api/autoprogList, /api/autoprogRegist and /api/autoprogDelete: Korvane's
// standing rules for automatic reservations (table t_autoprog). A rule holds
// the five settings of an event search.
#pragma once

#include "api/change_request.h"
#include "foundation/text_buffer.h"
#include "korvane/channel_table.h"

struct RequestContext;

// What a register request stores for a parameter it does not carry (and
// what the list shows for a NULL column): the event search's own defaults.
const int ruleDefaultService = 0;   // all BS services
const int ruleDefaultGenre = -1;    // any genre
const int ruleDefaultZone = 0;      // any time
const int ruleDefaultMode = 0;      // keywords in titles only

// The parameters of /api/autoprogRegist.
struct AutoprogRegistParams {
    int num;             // 0 adds a rule, a positive value changes rule num; absent: -1
    int sid;             // service key or group selector
    TextBuffer keyword;  // normalised in keyword mode; empty when not given
    int genre;
    int zone;            // from "zonetime="
    int mode;            // stored as `flag`
};

// Release with freeAutoprogRegistParams.
void readAutoprogRegistParams(const char* query, AutoprogRegistParams* params);
void freeAutoprogRegistParams(AutoprogRegistParams* params);

// The label of a rule's channel: the four group selectors have their own,
// any other key its channel's name ("" when no channel has it).
const char* ruleChannelLabel(const ChannelTable* table, const HostSettings* settings, uint32_t sid);

ChangeOutcome applyAutoprogRegist(const char16_t* databasePath, const AutoprogRegistParams* params);
ChangeOutcome applyAutoprogDelete(const char16_t* databasePath, int num);

void handleAutoprogList(RequestContext* context);
void handleAutoprogRegist(RequestContext* context);
void handleAutoprogDelete(RequestContext* context);
