// Implements event_search.h.
#include "api/event_search.h"

#include <cstring>

#include "api/answer.h"
#include "api/database.h"
#include "api/folding_like.h"
#include "api/local_time.h"
#include "api/param_text.h"
#include "foundation/allocation.h"
#include "foundation/query.h"
#include "platform/clock.h"
#include "korvane/service_key.h"
#include "snapshot/snapshot.h"

static void addWord(SearchWords* out, const char* text, int32_t length) {
    SearchWord* grown = static_cast<SearchWord*>(
        resizeBlock(out->words, sizeof(SearchWord) * (static_cast<size_t>(out->count) + 1)));
    if (!grown) {
        out->failed = true;
        return;
    }
    out->words = grown;
    SearchWord* word = &out->words[out->count++];
    word->exclude = length > 0 && text[0] == '-';
    initText(&word->text, "");
    if (word->exclude) {
        ++text;
        --length;
    }
    appendBytes(&word->text, text, length);
    if (textFailed(&word->text)) out->failed = true;
}

void splitSearchWords(const char* keyword, SearchWords* out) {
    out->words = nullptr;
    out->count = 0;
    out->failed = false;
    if (!keyword) return;
    const char* start = keyword;
    for (const char* space; (space = strchr(start, ' ')) != nullptr; start = space + 1) {
        addWord(out, start, static_cast<int32_t>(space - start));
    }
    if (*start) addWord(out, start, static_cast<int32_t>(strlen(start)));
}

void freeSearchWords(SearchWords* words) {
    for (int32_t i = 0; i < words->count; ++i) freeText(&words->words[i].text);
    releaseBlock(words->words);
    words->words = nullptr;
    words->count = 0;
    words->failed = false;
}

void buildSearchStatement(const SearchSettings* settings, const SearchWords* words, TextBuffer* out) {
    appendText(out,
               "select sid,eid,stime,length,title,(select count(sid) from t_program where t_event.sid=t_program.sid"
               " and t_event.eid=t_program.eid) from t_event where");
    switch (settings->serviceKey) {
    case allBsServices: appendText(out, " sid<?"); break;
    case allTerrestrialServices: appendText(out, " sid>? and sid<?"); break;
    case allCsServices: appendText(out, " sid>?"); break;
    case allServices: appendText(out, " sid!=?"); break;
    default: appendText(out, " sid=?"); break;
    }
    if (settings->genre >= 0) appendText(out, " and (gen1/16)=?");
    appendText(out, " and stime>?");
    for (int32_t i = 0; i < words->count; ++i) {
        bool titleOnly = settings->mode == 0;
        if (words->words[i].exclude) {
            appendText(out, titleOnly ? " and title not like ?"
                                      : " and title not like ? and texts not like ? and items not like ?");
        } else {
            appendText(out, titleOnly ? " and title like ?" : " and (title like ? or texts like ? or items like ?)");
        }
    }
    appendText(out, " order by stime;");
}

void bindSearchStatement(sqlite3_stmt* statement, const SearchSettings* settings, const SearchWords* words,
                         int64_t now) {
    int index = 1;
    switch (settings->serviceKey) {
    case allBsServices: bindInt64(statement, index++, firstTerrestrialServiceKey); break;
    case allTerrestrialServices:
        bindInt64(statement, index++, firstTerrestrialServiceKey - 1);
        bindInt64(statement, index++, lastTerrestrialServiceKey + 1);
        break;
    case allCsServices: bindInt64(statement, index++, csServiceKeyOffset); break;
    case allServices: bindInt64(statement, index++, allServices); break;
    default: bindInt64(statement, index++, settings->serviceKey); break;
    }
    if (settings->genre >= 0) bindInt64(statement, index++, settings->genre);
    bindInt64(statement, index++, now + 60);
    for (int32_t i = 0; i < words->count; ++i) {
        int times = settings->mode == 0 ? 1 : 3;
        for (int k = 0; k < times; ++k) bindText(statement, index++, textOf(&words->words[i].text));
    }
}

void handleEventSearch(RequestContext* context) {
    const Snapshot* snapshot = context->snapshot;
    const char* query = context->query;
    SearchSettings settings;
    settings.serviceKey = queryInt(query, "sid=", allTerrestrialServices);
    settings.genre = queryInt(query, "genre=", -1);
    settings.zoneCode = queryInt(query, "zonetime=", 0);
    settings.mode = queryInt(query, "mode=", 0);
    TextBuffer keyword;
    initText(&keyword, nullptr);
    decodeParamText(queryParam(query, "keyword="), &keyword, true);
    SearchWords words;
    splitSearchWords(textOf(&keyword), &words);
    // A keyword or word lost for want of memory would widen the search.
    bool failed = textFailed(&keyword) || words.failed;
    freeText(&keyword);

    TextBuffer body;
    initText(&body, nullptr);
    beginList(&body);
    sqlite3* database = failed ? nullptr : openHostDatabase(snapshot->hostPaths.databasePath);
    if (database && registerFoldingLike(database)) {
        TextBuffer sql;
        initText(&sql, nullptr);
        buildSearchStatement(&settings, &words, &sql);
        sqlite3_stmt* statement = textFailed(&sql) ? nullptr : prepareStatement(database, textOf(&sql));
        freeText(&sql);
        if (statement) bindSearchStatement(statement, &settings, &words, clockNow());
        int rows = 0;
        while (rows < searchRowLimit && nextRow(statement)) {
            uint32_t serviceKey = static_cast<uint32_t>(columnInt32(statement, 0));
            const char* name = lookupChannelName(&snapshot->channels, &snapshot->hostSettings, serviceKey, true);
            if (!name[0]) continue;  // not a chosen channel: no row, and it does not count
            int64_t start = columnInt32(statement, 2);
            if (settings.zoneCode > 0 && !matchZoneTime(settings.zoneCode, start)) continue;
            beginRow(&body, &rows);
            appendChar(&body, '[');
            appendUnsigned(&body, serviceKey);
            appendChar(&body, ',');
            appendUnsigned(&body, static_cast<uint16_t>(columnInt32(statement, 1)));
            appendChar(&body, ',');
            appendUnsigned(&body, static_cast<uint64_t>(start));
            appendChar(&body, ',');
            appendUnsigned(&body, static_cast<uint64_t>(static_cast<int64_t>(columnInt32(statement, 3))));
            appendChar(&body, ',');
            appendJsonString(&body, name);
            appendChar(&body, ',');
            int32_t titleLength;
            const char* title = columnTextLength(statement, 4, &titleLength);
            appendJsonString(&body, title, titleLength);
            appendChar(&body, ',');
            appendSigned(&body, columnInt32(statement, 5));
            appendChar(&body, ']');
        }
        finishStatement(statement);
    }
    closeHostDatabase(database);
    freeSearchWords(&words);
    appendChar(&body, ']');
    answerBody(context, &body, emptyListAnswer);
    freeText(&body);
}
