// Implements xmltv.h.
#include "iptv/xmltv.h"

#include "foundation/format.h"
#include "platform/clock.h"

void formatXmltvChannelId(uint32_t serviceKey, char* out, size_t size) {
    formatText(out, size, "%u.zentrolink", serviceKey);
}

// The length of the UTF-8 character at `text` that the guide may carry, 0
// when the bytes there are not one: a control character (C0 but tab and
// line ends, DEL, C1, which XML discourages and XMLTV's validator takes for
// text decoded in the wrong code page), a broken or overlong sequence, a
// surrogate, U+FFFE or U+FFFF, or U+FFFD (the mark of text already lost,
// which the validator reports too). `left` bytes remain.
static int allowedCharacterLength(const unsigned char* text, int32_t left) {
    unsigned char lead = text[0];
    if (lead < 0x80) return (lead >= 0x20 && lead != 0x7F) || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
    int count;
    uint32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 2, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3, code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4, code = lead & 0x07u;
    } else {
        return 0;
    }
    if (left < count) return 0;
    for (int i = 1; i < count; ++i) {
        if ((text[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (text[i] & 0x3Fu);
    }
    if (count == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF) || code >= 0xFFFD)) {
        return 0;
    }
    if (count == 2 && code < 0xA0) return 0;
    if (count == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
    return count;
}

int32_t appendXmlText(TextBuffer* out, const char* text, int32_t length, int32_t limit) {
    if (!text) return 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    int32_t size = 0;
    if (length < 0) {
        while (bytes[size] != 0) ++size;
    } else {
        size = length;
    }
    int32_t written = 0;
    int32_t i = 0;
    while (i < size) {
        int count = allowedCharacterLength(bytes + i, size - i);
        if (count == 0) {
            ++i;  // one byte at a time, so what follows a broken sequence survives
            continue;
        }
        const char* escaped = nullptr;
        switch (bytes[i]) {
        case '&': escaped = "&amp;"; break;
        case '<': escaped = "&lt;"; break;
        case '>': escaped = "&gt;"; break;
        case '"': escaped = "&quot;"; break;
        case '\'': escaped = "&apos;"; break;
        default: break;
        }
        int32_t piece = escaped ? 5 : count;
        if (written + piece > limit) break;
        if (escaped) {
            appendText(out, escaped);
            piece = 0;
            while (escaped[piece] != 0) ++piece;
        } else {
            appendBytes(out, bytes + i, count);
        }
        written += piece;
        i += count;
    }
    return written;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
static int64_t daysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yearOfEra = year - era * 400;
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void appendXmltvTime(TextBuffer* out, int64_t time) {
    CalendarTime local;
    if (!clockToLocal(time, &local)) {
        appendText(out, "19700101000000 +0000");
        return;
    }
    // The offset at this very moment, so an event after a change of
    // daylight saving time carries its own.
    int64_t asUtc = daysFromCivil(local.year, local.month, local.day) * 86400 + local.hour * 3600 +
                    local.minute * 60 + local.second;
    int64_t offsetMinutes = (asUtc - time) / 60;
    char sign = offsetMinutes < 0 ? '-' : '+';
    if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
    if (offsetMinutes > 99 * 60 + 59) offsetMinutes = 0;
    char text[40];
    formatText(text, sizeof text, "%04d%02d%02d%02d%02d%02d %c%02d%02d", local.year, local.month, local.day,
               local.hour, local.minute, local.second, sign, static_cast<int>(offsetMinutes / 60),
               static_cast<int>(offsetMinutes % 60));
    appendText(out, text);
}

// The broadcast genre table's first level. Anime is sorted with children's
// programmes, which is where media servers that know only English put it.
static const char* const japaneseGenres[16] = {
    "ニュース・報道", "スポーツ", "情報・ワイドショー", "ドラマ", "音楽", "バラエティ", "映画", "アニメ・特撮",
    "ドキュメンタリー・教養", "劇場・公演", "趣味・教育", "福祉", nullptr, nullptr, nullptr, "その他",
};
static const char* const englishGenres[16] = {
    "News", "Sports", "Talk", "Drama", "Music", "Entertainment", "Movie", "Children",
    "Documentary", "Arts", "Educational", "Social", nullptr, nullptr, nullptr, "Other",
};

const char* xmltvGenreJapanese(int genre) {
    return genre >= 0 && genre < 16 ? japaneseGenres[genre] : nullptr;
}

const char* xmltvGenreEnglish(int genre) {
    return genre >= 0 && genre < 16 ? englishGenres[genre] : nullptr;
}

void appendXmltvHead(TextBuffer* out) {
    appendText(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
               "<tv generator-info-name=\"Zentrolink\" source-info-name=\"Korvane\">\n");
}

void appendXmltvTail(TextBuffer* out) {
    appendText(out, "</tv>\n");
}

void appendXmltvChannel(TextBuffer* out, const char* channelId, const char* name, int32_t nameLength) {
    appendText(out, "  <channel id=\"");
    appendXmlText(out, channelId, -1);
    appendText(out, "\">\n    <display-name lang=\"ja\">");
    if (appendXmlText(out, name, nameLength) == 0) appendXmlText(out, channelId, -1);
    appendText(out, "</display-name>\n  </channel>\n");
}

// Whether the bytes written since `mark` are only blanks (XML's white space).
static bool blankSince(const TextBuffer* out, int32_t mark) {
    if (textFailed(out)) return false;
    for (int32_t i = mark; i < out->length; ++i) {
        char c = out->data[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

static void cutBackTo(TextBuffer* out, int32_t mark) {
    if (textFailed(out) || !out->data) return;
    out->length = mark;
    out->data[mark] = 0;
}

void appendXmltvProgramme(TextBuffer* out, const XmltvProgramme* programme) {
    appendText(out, "  <programme start=\"");
    appendXmltvTime(out, programme->start);
    if (programme->length > 0) {
        appendText(out, "\" stop=\"");
        appendXmltvTime(out, programme->start + programme->length);
    }
    appendText(out, "\" channel=\"");
    appendXmlText(out, programme->channelId, -1);
    appendText(out, "\">\n    <title lang=\"ja\">");
    int32_t mark = out->length;
    appendXmlText(out, programme->title, programme->titleLength);
    if (blankSince(out, mark)) {
        // The validator refuses an empty title, and a media centre shows
        // nothing to choose by.
        cutBackTo(out, mark);
        appendText(out, "（番組名なし）");
    }
    appendText(out, "</title>\n");
    int32_t descStart = out->length;
    appendText(out, "    <desc lang=\"ja\">");
    mark = out->length;
    appendXmlText(out, programme->outline, programme->outlineLength);
    bool outlineBlank = blankSince(out, mark);
    if (outlineBlank) cutBackTo(out, mark);
    int32_t detailMark = out->length;
    if (!outlineBlank) appendChar(out, '\n');
    int32_t detailText = out->length;
    appendXmlText(out, programme->detail, programme->detailLength);
    if (blankSince(out, detailText)) cutBackTo(out, detailMark);
    if (blankSince(out, mark)) {
        cutBackTo(out, descStart);  // never an empty desc
    } else {
        appendText(out, "</desc>\n");
    }
    const char* japanese = xmltvGenreJapanese(programme->genre);
    const char* english = xmltvGenreEnglish(programme->genre);
    if (japanese && english) {
        appendText(out, "    <category lang=\"ja\">");
        appendText(out, japanese);
        appendText(out, "</category>\n    <category lang=\"en\">");
        appendText(out, english);
        appendText(out, "</category>\n");
    }
    appendText(out, "  </programme>\n");
}
