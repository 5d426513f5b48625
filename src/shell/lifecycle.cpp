// Implements lifecycle.h.
#include "shell/lifecycle.h"

#include <cstdio>

#include "http/digest.h"
#include "iptv/player_key_endpoint.h"
#include "iptv/stream_tuner.h"
#include "platform/crypto.h"
#include "platform/diagnostic_output.h"
#include "platform/thread.h"
#include "relay/relay_session.h"
#include "settings/settings.h"
#include "shell/acceptor_refusals.h"
#include "shell/instance.h"
#include "shell/publish.h"
#include "shell/routes.h"
#include "shell/worker_pool.h"
#include "snapshot/snapshot.h"

namespace {

const int workerStopWaitMs = 500;
const int suspendStopWaitMs = 5000;
const int exitStopWaitMs = 1000;
// What a drained queue of diagnostic lines takes to leave at the end.
const int diagnosticStopWaitMs = 500;

ThreadHandle diagnosticWriter = 0;

}  // namespace

void startShell() {
    // Unbuffered: the writer passes whole batches, and nothing is left in
    // the library's buffer for the exit to flush into an output nobody
    // reads (which would hold the exit for ever).
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (!diagnosticWriter) diagnosticWriter = threadStart(runDiagnosticWriter, nullptr);
    clearWorkerPool();
    setRouteTable(applicationRoutes());
    setSettingsPublisher(publishSettings);
    // The defaults stand before any port opens; a load replaces them whole.
    resetSettings(instanceIndex);
}

// A login without a player key (a file from before keys, or written by
// hand) gets one now, so that a player which cannot log in has a way in.
// The key is added at the file's end; the rest of it stays as it is. Not
// while the stored password does not open: nobody may come in then, and
// the publishing below would forget that.
static void keepPlayerKey() {
    RemoteSettings settings = settingsCopy();
    if (settings.userName[0] && !settings.playerKey[0] && !storedPasswordUnusable() && drawPlayerKey(&settings) &&
        appendPlayerKey(&settings, instanceIndex)) {
        HostPaths paths = hostPathsCopy();
        storeSettings(&settings, &paths);
    }
    wipeSecret(&settings, sizeof settings);
}

SettingsLoad loadAndPublishSettings(SettingsReport* report) {
    SettingsLoad result = loadSettingsReport(instanceIndex, report);
    if (result == settingsLoaded) keepPlayerKey();
    renewNonce();
    if (result == settingsLoaded) publishSettings();
    return result;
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
    stopRefusals(workerStopWaitMs);
    stopRelay(exitStopWaitMs);
    joinRelaySender();
    clearSnapshot();
    stopDiagnosticWriter(diagnosticStopWaitMs);
    // Joined when it has ended; one held by its output is left to the exit.
    threadWait(diagnosticWriter, 0);
    threadRelease(diagnosticWriter);
    diagnosticWriter = 0;
}
