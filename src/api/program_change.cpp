// Implements program_change.h.
#include "api/program_change.h"

#include "api/change_request.h"
#include "api/database.h"
#include "api/param_text.h"
#include "foundation/query.h"
#include "http/request_context.h"
#include "platform/clock.h"
#include "snapshot/snapshot.h"

// "1" for a non-zero number, "0" for zero, the marker when absent.
static int readFlag(const char* query, const char* key) {
    // Presence is tested first because queryInt with a default of 0 could not tell a missing flag
    // from one set to 0.
    const char* value = queryParam(query, key);
    if (!value) return absentMarker;
    return queryInt(query, key, 0) != 0 ? 1 : 0;
}

// Fills every field, using a value that stands for "absent" where a parameter is missing: 0 for
// num, eid, begin and length, absentService for sid, absentMarker for the rest. The checks and the
// choice of action below depend on exactly these values.
void readProgramRegistParams(const char* query, ProgramRegistParams* params) {
    params->num = queryInt(query, "num=", 0);
    params->sid = queryInt(query, "sid=", absentService);
    params->eid = queryInt(query, "eid=", 0);
    params->begin = queryInt(query, "begin=", 0);
    params->length = queryInt(query, "length=", 0);
    params->priority = queryInt(query, "priority=", absentMarker);
    params->selected = readFlag(query, "selected=");
    params->invalid = readFlag(query, "invalid=");
    params->repeat = readFlag(query, "repeat=");
    initText(&params->title, nullptr);
    // Keyword mode is off, so a leading "-" and bracketed marks become full width like other
    // ASCII.
    const char* title = queryParam(query, "title=");
    if (title) decodeParamText(title, &params->title, false);
}

// Needed after each readProgramRegistParams, also when the request is refused, because the title
// may own memory.
void freeProgramRegistParams(ProgramRegistParams* params) {
    freeText(&params->title);
}

// Tells three kinds of request apart: a change to reservation num, a new reservation of guide
// event eid, and a new time reservation. With num given nothing more is asked here, and
// chooseProgramRegistAction may still find nothing to do.
bool programRegistAcceptable(const ProgramRegistParams* params) {
    if (params->num != 0) return true;
    if (params->eid != 0) return params->sid != absentService && params->selected != absentMarker;
    // The title is measured after normalising, so "title=%7F" counts as empty, since DEL is
    // dropped.
    return params->sid != absentService && params->begin != 0 && params->length != 0 &&
           params->title.length > 0 && params->repeat != absentMarker &&
           params->selected != absentMarker;
}

// Picks exactly one action per request. It looks only at which values are present, so
// programRegistAcceptable must have passed before a new reservation is made from the result.
ProgramRegistAction chooseProgramRegistAction(const ProgramRegistParams* params) {
    if (params->num == 0) return params->eid != 0 ? registEvent : registTime;
    // With no time or title, one setting is changed, and the order of the tests decides which:
    // num=5&selected=1&priority=2 changes selected and ignores priority. An eid is ignored here
    // too.
    if (params->begin == 0 && params->length == 0 && params->title.length == 0) {
        if (params->selected != absentMarker) return registSetSelected;
        if (params->priority != absentMarker) return registSetPriority;
        if (params->invalid != absentMarker) return registSetInvalid;
        return registNothingToDo;
    }
    // A time or title together with an eid is contradictory, as a retimed reservation loses its
    // event: num=5&begin=1000&eid=7 does nothing.
    return params->eid != 0 ? registNothingToDo : registRetime;
}

void readProgramDeleteParams(const char* query, ProgramDeleteParams* params) {
    params->num = queryInt(query, "num=", 0);
    params->sid = queryInt(query, "sid=", absentService);
    params->eid = queryInt(query, "eid=", 0);
}

// An eid of 0 is accepted beside a num, because time reservations are stored with eid 0.
bool programDeleteAcceptable(const ProgramDeleteParams* params) {
    return params->sid != absentService && (params->num != 0 || params->eid != 0);
}

// ---- Running the actions ----

namespace {

// A reservation of a running event starts this far ahead of now, so that
// Korvane has time to pick it up.
const int64_t startMargin = 30;

// A bound NULL makes coalesce in the update fall through to the column's present value.
bool bindOrNull(sqlite3_stmt* statement, int index, bool given, int64_t value) {
    return given ? bindInt64(statement, index, value) : bindNull(statement, index);
}

// One setting of reservation num.
bool setOneColumn(sqlite3* database, const ProgramRegistParams* params, ProgramRegistAction action) {
    const char* sql = nullptr;
    int64_t value = 0;
    switch (action) {
    case registSetSelected:
        sql = "update t_program set flg2=? where id=?;";
        value = params->selected;
        break;
    case registSetPriority:
        sql = "update t_program set flg3=? where id=?;";
        value = params->priority;
        break;
    // Reached for registSetInvalid, the one other action that applyProgramRegist sends here.
    default:
        // Korvane's own state bits (the low two) lock the reservation's state.
        sql = "update t_program set flg1=? where id=? and flg1&3=0;";
        // The whole of flg1 is replaced. A row holding 4 passes the condition and can go back to
        // 0, while one holding 5 has a low bit set and stays as it is.
        value = params->invalid ? 4 : 0;
        break;
    }
    sqlite3_stmt* statement = prepareStatement(database, sql);
    // True means that the statement ran, not that a row had this id.
    bool done = statement && bindInt64(statement, 1, value) && bindInt64(statement, 2, params->num) &&
                runToEnd(statement);
    finishStatement(statement);
    return done;
}

// Reservation num becomes a time reservation. A column whose parameter
// is absent keeps its value: the absence markers (absentService, absentMarker) are not
// data and must not land in Korvane's table.
bool retime(sqlite3* database, const ProgramRegistParams* params) {
    // The indexes bound below follow the order of the question marks. The eid is set to 0
    // outright, which detaches the reservation from its guide event.
    sqlite3_stmt* statement = prepareStatement(
        database,
        "update t_program set sid=coalesce(?,sid),eid=0,stime=coalesce(?,stime),length=coalesce(?,length),"
        "title=coalesce(?,title),repeat=coalesce(?,repeat),flg2=coalesce(?,flg2) where id=?;");
    bool hasTitle = params->title.length > 0;
    // The chain stops at the first bind that fails, so a half-bound update is never run.
    bool done = statement && bindOrNull(statement, 1, params->sid != absentService, params->sid) &&
                bindOrNull(statement, 2, params->begin != 0, params->begin) &&
                bindOrNull(statement, 3, params->length != 0, params->length) &&
                (hasTitle ? bindText(statement, 4, textOf(&params->title)) : bindNull(statement, 4)) &&
                bindOrNull(statement, 5, params->repeat != absentMarker, params->repeat) &&
                bindOrNull(statement, 6, params->selected != absentMarker, params->selected) &&
                bindInt64(statement, 7, params->num) && runToEnd(statement);
    finishStatement(statement);
    return done;
}

// The single integer a one-row query gives: 1 when it gives exactly one
// row of one column (its value in `value`; a NULL reads as 0), 0 when it
// gives another number of rows, -1 when it fails. A failure is not "no
// row": out of memory or locked, nothing may be concluded from it.
int singleValue(sqlite3* database, const char* sql, int sid, int eid, int64_t* value) {
    sqlite3_stmt* statement = prepareStatement(database, sql);
    int single = -1;
    if (statement && columnCount(statement) == 1 && bindInt64(statement, 1, sid) && bindInt64(statement, 2, eid)) {
        int first = stepStatement(statement);
        if (first == 0) {
            single = 0;
        } else if (first == 1) {
            int64_t found = columnInt32(statement, 0);
            int second = stepStatement(statement);
            single = second < 0 ? -1 : second == 0 ? 1 : 0;
            if (single == 1) *value = found;
        }
    }
    finishStatement(statement);
    return single;
}

// Whether the event (sid, eid) has a reservation: 1 yes, 0 no, -1 unknown.
int eventReserved(sqlite3* database, const ProgramRegistParams* params) {
    int64_t count = 0;
    int single = singleValue(database, "select count(*) from t_program where sid=? and eid=?;", params->sid,
                             params->eid, &count);
    return single == 1 ? (count != 0 ? 1 : 0) : -1;
}

// A reservation of the guide event (sid, eid). The check for an earlier
// reservation and the insert are one transaction, so that two requests for
// one event cannot both pass the check.
bool reserveEvent(sqlite3* database, const ProgramRegistParams* params, int64_t now) {
    if (!execHostStatement(database, "begin immediate;")) return false;
    bool done = false;
    // A check that failed is no answer: the event may be reserved already.
    if (eventReserved(database, params) == 0) {
        int64_t start = 0;
        int64_t end = 0;
        int single = singleValue(database, "select stime from t_event where sid=? and eid=? limit 2;", params->sid,
                                 params->eid, &start);
        // -1: the guide gives no end (no start or no length).
        int endRead = single == 1 ? singleValue(database, "select coalesce(stime+length,-1) from t_event "
                                                          "where sid=? and eid=? limit 2;", params->sid, params->eid, &end)
                                  : single;
        // A programme on air is recorded from the moved start to its own
        // end, not for its full length into the next one; one that is over
        // by then is not reserved at all. Without a known end the guide's
        // length stands.
        bool moved = single == 1 && start < now + startMargin;
        if (moved) start = now + startMargin;
        bool cut = moved && end >= 0;
        bool over = cut && end <= start;
        sqlite3_stmt* insert = over ? nullptr : prepareStatement(
            database,
            "insert into t_program (sid,eid,stime,length,title,repeat,flg1,flg2,flg3) "
            "select sid,eid,?,coalesce(?,length),title,0,0,?,0 from t_event where sid=? and eid=?;");
        // Nor is a start time that could not be read the event's.
        done = single >= 0 && endRead >= 0 && insert && bindInt64(insert, 1, start) &&
               bindOrNull(insert, 2, cut, end - start) && bindInt64(insert, 3, params->selected) &&
               bindInt64(insert, 4, params->sid) && bindInt64(insert, 5, params->eid) && runToEnd(insert);
        finishStatement(insert);
    }
    if (done && !execHostStatement(database, "commit;")) {
        // SQLite can report running out of memory after the commit has gone
        // through, or roll back on its own: with the transaction ended, the
        // table tells which, so that the answer (and Korvane's notice) says
        // what happened.
        done = !inTransaction(database) && eventReserved(database, params) == 1;
    }
    if (inTransaction(database)) execHostStatement(database, "rollback;");
    return done;
}

// A new time reservation.
bool reserveTime(sqlite3* database, const ProgramRegistParams* params) {
    // flg2 stands before flg1 in this column list, so index 7 takes the selected flag and index 8
    // the zero for flg1.
    sqlite3_stmt* statement = prepareStatement(
        database,
        "insert into t_program (sid,eid,stime,length,title,repeat,flg2,flg1,flg3) values (?,?,?,?,?,?,?,?,?);");
    bool done = statement && bindInt64(statement, 1, params->sid) && bindInt64(statement, 2, 0) &&
                bindInt64(statement, 3, params->begin) && bindInt64(statement, 4, params->length) &&
                bindText(statement, 5, textOf(&params->title)) && bindInt64(statement, 6, params->repeat) &&
                bindInt64(statement, 7, params->selected) && bindInt64(statement, 8, 0) &&
                bindInt64(statement, 9, 0) && runToEnd(statement);
    finishStatement(statement);
    return done;
}

}  // namespace

ChangeOutcome applyProgramRegist(const char16_t* databasePath, const ProgramRegistParams* params, int64_t now) {
    ProgramRegistAction action = chooseProgramRegistAction(params);
    if (action == registNothingToDo) return changeFailed;
    sqlite3* database = openHostDatabase(databasePath);
    if (!database) return changeFailed;
    bool done = false;
    switch (action) {
    case registSetSelected:
    case registSetPriority:
    case registSetInvalid:
        done = setOneColumn(database, params, action);
        break;
    case registRetime:
        done = retime(database, params);
        break;
    case registEvent:
        done = reserveEvent(database, params, now);
        break;
    case registTime:
        // A reservation that has ended before it is stored would never be
        // recorded nor shown.
        done = params->begin + params->length > now && reserveTime(database, params);
        break;
    case registNothingToDo:
        break;
    }
    closeHostDatabase(database);
    return done ? changeDone : changeFailed;
}

ChangeOutcome applyProgramDelete(const char16_t* databasePath, const ProgramDeleteParams* params) {
    sqlite3* database = openHostDatabase(databasePath);
    if (!database) return changeFailed;
    // By id only together with the service and event, so a stale id from
    // another reservation list removes nothing.
    sqlite3_stmt* statement;
    // Counts past the optional id: sid and eid are bound at 2 and 3 when num is given, otherwise
    // at 1 and 2.
    int index = 1;
    if (params->num != 0) {
        statement = prepareStatement(database, "delete from t_program where id=? and sid=? and eid=?;");
        if (statement) bindInt64(statement, index++, params->num);
    } else {
        // programDeleteAcceptable demands a non-zero eid when num is 0. Without that, this
        // statement would remove all time reservations of the service, which share eid 0.
        statement = prepareStatement(database, "delete from t_program where sid=? and eid=?;");
    }
    bool done = statement && bindInt64(statement, index, params->sid) && bindInt64(statement, index + 1, params->eid) &&
                runToEnd(statement);
    finishStatement(statement);
    closeHostDatabase(database);
    return done ? changeDone : changeFailed;
}

void handleProgramRegist(RequestContext* context) {
    ProgramRegistParams params;
    readProgramRegistParams(context->query, &params);
    ChangeOutcome outcome = changeRefused;
    // A title lost to a failed allocation reads as no title: a change must
    // not go on with it.
    if (admitChange(context, programRegistAcceptable(&params)))
        outcome = textFailed(&params.title)
                      ? changeFailed
                      : applyProgramRegist(context->snapshot->hostPaths.databasePath, &params, clockNow());
    freeProgramRegistParams(&params);
    finishChange(context, outcome, noticeReservations);
}

void handleProgramDelete(RequestContext* context) {
    ProgramDeleteParams params;
    readProgramDeleteParams(context->query, &params);
    ChangeOutcome outcome = changeRefused;
    if (admitChange(context, programDeleteAcceptable(&params)))
        outcome = applyProgramDelete(context->snapshot->hostPaths.databasePath, &params);
    finishChange(context, outcome, noticeReservations);
}
