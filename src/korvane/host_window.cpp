// The host window (host_window.h): finding Korvane's window by class and
// title, and the three messages the API sends it.
#include "korvane/host_window.h"

#include <atomic>
#include <cstring>

#include "foundation/text_buffer.h"
#include "korvane/host_link.h"
#include "platform/codepage.h"

namespace {

std::atomic<uint32_t> hostCapacity(0);

// The window title is read into a 64-byte buffer (at most 63 bytes).
const int titleBufferSize = 64;

// Korvane's window of the instance, or noHostWindow when it is not found
// or its title is not Korvane's (another program may use the class).
HostWindow findHostWindow(int instanceIndex) {
    char className[16];
    hostWindowClassName(instanceIndex, className, sizeof className);
    HostWindow window = hostFindWindow(className);
    if (!isHostWindow(window)) return noHostWindow;
    char title[titleBufferSize];
    int length = hostReadTitle(window, title, sizeof title);
    if (length < 0 || !hostTitleMatches(title, length)) return noHostWindow;
    return window;
}

}  // namespace

bool hostTitleMatches(const char* title, int length) {
    // The prefix is compared as the system code page renders it: 14 bytes
    // in code page 932, 17 in UTF-8. Converted per call: it is a few bytes
    // and keeps this free of start-up order.
    TextBuffer prefix;
    initText(&prefix, nullptr);
    bool matches = false;
    if (codepageFromUtf8(hostTitlePrefixUtf8, &prefix) && prefix.length > 0 &&
        length >= prefix.length)
        matches = memcmp(title, textOf(&prefix), (size_t)prefix.length) == 0;
    freeText(&prefix);
    return matches;
}

bool hostIsPresent(int instanceIndex) {
    HostWindow window = findHostWindow(instanceIndex);
    if (!isHostWindow(window)) return false;
    if (hostSendMessage(window, hostMessagePresence, queryWParam, queryLParam) != queryWParam) {
        hostCapacity = 0;
        return false;
    }
    uint32_t capacity = hostSendMessage(window, hostMessageCapacity, queryWParam, queryLParam);
    hostCapacity = capacity > 8 ? 0 : capacity;
    return true;
}

uint32_t hostLastCapacity() {
    return hostCapacity.load();
}

void hostSeedCapacity(uint32_t capacity) {
    hostCapacity = capacity;
}

void notifyHost(int instanceIndex, uint32_t kind) {
    HostWindow window = findHostWindow(instanceIndex);
    if (!isHostWindow(window)) return;
    hostSendMessage(window, hostMessageNotify, queryWParam, kind);
}
