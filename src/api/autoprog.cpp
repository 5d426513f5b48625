// Implements autoprog.h.
#include "api/autoprog.h"

#include "api/answer.h"
#include "api/database.h"
#include "api/param_text.h"
#include "foundation/query.h"
#include "http/request_context.h"
#include "korvane/channel_table.h"
#include "korvane/service_key.h"
#include "snapshot/snapshot.h"

// Lists, stores and deletes the standing rules. The list handler turns rows of t_autoprog into
// JSON arrays, while the two change handlers read their parameters, ask admitChange, run one
// prepared statement and report through finishChange. Their outcome starts as refused and is
// replaced only after admission, so a refused request opens no database here. Whoever opens the
// database finishes the statement before closing it.
void readAutoprogRegistParams(const char* query, AutoprogRegistParams* params) {
    params->num = queryInt(query, "num=", -1);
    params->sid = queryInt(query, "sid=", ruleDefaultService);
    params->genre = queryInt(query, "genre=", ruleDefaultGenre);
    params->zone = queryInt(query, "zonetime=", ruleDefaultZone);
    params->mode = queryInt(query, "mode=", ruleDefaultMode);
    // Initialised even when no keyword is given, because freeAutoprogRegistParams releases it in
    // either case and the empty text is what gets stored.
    initText(&params->keyword, nullptr);
    const char* keyword = queryParam(query, "keyword=");
    if (keyword) decodeParamText(keyword, &params->keyword, true);
}

void freeAutoprogRegistParams(AutoprogRegistParams* params) {
    freeText(&params->keyword);
}

const char* ruleChannelLabel(const ChannelTable* table, const HostSettings* settings, uint32_t sid) {
    switch (sid) {
    case allBsServices:
        return "BS \xE3\x81\x99\xE3\x81\xB9\xE3\x81\xA6";  // "BS すべて"
    case allTerrestrialServices:
        return "\xE5\x9C\xB0\xE4\xB8\x8A" "D \xE3\x81\x99\xE3\x81\xB9\xE3\x81\xA6";  // "地上D すべて"
    case allCsServices:
        return "CS \xE3\x81\x99\xE3\x81\xB9\xE3\x81\xA6";  // "CS すべて"
    case allServices:
        return "\xE3\x81\x99\xE3\x81\xB9\xE3\x81\xA6";  // "すべて"
    default:
        return lookupChannelName(table, settings, sid, false);
    }
}

// A NULL number reads as what a register request without that parameter
// stores, so a rule Korvane left incomplete is shown (and saved back) as
// the search would take it.
static int64_t ruleNumber(sqlite3_stmt* rules, int column, int64_t absent) {
    return columnIsNull(rules, column) ? absent : columnInt32(rules, column);
}

void handleAutoprogList(RequestContext* context) {
    const Snapshot* snapshot = context->snapshot;
    TextBuffer body;
    initText(&body, nullptr);
    beginList(&body);
    sqlite3* database = openHostDatabase(snapshot->hostPaths.databasePath);
    // Read by position: id, sid, keyword, genre, zone, flag.
    sqlite3_stmt* rules = prepareStatement(database, "select * from t_autoprog order by keyword;");
    if (rules && columnCount(rules) == 6) {
        int rows = 0;
        while (nextRow(rules)) {
            uint32_t sid = static_cast<uint32_t>(ruleNumber(rules, 1, ruleDefaultService));
            beginRow(&body, &rows);
            appendChar(&body, '[');
            appendSigned(&body, columnInt32(rules, 0));
            appendChar(&body, ',');
            appendUnsigned(&body, sid);
            appendChar(&body, ',');
            appendJsonString(&body, ruleChannelLabel(&snapshot->channels, &snapshot->hostSettings, sid));
            appendChar(&body, ',');
            int32_t keywordLength;
            const char* keyword = columnTextLength(rules, 2, &keywordLength);
            appendJsonString(&body, keyword, keywordLength);
            appendChar(&body, ',');
            appendSigned(&body, ruleNumber(rules, 3, ruleDefaultGenre));
            appendChar(&body, ',');
            appendSigned(&body, ruleNumber(rules, 4, ruleDefaultZone));
            appendChar(&body, ',');
            appendSigned(&body, ruleNumber(rules, 5, ruleDefaultMode));
            appendChar(&body, ']');
        }
    }
    finishStatement(rules);
    closeHostDatabase(database);
    appendChar(&body, ']');
    answerBody(context, &body, emptyListAnswer);
    freeText(&body);
}

// Both statements name the five settings in the same order, so placeholders 1 to 5 are bound alike
// and only the update needs a sixth, the id. A change to the column order in one statement has to
// be made in the other as well.
ChangeOutcome applyAutoprogRegist(const char16_t* databasePath, const AutoprogRegistParams* params) {
    sqlite3* database = openHostDatabase(databasePath);
    if (!database) return changeFailed;
    sqlite3_stmt* statement =
        prepareStatement(database, params->num == 0
                                       ? "insert into t_autoprog (sid,keyword,genre,zone,flag) values (?,?,?,?,?);"
                                       : "update t_autoprog set sid=?,keyword=?,genre=?,zone=?,flag=? where id=?;");
    // The chain stops at the first bind that fails, so the statement is never run with a parameter
    // left unset.
    bool done = statement && bindInt64(statement, 1, params->sid) &&
                bindText(statement, 2, textOf(&params->keyword)) && bindInt64(statement, 3, params->genre) &&
                bindInt64(statement, 4, params->zone) && bindInt64(statement, 5, params->mode) &&
                (params->num == 0 || bindInt64(statement, 6, params->num)) && runToEnd(statement);
    finishStatement(statement);
    closeHostDatabase(database);
    return done ? changeDone : changeFailed;
}

ChangeOutcome applyAutoprogDelete(const char16_t* databasePath, int num) {
    sqlite3* database = openHostDatabase(databasePath);
    if (!database) return changeFailed;
    sqlite3_stmt* statement = prepareStatement(database, "delete from t_autoprog where id=?;");
    bool done = statement && bindInt64(statement, 1, num) && runToEnd(statement);
    finishStatement(statement);
    closeHostDatabase(database);
    return done ? changeDone : changeFailed;
}

void handleAutoprogRegist(RequestContext* context) {
    AutoprogRegistParams params;
    readAutoprogRegistParams(context->query, &params);
    ChangeOutcome outcome = changeRefused;
    // A keyword lost to a failed allocation would store an empty one.
    if (admitChange(context, params.num >= 0))
        outcome = textFailed(&params.keyword) ? changeFailed
                                              : applyAutoprogRegist(context->snapshot->hostPaths.databasePath, &params);
    freeAutoprogRegistParams(&params);
    finishChange(context, outcome, noticeRules);
}

void handleAutoprogDelete(RequestContext* context) {
    int num = queryInt(context->query, "num=", 0);
    ChangeOutcome outcome = changeRefused;
    if (admitChange(context, num != 0))
        outcome = applyAutoprogDelete(context->snapshot->hostPaths.databasePath, num);
    finishChange(context, outcome, noticeRules);
}
