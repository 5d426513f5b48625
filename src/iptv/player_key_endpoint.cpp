// Implements player_key_endpoint.h.
#include "iptv/player_key_endpoint.h"

#include <atomic>
#include <mutex>

#include "api/answer.h"
#include "api/ticket.h"
#include "platform/crypto.h"
#include "settings/settings.h"
#include "snapshot/snapshot.h"

static std::atomic<void (*)()> settingsPublisher{nullptr};

// Two replacements at once would each write the file from a record the
// other is about to change.
static std::mutex renewLock;

void setSettingsPublisher(void (*publish)()) {
    settingsPublisher.store(publish);
}

static void answerKey(RequestContext* context, const char* key) {
    TextBuffer body;
    initText(&body, nullptr);
    beginAnswer(&body);
    appendJsonString(&body, key);
    answerBody(context, &body, "\xEF\xBB\xBF\"\"");
    wipeSecret(body.data, static_cast<size_t>(body.capacity));
    freeText(&body);
}

void handlePlayerKey(RequestContext* context) {
    answerKey(context, context->snapshot->settings.playerKey);
}

void handlePlayerKeyRenew(RequestContext* context) {
    // The ticket is used up first, whatever follows, as every change does.
    bool allowed = consumeTicket(context->query);
    void (*publish)() = settingsPublisher.load();
    if (!allowed || !publish) {
        answerConstant(context, "\xEF\xBB\xBF" "0");
        return;
    }
    std::lock_guard<std::mutex> guard(renewLock);
    RemoteSettings settings = settingsCopy();
    HostPaths paths = hostPathsCopy();
    // A stored password that does not open would be lost by the save.
    bool renewed = !storedPasswordUnusable() && drawPlayerKey(&settings) &&
                   saveSettings(&settings, context->snapshot->instanceIndex);
    if (renewed) {
        storeSettings(&settings, &paths);
        publish();
    }
    wipeSecret(&settings, sizeof settings);
    answerConstant(context, renewed ? "\xEF\xBB\xBF" "1" : "\xEF\xBB\xBF" "0");
}
