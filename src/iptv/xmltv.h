// The XMLTV guide as media centres read it, written piece by piece so that
// a guide of any size is sent while it is built: the head, one <channel>
// per channel, one <programme> per event, the tail.
//
// Every text from Korvane's files reaches the output escaped for XML, with
// the bytes XML forbids or discourages (control characters, broken UTF-8,
// U+FFFE and U+FFFF) left out, so the file always parses and validates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/text_buffer.h"

// One event of the guide. Texts need not be zero-terminated.
struct XmltvProgramme {
    const char* channelId;  // from formatXmltvChannelId
    int64_t start;          // seconds since 1970 UTC
    int64_t length;         // seconds; 0 or less writes no stop time
    const char* title;
    int32_t titleLength;
    const char* outline;    // the guide's short description, or null
    int32_t outlineLength;
    const char* detail;     // the guide's long description, or null
    int32_t detailLength;
    int genre;              // genre number 0..15, or -1 for none
};

// Longest text of one element, in bytes: a longer one is cut at a
// character boundary, so one hostile row cannot make a piece of the answer
// grow without bound.
const int32_t xmltvTextLimit = 32768;

// The channel id of a service key in the dotted form XMLTV's validator
// requires ("1024.zentrolink"); the same in the guide and the playlist,
// and the same after every restart. Cut to `size`.
void formatXmltvChannelId(uint32_t serviceKey, char* out, size_t size);

// `text` escaped for XML text and attribute values (& < > " '), forbidden
// bytes left out, cut at `limit` bytes on a character boundary. A negative
// `length` takes the text to its zero byte. Returns the bytes written.
int32_t appendXmlText(TextBuffer* out, const char* text, int32_t length, int32_t limit = xmltvTextLimit);

// "YYYYMMDDhhmmss +hhmm": `time` in the computer's local time and its
// offset from UTC at that moment. "19700101000000 +0000" when the time has
// no local form.
void appendXmltvTime(TextBuffer* out, int64_t time);

// The genre's names: Japanese as the front end shows them, and the English
// word media servers sort by (News, Sports, Movie, Children...). Null for a
// genre number without a meaning (12..14, outside 0..15).
const char* xmltvGenreJapanese(int genre);
const char* xmltvGenreEnglish(int genre);

// The XML declaration, the doctype and <tv ...>.
void appendXmltvHead(TextBuffer* out);

// <channel id=...><display-name lang="ja">name</display-name></channel>
void appendXmltvChannel(TextBuffer* out, const char* channelId, const char* name, int32_t nameLength);

// <programme ...> with title (a stand-in when the guide's is empty), desc
// when the guide has any text for it, and the genre's two categories.
void appendXmltvProgramme(TextBuffer* out, const XmltvProgramme* programme);

// </tv>
void appendXmltvTail(TextBuffer* out);
