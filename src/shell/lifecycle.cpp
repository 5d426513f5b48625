// Implements lifecycle.h.
#include "shell/lifecycle.h"

#include "http/digest.h"
#include "iptv/player_key_endpoint.h"
#include "iptv/stream_tuner.h"
#include "platform/crypto.h"
#include "relay/relay_session.h"
#include "settings/settings.h"
#include "shell/instance.h"
#include "shell/publish.h"
#include "shell/routes.h"
#include "shell/worker_pool.h"
#include "snapshot/snapshot.h"

namespace {

const int workerStopWaitMs = 500;
const int suspendStopWaitMs = 5000;
const int exitStopWaitMs = 1000;

}  // namespace

void startShell() {
    clearWorkerPool();
    setRouteTable(applicationRoutes());
    setSettingsPublisher(publishSettings);
    // The defaults stand before any port opens; a load replaces them whole.
    resetSettings(instanceIndex);
}

// A login without a player key (a file from before keys, or written by
// hand) gets one now, so that a player which cannot log in has a way in.
// Not while the stored password does not open: saving would lose it.
static void keepPlayerKey() {
    RemoteSettings settings = settingsCopy();
    if (settings.userName[0] && !settings.playerKey[0] && !storedPasswordUnusable() &&
        saveSettings(&settings, instanceIndex)) {
        HostPaths paths = hostPathsCopy();
        storeSettings(&settings, &paths);
    }
    wipeSecret(&settings, sizeof settings);
}

bool loadAndPublishSettings() {
    bool loaded = loadSettings(instanceIndex);
    if (loaded) keepPlayerKey();
    renewNonce();
    if (loaded) publishSettings();
    return loaded;
}

SuspendOutcome suspendShell() {
    // The players' streams give their tuner back too; a player reconnects.
    stopStreams(suspendStopWaitMs, false);
    if (!relayRunning()) {
        stopRelay(0);
        return suspendNoSender;
    }
    stopRelay(suspendStopWaitMs);
    return relayRunning() ? suspendSenderRunning : suspendSenderStopped;
}

void stopShell() {
    // Viewers run on workers: they end first, so the workers can.
    stopStreams(exitStopWaitMs, true);
    stopWorkers(workerStopWaitMs);
    stopRelay(exitStopWaitMs);
    joinRelaySender();
    clearSnapshot();
}
