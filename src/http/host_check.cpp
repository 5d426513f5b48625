// Implements host_check.h.
#include "http/host_check.h"

#include <cstring>

namespace {

// The longest name a Host may carry (253 bytes, brackets of an IPv6
// literal, a trailing dot); a longer one is no name this server has.
const int hostTextLimit = 260;

char lowerCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    c = lowerCase(c);
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

bool allDigits(const char* text, int length) {
    for (int i = 0; i < length; ++i) {
        if (!isDigit(text[i])) return false;
    }
    return true;
}

// A name or address cut from a Host value or an ALLOWEDHOSTS entry: port
// and one trailing dot removed, lower case. `bracketed` for an IPv6 literal.
struct HostName {
    char text[hostTextLimit + 1];
    int length;
    bool bracketed;
};

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

// Cuts `value` (`length` bytes, spaces around it allowed) into `out`; false
// when it is no host[:port] at all.
bool normalizeHost(const char* value, int length, HostName* out) {
    while (length > 0 && isSpace(*value)) {
        ++value;
        --length;
    }
    while (length > 0 && isSpace(value[length - 1])) --length;
    if (length <= 0) return false;
    out->bracketed = false;
    int hostLength = length;
    if (length > 0 && value[0] == '[') {
        const char* close = static_cast<const char*>(memchr(value, ']', static_cast<size_t>(length)));
        if (!close) return false;
        hostLength = static_cast<int>(close - value) + 1;
        const char* rest = close + 1;
        int restLength = length - hostLength;
        if (restLength > 0 && (rest[0] != ':' || !allDigits(rest + 1, restLength - 1))) return false;
        out->bracketed = true;
    } else {
        const char* colon = static_cast<const char*>(memchr(value, ':', static_cast<size_t>(length)));
        if (colon) {
            hostLength = static_cast<int>(colon - value);
            if (!allDigits(colon + 1, length - hostLength - 1)) return false;
        }
    }
    if (!out->bracketed && hostLength > 1 && value[hostLength - 1] == '.') --hostLength;
    if (hostLength < 1 || hostLength > hostTextLimit) return false;
    for (int i = 0; i < hostLength; ++i) out->text[i] = lowerCase(value[i]);
    out->text[hostLength] = 0;
    out->length = hostLength;
    return true;
}

bool isIpv4(const char* text) {
    int parts = 0;
    const char* p = text;
    for (;;) {
        int digits = 0;
        int value = 0;
        while (isDigit(*p) && digits < 4) {
            value = value * 10 + (*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++parts;
        if (*p == 0) return parts == 4;
        if (*p != '.' || parts == 4) return false;
        ++p;
    }
}

// "[...]" holding hex digits, colons and dots only, with at least two
// colons: the forms of an IPv6 address. What it addresses does not matter,
// only that it is an address and not a name.
bool isIpv6Literal(const HostName* host) {
    if (host->length < 4 || host->text[host->length - 1] != ']') return false;
    int colons = 0;
    for (int i = 1; i < host->length - 1; ++i) {
        char c = host->text[i];
        if (c == ':') {
            ++colons;
        } else if (c != '.' && !isHexDigit(c)) {
            return false;
        }
    }
    return colons >= 2;
}

// Letters, digits, '-', '_' and dots between non-empty labels.
bool isName(const HostName* host) {
    const char* text = host->text;
    if (text[0] == '.' || text[host->length - 1] == '.') return false;
    for (int i = 0; i < host->length; ++i) {
        char c = text[i];
        bool nameByte = (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_' || c == '.';
        if (!nameByte || (c == '.' && text[i + 1] == '.')) return false;
    }
    return true;
}

bool endsWith(const HostName* host, const char* suffix) {
    int length = static_cast<int>(strlen(suffix));
    return host->length > length && strcmp(host->text + host->length - length, suffix) == 0;
}

bool isHomeName(const HostName* host) {
    if (!isName(host)) return false;
    if (!strchr(host->text, '.') || strcmp(host->text, "localhost") == 0) return true;
    static const char* const homeSuffixes[] = {".local", ".lan", ".home.arpa", ".internal"};
    for (const char* suffix : homeSuffixes) {
        if (endsWith(host, suffix)) return true;
    }
    return false;
}

bool listedHost(const HostName* host, const char* allowedHosts) {
    if (!allowedHosts) return false;
    const char* entry = allowedHosts;
    while (*entry) {
        const char* comma = strchr(entry, ',');
        int length = comma ? static_cast<int>(comma - entry) : static_cast<int>(strlen(entry));
        HostName listed;
        if (normalizeHost(entry, length, &listed) && listed.length == host->length &&
            strcmp(listed.text, host->text) == 0) {
            return true;
        }
        if (!comma) break;
        entry = comma + 1;
    }
    return false;
}

bool hostValueAllowed(const char* value, int length, const char* allowedHosts) {
    HostName host;
    if (!normalizeHost(value, length, &host)) return false;
    if (host.bracketed ? isIpv6Literal(&host) : isIpv4(host.text) || isHomeName(&host)) return true;
    return listedHost(&host, allowedHosts);
}

// A header line whose field name is "Host" in any case.
bool isHostLine(const char* line) {
    static const char name[] = "host:";
    for (int i = 0; name[i]; ++i) {
        if (lowerCase(line[i]) != name[i]) return false;
    }
    return true;
}

}  // namespace

bool hostAllowed(const char* headers, const char* allowedHosts) {
    int length;
    return refusedHost(headers, allowedHosts, &length) == nullptr;
}

const char* refusedHost(const char* headers, const char* allowedHosts, int* length) {
    *length = 0;
    if (!headers) return nullptr;
    // Every Host field counts: a client that sends two must not have the
    // second one judged on the strength of the first.
    for (const char* line = headers; *line;) {
        const char* end = strchr(line, '\n');
        int lineLength = end ? static_cast<int>(end - line) : static_cast<int>(strlen(line));
        if (lineLength > 0 && line[lineLength - 1] == '\r') --lineLength;
        if (lineLength == 0) break;  // the blank line that ends the head
        if (isHostLine(line) && !hostValueAllowed(line + 5, lineLength - 5, allowedHosts)) {
            *length = lineLength - 5;
            return line + 5;
        }
        if (!end) break;
        line = end + 1;
    }
    return nullptr;
}

void appendHostRefusal(TextBuffer* out, bool headWhole, const char* host, int length) {
    if (!headWhole) {
        appendText(out,
                   "Refused: the request's head did not arrive whole (at most 2047 bytes are read), so its Host "
                   "could not be checked. While no login is set, such a request is refused like one from a "
                   "foreign host name. Use a shorter address.\n");
        return;
    }
    while (length > 0 && isSpace(*host)) {
        ++host;
        --length;
    }
    while (length > 0 && isSpace(host[length - 1])) --length;
    // The name is echoed for the administrator to copy; bytes a terminal or
    // a page would act on are not.
    char shown[hostTextLimit + 4];
    int count = 0;
    for (int i = 0; i < length && count < hostTextLimit; ++i) {
        char c = host[i];
        shown[count++] = c > ' ' && c < 0x7f ? c : '?';
    }
    if (count < length) {
        memcpy(shown + count, "...", 3);
        count += 3;
    }
    shown[count] = 0;
    appendText(out, "Refused: the host name \"");
    appendText(out, shown);
    appendText(out,
               "\" is not one this server knows. While no login is set, only addresses, names without a dot "
               "and names under .local, .lan, .home.arpa or .internal are served, so that a page elsewhere "
               "cannot reach in under a name of its own. To allow this name, add it to ALLOWEDHOSTS in the "
               "settings (names separated by commas, e.g. ALLOWEDHOSTS=");
    appendText(out, count > 0 ? shown : "tv.example.net");
    appendText(out, ") and reload them, or set a login (USERNAME and PASSWORD).\n");
}
