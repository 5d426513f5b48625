// Implements publish.h.
#include "shell/publish.h"

#include "http/digest.h"
#include "settings/settings.h"
#include "shell/instance.h"
#include "snapshot/snapshot.h"

void publishSettings() {
    RemoteSettings settings = settingsCopy();
    HostPaths paths = hostPathsCopy();
    Snapshot* fresh = buildSnapshot(&settings, &paths, instanceIndex);
    setDigestSecret(settings.password);
    volatile char* secret = settings.password;
    for (size_t i = 0; i < sizeof settings.password; ++i) secret[i] = 0;
    // Out of memory keeps the running snapshot rather than publishing none.
    if (fresh) publishSnapshot(fresh);
}
