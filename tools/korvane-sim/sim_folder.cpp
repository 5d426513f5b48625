// `korvane-sim init`: writes a Korvane folder (database, channel file,
// Korvane's settings file) with eight broadcast days of programme guide.
// The contents depend only on the seed; the times follow the current day.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/format.h"
#include "foundation/text_buffer.h"
#include "korvane/host_link.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "sim.h"

namespace {

// ---- Deterministic choices ----

struct Random {
    // The whole generator is this one number. writeDatabase seeds it once and passes it by pointer
    // everywhere, so adding or removing a single draw changes every choice made after it for the
    // same seed.
    uint64_t state;
};

// splitmix64: small, fast, the same on every platform.
uint64_t nextRandom(Random* random) {
    // The state only ever moves by this constant, and the mixing below works on the copy in z.
    // Because the step comes before the mixing, a seed of 0 is as usable as any other.
    uint64_t z = (random->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The remainder is taken unsigned, so the result is in 0..count-1 even when the draw has its top
// bit set. count must be positive, since 0 would divide by zero.
int pick(Random* random, int count) {
    return (int)(nextRandom(random) % (uint64_t)count);
}

// pick gives 0..99, so a percent of 45 is true for the 45 values 0..44. One draw is used up
// whatever the outcome.
bool chance(Random* random, int percent) {
    return pick(random, 100) < percent;
}

// N is deduced from the array, so a table can grow without touching its callers. A longer table
// does change what an existing seed selects.
template <int N>
const char* pickOf(Random* random, const char* const (&items)[N]) {
    return items[pick(random, N)];
}

// ---- Channels ----

enum GroupKind { kindTerrestrial, kindSatellite };

// What a service mostly broadcasts.
enum ServiceStyle { styleGeneral, styleEducation, styleSports, styleMovie, styleMusic,
                    styleAnime, styleDocumentary, styleNews };

struct Service {
    uint16_t serviceId;
    const char* name;
    // Nonzero services still get a full guide and a line in the channel file, but writeDatabase
    // does not choose them for a reservation.
    uint32_t hidden;
    ServiceStyle style;
};

// tunerChannel alone does not identify a group: the plan has two groups on channel 1, told apart
// by transportStreamId. simLoadChannels compares the same pair.
struct Group {
    int tunerChannel;
    uint16_t transportStreamId;
    int remoteKey;
    // A group with 0 keeps its guide events and its channel-file lines, but simLoadChannels leaves
    // it out of the counts and it gets no reservation.
    int enabled;
    GroupKind kind;
    Service services[3];
    // Must equal the number of services listed in the initialiser, at most 3. The entries after
    // them are zero-filled with a null name, and the loops rely on this count to stay clear of
    // them.
    int serviceCount;
};

// Terrestrial groups carry several services (tunerChannel is the physical
// channel, transport stream ids 0x7FEx); BS groups use tuner channels 0..11
// and service ids below 1024; CS groups tuner channels above 11 and
// transport stream ids below 0x7800, so their keys carry the 65536 offset.
const Group channelPlan[] = {
    {27, 0x7FE0, 1, 1, kindTerrestrial,
     {{0x0400, "ミナト総合", 0, styleGeneral}, {0x0401, "ミナト総合２", 0, styleNews}}, 2},
    {26, 0x7FE1, 2, 1, kindTerrestrial,
     {{0x0408, "ミナト教育", 0, styleEducation}, {0x0409, "ミナト教育２", 0, styleEducation},
      {0x040A, "ミナト教育３", 0, styleAnime}}, 3},
    {25, 0x7FE2, 4, 1, kindTerrestrial,
     {{0x0410, "東都テレビ", 0, styleGeneral}, {0x0411, "東都テレビ２", 0, styleSports}}, 2},
    {24, 0x7FE3, 5, 1, kindTerrestrial,
     {{0x0418, "さくら放送", 0, styleGeneral}, {0x0419, "さくら放送２", 0, styleGeneral},
      {0x041A, "さくら放送臨時", 1, styleSports}}, 3},
    {22, 0x7FE4, 6, 1, kindTerrestrial, {{0x0420, "あおばＴＶ", 0, styleGeneral}}, 1},
    {23, 0x7FE5, 7, 1, kindTerrestrial, {{0x0428, "テレビみやこ", 0, styleGeneral}}, 1},
    {21, 0x7FE6, 8, 1, kindTerrestrial,
     {{0x0430, "ひかりチャンネル", 0, styleGeneral}, {0x0431, "ひかりチャンネル２", 0, styleMusic}}, 2},
    {20, 0x7FE7, 9, 0, kindTerrestrial, {{0x0438, "ベイエリア放送", 0, styleGeneral}}, 1},
    {1, 0x4010, 1, 1, kindSatellite,
     {{101, "ＢＳミナト１", 0, styleGeneral}, {102, "ＢＳミナト２", 0, styleDocumentary}}, 2},
    {1, 0x4011, 3, 1, kindSatellite, {{103, "ＢＳミナトプレミアム", 0, styleMusic}}, 1},
    {3, 0x4030, 4, 1, kindSatellite,
     {{141, "ＢＳ東都", 0, styleGeneral}, {142, "ＢＳ東都スポーツ", 0, styleSports}}, 2},
    {3, 0x4031, 5, 1, kindSatellite, {{151, "ＢＳさくら", 0, styleGeneral}}, 1},
    {5, 0x4450, 6, 1, kindSatellite, {{161, "ＢＳあおば", 0, styleDocumentary}}, 1},
    {7, 0x4470, 9, 1, kindSatellite, {{191, "ＢＳシネマ", 0, styleMovie}}, 1},
    {12, 0x6020, 1, 1, kindSatellite,
     {{55, "ＣＳスポーツ１", 0, styleSports}, {56, "ＣＳスポーツ２", 0, styleSports}}, 2},
    {13, 0x7040, 2, 1, kindSatellite,
     {{227, "ミュージックＺ", 0, styleMusic}, {228, "アニメＺ", 0, styleAnime}}, 2},
    {15, 0x7060, 3, 1, kindSatellite,
     {{240, "ドキュメンタリーＣＨ", 0, styleDocumentary}, {333, "ニュース２４", 0, styleNews}}, 2},
};
const int channelPlanSize = sizeof channelPlan / sizeof channelPlan[0];

// ---- Programme texts ----

const char* const places[] = {"横浜", "函館", "金沢", "尾道", "松本", "長崎", "別府",
                              "小樽", "倉敷", "高山", "鎌倉", "那覇"};
const char* const foods[] = {"寿司", "ラーメン", "天ぷら", "そば", "焼き鳥", "おでん",
                             "カレー", "和菓子", "海鮮丼", "餃子"};
const char* const people[] = {"山田太郎", "佐藤花子", "鈴木一郎", "高橋美咲", "田中健",
                              "伊藤さくら", "渡辺翔", "中村あおい", "小林誠", "加藤ゆり",
                              "吉田大輔", "山本真央"};
const char* const teams[] = {"港ブルーウェーブ", "東都ファイターズ", "さくらスターズ",
                             "北辰ベアーズ", "湾岸マリナーズ", "古都ライオンズ"};
const char* const works[] = {"港町の灯", "雪の証言", "白い航跡", "春を待つ人", "風の記憶",
                             "遠い夏の日", "夜明けの約束", "ＢＬＵＥ　ＨＯＵＲ"};

// Genre numbers (high four bits of gen1).
enum Genre { genreNews = 0, genreSports = 1, genreInfo = 2, genreDrama = 3, genreMusic = 4,
             genreVariety = 5, genreMovie = 6, genreAnime = 7, genreDocumentary = 8,
             genreHobby = 10, genreOther = 15 };

// Title patterns per genre: {P} place, {F} food, {A} {B} teams, {W} work,
// {N} episode number (full-width).
const char* const newsTitles[] = {"ニュース７", "ＺＬニュース", "首都圏ニュース",
                                  "ニュース・気象情報", "ワールドニュース２４",
                                  "ニュースウィークエンド", "天気予報"};
const char* const sportsTitles[] = {"プロ野球「{A}×{B}」", "サッカー　ＺＬカップ準決勝",
                                    "スポーツダイジェスト", "大相撲ハイライト",
                                    "世界卓球選手権　決勝", "高校ラグビー「{P}大会」"};
const char* const infoTitles[] = {"朝のまるごと情報局", "街角グルメ探訪「{P}の{F}」",
                                  "ひるまえワイド", "暮らしの知恵袋", "テレビショッピング"};
const char* const dramaTitles[] = {"連続ドラマ「{W}」第{N}話", "土曜サスペンス「{P}殺人事件」",
                                   "時代劇「{W}」", "刑事・霧島葵　第{N}話"};
const char* const musicTitles[] = {"うたの広場", "ミュージック・ライブ２４", "クラシック音楽館",
                                   "ＪＡＺＺ　ＮＩＧＨＴ", "演歌の花道「{P}から」"};
const char* const varietyTitles[] = {"クイズ！ニッポンの謎", "ぶらり{P}めぐり", "笑いの殿堂",
                                     "大食い選手権「{F}」", "どうぶつ大集合！"};
const char* const movieTitles[] = {"名画座「{W}」", "シネマ・セレクション「ＮＩＧＨＴ　ＲＵＮ」",
                                   "金曜映画劇場「{W}」", "吹替映画「ＳＴＡＲ　ＲＯＡＤ」"};
const char* const animeTitles[] = {"アニメ「ほしぞらカフェ」第{N}話", "光速戦士アストライザー　第{N}話",
                                   "アニメ「ねこねこ探偵団」", "ＺＬアニメ劇場"};
const char* const documentaryTitles[] = {"地球の鼓動「{P}の四季」", "歴史の扉「{P}城の謎」",
                                         "ドキュメント　海をわたる人々", "科学のチカラ　第{N}回"};
const char* const hobbyTitles[] = {"はじめての家庭菜園", "ゼロから英会話　第{N}回",
                                   "きょうの一品「{F}」", "囲碁・将棋の時間", "ＤＩＹ入門"};

const char* const newsOutlines[] = {"国内外の最新ニュースと気象情報をお伝えします。",
                                    "きょう一日の出来事を詳しく解説します。",
                                    "各地の話題と週末の天気をお伝えします。"};
const char* const sportsOutlines[] = {"注目の一戦を実況生中継でお届けします。",
                                      "今週の名場面を一挙に振り返ります。"};
const char* const infoOutlines[] = {"{P}で話題の{F}の名店を訪ねます。",
                                    "暮らしに役立つ最新情報をたっぷりお届けします。"};
const char* const dramaOutlines[] = {"{P}を舞台に、家族の秘密が明らかになる。",
                                     "刑事たちは{P}で起きた事件の真相に迫るが…。",
                                     "かつての約束を胸に、二人は再び出会う。"};
const char* const musicOutlines[] = {"豪華アーティストが名曲を歌い継ぎます。",
                                     "{P}の音楽ホールからの公開収録です。"};
const char* const varietyOutlines[] = {"{P}の街をのんびり歩いて名物を探します。",
                                       "芸人たちが体を張った企画に挑戦！"};
const char* const movieOutlines[] = {"数々の映画賞に輝いた感動作をノーカットで放送。",
                                     "港町に生きる人々を描いたヒューマンドラマ。"};
const char* const animeOutlines[] = {"ほしぞらカフェに今日も不思議なお客がやってくる。",
                                     "ついに最後の敵が姿を現す！"};
const char* const documentaryOutlines[] = {"{P}の自然と人々の営みを一年にわたり記録した。",
                                           "最新の研究から歴史の謎を読み解く。"};
const char* const hobbyOutlines[] = {"初心者にもわかりやすく基本から紹介します。",
                                     "旬の食材を使った{F}の作り方を紹介。"};

// Full-width digits for a number ("１２").
std::string fullWidthNumber(int number) {
    // A 32-bit int needs at most 11 characters and the terminator. The number must not be
    // negative, because the loop below turns every character into a digit.
    char digits[16];
    formatText(digits, sizeof digits, "%d", number);
    std::string out;
    for (const char* p = digits; *p; p++) {
        // U+FF10 + digit: EF BC 90..99.
        out += '\xEF';
        out += '\xBC';
        // The last UTF-8 byte runs parallel to the ASCII digits: '7' gives 0x97, and EF BC 97 is
        // the full-width seven.
        out += (char)(0x90 + (*p - '0'));
    }
    return out;
}

// Each search starts again at the beginning of the text, so value must not contain key and key
// must not be empty, or the loop would never end.
void replaceAll(std::string* text, const char* key, const std::string& value) {
    size_t at;
    while ((at = text->find(key)) != std::string::npos) text->replace(at, strlen(key), value);
}

// The five draws happen whether or not the pattern holds the placeholders, so rewording a pattern
// leaves later choices alone. A placeholder that occurs twice gets the same value both times
// within one call.
std::string fillPattern(Random* random, const char* pattern, int episode) {
    std::string text = pattern;
    int first = pick(random, 6);
    // Adding 1..5 modulo 6 can never come back to first, so a team does not play itself. With
    // first 4 and a draw of 3 this is (4 + 1 + 3) % 6 = 2. The sixes are the size of teams and
    // must follow it.
    int second = (first + 1 + pick(random, 5)) % 6;
    replaceAll(&text, "{P}", pickOf(random, places));
    replaceAll(&text, "{F}", pickOf(random, foods));
    replaceAll(&text, "{A}", teams[first]);
    replaceAll(&text, "{B}", teams[second]);
    replaceAll(&text, "{W}", pickOf(random, works));
    replaceAll(&text, "{N}", fullWidthNumber(episode));
    return text;
}

// The genre of a slot: the service's speciality, or for a general service
// the kind of programme that fills that hour.
Genre slotGenre(Random* random, ServiceStyle style, int hour) {
    // Every speciality returns from the switch; only styleGeneral goes on to the hours below. Some
    // branches draw and others do not, so the hour of a slot also influences the choices that
    // follow it.
    switch (style) {
    case styleSports: return chance(random, 85) ? genreSports : genreNews;
    case styleMovie: return chance(random, 90) ? genreMovie : genreInfo;
    case styleMusic: return chance(random, 85) ? genreMusic : genreVariety;
    case styleAnime: return chance(random, 85) ? genreAnime : genreHobby;
    case styleDocumentary: return chance(random, 80) ? genreDocumentary : genreNews;
    case styleNews: return chance(random, 85) ? genreNews : genreInfo;
    case styleEducation: return chance(random, 60) ? genreHobby : genreDocumentary;
    case styleGeneral: break;
    }
    if (hour >= 5 && hour < 9) return chance(random, 60) ? genreNews : genreInfo;
    if (hour >= 9 && hour < 12) return genreInfo;
    if (hour == 12 || hour == 18 || hour == 19) return genreNews;
    if (hour >= 13 && hour < 17) return chance(random, 50) ? genreDrama : genreInfo;
    if (hour == 17) return chance(random, 60) ? genreAnime : genreVariety;
    if (hour >= 20 && hour < 23) {
        // Rolls 0..3 give drama, 4..6 variety, 7 and 8 a movie and 9 music: shares of 40, 30, 20
        // and 10 percent.
        int roll = pick(random, 10);
        return roll < 4 ? genreDrama : roll < 7 ? genreVariety : roll < 9 ? genreMovie : genreMusic;
    }
    if (hour >= 1 && hour < 5) return chance(random, 50) ? genreAnime : genreInfo;
    // Only hours 23 and 0 are left here; the tests above cover 1 to 22.
    return chance(random, 50) ? genreNews : genreVariety;
}

// The three texts of one event as writeDatabase stores them: title in column title, outline in
// texts and detail in items.
struct EventText {
    std::string title;
    std::string outline;
    std::string detail;
};

// Picks the title and outline patterns first and fills them afterwards, each with its own draws,
// so the place in a title can differ from the one in its outline. The order of the draws is part
// of what a seed means.
void makeEventText(Random* random, Genre genre, int episode, EventText* out) {
    const char* title;
    const char* outline;
    switch (genre) {
    case genreNews: title = pickOf(random, newsTitles); outline = pickOf(random, newsOutlines); break;
    case genreSports: title = pickOf(random, sportsTitles); outline = pickOf(random, sportsOutlines); break;
    case genreInfo: title = pickOf(random, infoTitles); outline = pickOf(random, infoOutlines); break;
    case genreDrama: title = pickOf(random, dramaTitles); outline = pickOf(random, dramaOutlines); break;
    case genreMusic: title = pickOf(random, musicTitles); outline = pickOf(random, musicOutlines); break;
    case genreVariety: title = pickOf(random, varietyTitles); outline = pickOf(random, varietyOutlines); break;
    case genreMovie: title = pickOf(random, movieTitles); outline = pickOf(random, movieOutlines); break;
    case genreAnime: title = pickOf(random, animeTitles); outline = pickOf(random, animeOutlines); break;
    case genreDocumentary: title = pickOf(random, documentaryTitles); outline = pickOf(random, documentaryOutlines); break;
    // Hobby programmes, and any genre without a case of its own, use the hobby tables.
    default: title = pickOf(random, hobbyTitles); outline = pickOf(random, hobbyOutlines); break;
    }
    out->title = fillPattern(random, title, episode);
    // The bracketed marks guides carry: captions, digital, rerun, new, and
    // the rarer ones.
    if (genre == genreDrama && episode == 1) out->title += "[新]";
    if (chance(random, 45)) out->title += "[字]";
    if (chance(random, 30)) out->title += "[デ]";
    // The genre is tested first, so news makes no draw here. Swapping the two operands would keep
    // the odds but shift the rest of the sequence.
    if (genre != genreNews && chance(random, 12)) out->title += "[再]";
    if (genre == genreMovie && chance(random, 40)) out->title += "[二]";
    if (chance(random, 5)) out->title += "[解]";
    out->outline = fillPattern(random, outline, episode);
    out->detail = "【出演】\n";
    out->detail += pickOf(random, people);
    out->detail += "、";
    out->detail += pickOf(random, people);
    out->detail += "\n【内容】\n";
    // The outline is copied after its placeholders were filled, so both columns name the same
    // place. The sentence added next is filled separately and may name another.
    out->detail += out->outline;
    out->detail += fillPattern(random, "今回は{P}を訪れ、地元の人々と交流する。", episode);
    // Every movie gets this block, and about one in ten of the other events, so text that needs
    // escaping turns up across the guide.
    if (genre == genreMovie || chance(random, 10)) {
        // Plain double quotes and a backslash: answers must escape them.
        out->detail += "\n【原題】\n\"";
        out->detail += chance(random, 50) ? "Harbor Lights" : "Night Run";
        out->detail += "\" (C)ZL Pictures\\Tokyo";
    }
    if (genre == genreMusic) out->detail += "\n【曲目】\n「港の灯り」「春を待つ」";
}

// ---- Broadcast days ----

// 05:00 local time of the broadcast day that holds `now`.
int64_t broadcastDayStart(time_t now) {
    // Going back five hours moves the time after midnight into the date its broadcast day began.
    // At 03:00 on the 10th this is 22:00 on the 9th, and setting the hour to 5 gives 05:00 on the
    // 9th.
    time_t earlier = now - 18000;
    struct tm local;
    struct tm* converted = localtime(&earlier);
    if (converted == nullptr) return (int64_t)earlier;
    // localtime returns a pointer to storage the library reuses, so the fields are copied before
    // they are changed.
    local = *converted;
    local.tm_hour = 5;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Lets mktime work out whether daylight saving time applies at 05:00, which may differ from
    // the moment the other fields came from.
    local.tm_isdst = -1;
    return (int64_t)mktime(&local);
}

// A day is 288 five-minute units; a guide of more events a day than that
// counts in 1440 one-minute units instead.
int unitSeconds(int eventsPerDay) {
    return eventsPerDay > 288 ? 60 : 300;
}

// Splits a day's units into `count` programme lengths of varied size.
void splitDay(Random* random, int count, int* units) {
    const int dayUnits = 86400 / unitSeconds(count);
    int weights[1440];
    int total = 0;
    for (int i = 0; i < count; i++) {
        // Mostly half hours and hours; now and then a long or a short one.
        static const int shapes[] = {1, 2, 2, 3, 4, 4, 4, 6, 8, 12};
        // A weight is a share of the day and not a length; only its ratio to the total matters.
        // The 10 is the number of shapes.
        weights[i] = shapes[pick(random, 10)];
        total += weights[i];
    }
    // One unit per event is set aside first, so no programme ends up with length zero; only the
    // rest is shared out by weight.
    int spare = dayUnits - count;
    int used = 0;
    for (int i = 0; i < count; i++) {
        // With 4 events of weights 4, 2, 12 and 2, spare is 284 and total 20, which gives 57, 29,
        // 171 and 29: 286 of the 288 units, since the division rounds down.
        units[i] = 1 + spare * weights[i] / total;
        used += units[i];
    }
    // Hands out the units lost to rounding, one each from the front. Fewer than count are missing,
    // so no event gets more than one; the example above becomes 58, 30, 171 and 29.
    for (int i = 0; used < dayUnits; i = (i + 1) % count, used++) units[i]++;
}

// ---- Writing ----

bool exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    // SQLite can fail without leaving a message, for which the fixed text stands in. Freeing a
    // null message is harmless.
    fprintf(stderr, "korvane-sim: %s\n", error ? error : "database error");
    sqlite3_free(error);
    return false;
}

// The insert in writeDatabase names no columns, so its eight values depend on the column order of
// t_event here.
const char* const schema =
    "create table t_event (sid integer, eid integer, stime integer, length integer,"
    " title text, texts text, items text, gen1 integer);"
    "create index t_event_key on t_event (sid, eid);"
    "create index t_event_stime on t_event (stime);"
    "create table t_program (id integer primary key, sid integer, eid integer,"
    " stime integer, length integer, title text, repeat integer, flg1 integer,"
    " flg2 integer, flg3 integer);"
    "create table t_autoprog (id integer primary key, sid integer, keyword text,"
    " genre integer, zone integer, flag integer);";

// All rows go into one transaction, which saves a disk sync per row. If a step fails, commit is
// not reached and closing the database discards the rows, leaving a file with at most the empty
// tables.
bool writeDatabase(const SimOptions* options, const char* path) {
    // The tables are created without "if not exists", so an earlier database has to go first. A
    // missing file is the normal case on a first run, hence the ignored result.
    remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        fprintf(stderr, "korvane-sim: cannot create %s\n", path);
        // SQLite usually hands back a handle even when opening fails, and it has to be closed as
        // well.
        sqlite3_close(db);
        return false;
    }
    bool ok = exec(db, schema) && exec(db, "begin;");
    sqlite3_stmt* insert = nullptr;
    if (ok)
        ok = sqlite3_prepare_v2(db, "insert into t_event values (?,?,?,?,?,?,?,?);", -1, &insert,
                                nullptr) == SQLITE_OK;
    Random random = {options->seed};
    int64_t dayStart = broadcastDayStart(time(nullptr));
    // Room for the largest split, one event a minute, so eventsPerDay must not exceed 1440.
    int units[1440];
    // Two upcoming events per service kind become reservations below.
    int64_t firstTomorrow[2] = {0, 0};
    uint32_t firstTomorrowSid[2] = {0, 0};
    int firstTomorrowEid[2] = {0, 0};
    std::string firstTomorrowTitle[2];
    int64_t firstTomorrowLength[2] = {0, 0};
    for (int g = 0; ok && g < channelPlanSize; g++) {
        const Group& group = channelPlan[g];
        // The kind has to be tested too, because the terrestrial groups use tuner channels 20..27,
        // which are also above 11.
        bool cs = group.kind == kindSatellite && group.tunerChannel > 11;
        for (int s = 0; ok && s < group.serviceCount; s++) {
            const Service& service = group.services[s];
            // CS service 55 becomes 65591, while BS service 101 stays 101. This is the sid in both
            // t_event and t_program; the channel file carries the id without the offset.
            uint32_t key = service.serviceId + (cs ? 65536u : 0u);
            int eid = 1 + pick(&random, 30000);
            // One counter serves all series of a service and runs on through the eight days. It
            // advances only after a drama or an anime, so their numbers rise as the guide goes on.
            int episode = 1 + pick(&random, 20);
            for (int day = 0; ok && day < 8; day++) {
                splitDay(&random, options->eventsPerDay, units);
                // Days are spaced by 86400 seconds, and splitDay fills each one exactly, so the
                // last event of a day ends where the next day starts. After a clock change the
                // days no longer begin at 05:00 local time.
                int64_t start = dayStart + (int64_t)day * 86400;
                for (int e = 0; ok && e < options->eventsPerDay; e++) {
                    int64_t length = (int64_t)units[e] * unitSeconds(options->eventsPerDay);
                    time_t startTime = (time_t)start;
                    struct tm* local = localtime(&startTime);
                    // If the time cannot be converted, noon is assumed, which gives a general
                    // service news.
                    int hour = local ? local->tm_hour : 12;
                    Genre genre = slotGenre(&random, service.style, hour);
                    EventText text;
                    makeEventText(&random, genre, episode, &text);
                    if (genre == genreDrama || genre == genreAnime) episode++;
                    // The genre fills the high four bits and a draw of 0..3 the low ones: drama
                    // with a draw of 2 is 3 * 16 + 2 = 50.
                    int gen1 = (int)genre << 4 | pick(&random, 4);
                    sqlite3_bind_int64(insert, 1, key);
                    sqlite3_bind_int(insert, 2, eid);
                    sqlite3_bind_int64(insert, 3, start);
                    sqlite3_bind_int64(insert, 4, length);
                    // The binding outlives text, which is destroyed at the end of this pass, so
                    // SQLite is told to keep its own copy.
                    sqlite3_bind_text(insert, 5, text.title.c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_text(insert, 6, text.outline.c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_text(insert, 7, text.detail.c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_int(insert, 8, gen1);
                    ok = sqlite3_step(insert) == SQLITE_DONE;
                    // A statement must be reset before it can be bound again. The old values stay
                    // bound, but each pass replaces all eight.
                    sqlite3_reset(insert);
                    int kindIndex = group.kind == kindTerrestrial ? 0 : 1;
                    // Takes the first event of tomorrow's broadcast day that starts between 20:00
                    // and midnight, on the first enabled, visible service in plan order that has
                    // one. With few events a day there may be none.
                    if (day == 1 && hour >= 20 && firstTomorrow[kindIndex] == 0 && group.enabled &&
                        service.hidden == 0) {
                        firstTomorrow[kindIndex] = start;
                        firstTomorrowSid[kindIndex] = key;
                        firstTomorrowEid[kindIndex] = eid;
                        firstTomorrowTitle[kindIndex] = text.title;
                        firstTomorrowLength[kindIndex] = length;
                    }
                    start += length;
                    // Counts up and wraps from 65535 to 1, so 0 is never used. Ids start at 30000
                    // or below and a service has at most 8 * 1440 = 11520 events, so they stay
                    // unique within it.
                    eid = eid % 65535 + 1;
                }
            }
        }
    }
    // Runs after a failure too; finalizing a null statement does nothing. Statements left open
    // would make sqlite3_close refuse to close.
    sqlite3_finalize(insert);
    // A few reservations and rules, as a Korvane in use holds them.
    sqlite3_stmt* program = nullptr;
    if (ok)
        ok = sqlite3_prepare_v2(db,
                                "insert into t_program (sid,eid,stime,length,title,repeat,flg1,"
                                "flg2,flg3) values (?,?,?,?,?,0,0,1,0);",
                                -1, &program, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < 2; i++) {
        // Happens when no event qualified, for example with one event a day, which starts at
        // 05:00. The guide is then written without that reservation.
        if (firstTomorrow[i] == 0) continue;
        sqlite3_bind_int64(program, 1, firstTomorrowSid[i]);
        sqlite3_bind_int(program, 2, firstTomorrowEid[i]);
        sqlite3_bind_int64(program, 3, firstTomorrow[i]);
        sqlite3_bind_int64(program, 4, firstTomorrowLength[i]);
        sqlite3_bind_text(program, 5, firstTomorrowTitle[i].c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(program) == SQLITE_DONE;
        sqlite3_reset(program);
    }
    sqlite3_finalize(program);
    // Commit is the last link of the chain, so it runs only if every insert before it succeeded.
    if (ok)
        ok = exec(db,
                  "insert into t_autoprog (sid,keyword,genre,zone,flag) values"
                  " (65535,'ニュース',0,5,0), (131071,'ほしぞらカフェ',7,0,0);") &&
             exec(db, "commit;");
    if (sqlite3_close(db) != SQLITE_OK) ok = false;
    if (!ok) fprintf(stderr, "korvane-sim: cannot write %s\n", path);
    return ok;
}

// Writes `text` (UTF-8 lines ending in "\n") with CR LF line ends in the
// system code page, as a Windows program writes its files.
bool writeCodepageFile(const char* path, const std::string& text) {
    TextBuffer converted;
    initText(&converted, nullptr);
    std::string crlf;
    // Going byte by byte is fine in UTF-8, where a newline byte never occurs inside a longer
    // character.
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    if (!codepageFromUtf8(crlf.c_str(), &converted)) {
        freeText(&converted);
        fprintf(stderr, "korvane-sim: text not valid in the code page for %s\n", path);
        return false;
    }
    // Binary mode keeps the C library on Windows from adding a second CR to each line end.
    FILE* file = fopen(path, "wb");
    bool ok = file != nullptr &&
              fwrite(textOf(&converted), 1, (size_t)converted.length, file) == (size_t)converted.length;
    // Buffered bytes may reach the disk only on closing, so a full disk can first show up here.
    // The file is closed even when the write fell short.
    if (file != nullptr && fclose(file) != 0) ok = false;
    freeText(&converted);
    if (!ok) fprintf(stderr, "korvane-sim: cannot write %s\n", path);
    return ok;
}

std::string channelFileText() {
    std::string text = "# Korvane channel list: tuner channel, TSID, remote key, enabled, hidden,"
                       " service id, name, BS/CS, terrestrial, BS/CS 2, terrestrial 2\n";
    // One line per service, so a group repeats its channel and TSID; simLoadChannels counts it
    // once. Its order here sets its channel index in a tuning space. This plan yields 7
    // terrestrial, 6 BS and 3 CS groups, 16 in all.
    for (int g = 0; g < channelPlanSize; g++) {
        const Group& group = channelPlan[g];
        bool terrestrial = group.kind == kindTerrestrial;
        for (int s = 0; s < group.serviceCount; s++) {
            const Service& service = group.services[s];
            char line[512];
            // The TSID and service id are hexadecimal without a prefix, so the first line is
            // 27,7FE0,1,1,0,400, then the name and 0,1,0,0. Names must not contain a comma, since
            // readGroupLine finds its fields by counting them.
            formatText(line, sizeof line, "%d,%X,%d,%d,%u,%X,%s,%d,%d,%d,%d\n",
                       group.tunerChannel, group.transportStreamId, group.remoteKey,
                       group.enabled, service.hidden, service.serviceId, service.name,
                       terrestrial ? 0 : 1, terrestrial ? 1 : 0, 0, 0);
            text += line;
        }
    }
    return text;
}

const char* const hostSettingsText =
    "; Korvane settings\n"
    "TUNERCOUNT=2\n"
    "EPGGETMODE=1\n"
    "SETHIGHPRIORITY=0\n"
    "EPGDISPMODE=1\n"
    "FINDCHOICEONLY=1\n"
    "RECFOLDER=録画\n";

}  // namespace

bool simInitFolder(const SimOptions* options) {
    // An existing folder is kept, and only the three files written below are replaced in it.
    if (fsKindOf(options->folder) != fileKindFolder && !fsCreateFolder(options->folder)) {
        fprintf(stderr, "korvane-sim: cannot create the folder %s\n", options->folder);
        return false;
    }
    char path[1024];
    // The files are written one after the other, and the first failure ends the run. Those already
    // written stay, so a false result can leave a folder with new and old files side by side.
    if (!hostFilePath(options->folder, options->instanceIndex, hostDatabaseFile, path, sizeof path) ||
        !writeDatabase(options, path)) {
        return false;
    }
    if (!hostFilePath(options->folder, options->instanceIndex, hostChannelFile, path, sizeof path) ||
        !writeCodepageFile(path, channelFileText())) {
        return false;
    }
    return hostFilePath(options->folder, options->instanceIndex, hostSettingsFile, path, sizeof path) &&
           writeCodepageFile(path, hostSettingsText);
}
