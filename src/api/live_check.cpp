// Implements live_check.h.
#include "api/live_check.h"

#include "api/answer.h"
#include "korvane/host_window.h"
#include "platform/fs.h"
#include "snapshot/snapshot.h"

void handleLiveCheck(RequestContext* context) {
    answerConstant(context, hostIsPresent(context->snapshot->instanceIndex) ? "\xEF\xBB\xBF" "1" : "\xEF\xBB\xBF" "0");
}

// Opened as the readers open them, so a file that is there but cannot be
// read counts as missing too.
static bool hostFileReadable(const char16_t* path) {
    FileHandle file = fsOpenReadWide(path);
    if (file == invalidFile) return false;
    fsClose(file);
    return true;
}

void handleKorvaneFolder(RequestContext* context) {
    const HostPaths& paths = context->snapshot->hostPaths;
    bool present = hostFileReadable(paths.databasePath) && hostFileReadable(paths.channelFilePath);
    answerConstant(context, present ? "\xEF\xBB\xBF" "1" : "\xEF\xBB\xBF" "0");
}
