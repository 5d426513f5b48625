// Implements publish.h.
#include "shell/publish.h"

#include "http/digest.h"
#include "platform/crypto.h"
#include "settings/settings.h"
#include "shell/instance.h"
#include "snapshot/snapshot.h"

void publishSettings() {
    RemoteSettings settings = settingsCopy();
    HostPaths paths = hostPathsCopy();
    bool unusable = storedPasswordUnusable();
    Snapshot* fresh = buildSnapshot(&settings, &paths, instanceIndex);
    // Out of memory keeps the running snapshot and its secret together.
    if (fresh) {
        fresh->secretUnusable = unusable;
        // Requests still holding the old snapshot meet a secret that is not
        // theirs in the moment before the swap, and are refused, never
        // checked against a mixture of old and new.
        fresh->secretStamp = setDigestSecret(unusable ? nullptr : settings.password);
        publishSnapshot(fresh);
    }
    wipeSecret(settings.password, sizeof settings.password);
}
