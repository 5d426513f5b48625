// Implements lifecycle.h.
#include "shell/lifecycle.h"

#include "http/digest.h"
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
    // The defaults stand before any port opens; a load replaces them whole.
    resetSettings(instanceIndex);
}

SettingsLoad loadAndPublishSettings(SettingsReport* report) {
    SettingsLoad result = loadSettingsReport(instanceIndex, report);
    renewNonce();
    if (result == settingsLoaded) publishSettings();
    return result;
}

SuspendOutcome suspendShell() {
    if (!relayRunning()) {
        stopRelay(0);
        return suspendNoSender;
    }
    stopRelay(suspendStopWaitMs);
    return relayRunning() ? suspendSenderRunning : suspendSenderStopped;
}

void stopShell() {
    stopWorkers(workerStopWaitMs);
    stopRelay(exitStopWaitMs);
    joinRelaySender();
    clearSnapshot();
}
