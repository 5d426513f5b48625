// `korvane-sim run` on Linux: plays Korvane over the host link. Creates R
// (0700), listens on R/<class>.window, answers one 12-byte request per
// connection, offers the tuner pipe under R/pipe after 0x9234, and writes
// packets into the ring file under R/shm while a pipe connection is held.
// Everything it created is removed on SIGTERM or SIGINT.
//
// Lines on standard output (flushed at once, so tests can wait for them):
//   ready <window socket path>
//   notice <kind>                       a change notice
//   tuner-open <pipe>                   0x9234 accepted, pipe offered
//   tuner-busy <pipe>                   0x9234 while a pipe is held: not offered
//   pipe-connected <pipe> / pipe-closed <pipe>
//   tune <space> <channel> <result>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "foundation/format.h"
#include "korvane/host_link.h"
#include "korvane/host_message.h"
#include "platform/clock.h"
#include "sim.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    char byte = 1;
    ssize_t ignored = write(signalPipe[1], &byte, 1);
    (void)ignored;
}

void say(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    printf(format, a, b, c);
    fflush(stdout);
}

// Everything the host holds, for the loop and for the clean-up.
struct SimHost {
    const SimOptions* options;
    SimChannels channels;
    char runtimeDir[512];
    bool createdRuntimeDir;
    bool createdPipeDir;
    bool createdShmDir;
    char windowPath[600];
    int windowListener;
    char pipePath[600];
    int pipeListener;        // -1 while no pipe is offered
    int pipeConnection;      // -1 while no client holds the tuner
    uint32_t pipeNumber;     // of the offered or held pipe
    uint32_t nextPipeNumber;
    char ringPath[600];
    uint8_t* ring;           // read-write view of the ring file, or null
    std::atomic<bool> writing;
    std::atomic<uint32_t> area;
    std::atomic<bool> stop;
    const SimTsFile* tsFile;  // null: numbered packets
};

bool makeFolder(const char* path, bool* created) {
    *created = false;
    if (mkdir(path, 0700) == 0) {
        *created = true;
        return true;
    }
    struct stat info;
    return errno == EEXIST && lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

int listenAt(const char* path) {
    sockaddr_un address;
    if (strlen(path) >= sizeof address.sun_path) return -1;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, strlen(path) + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, (sockaddr*)&address, sizeof address) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when something answers at `path` (another host is running).
bool someoneListens(const char* path) {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    formatText(address.sun_path, sizeof address.sun_path, "%s", path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool answered = connect(fd, (sockaddr*)&address, sizeof address) == 0;
    close(fd);
    return answered;
}

// Creates the ring file once: four areas of 16384 slots, write indexes 0.
bool createRing(SimHost* host) {
    if (host->ring != nullptr) return true;
    char name[32];
    hostRingName(host->options->instanceIndex, name, sizeof name);
    formatText(host->ringPath, sizeof host->ringPath, "%s/shm/%s", host->runtimeDir, name);
    unlink(host->ringPath);
    int fd = open(host->ringPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    void* view = MAP_FAILED;
    if (ftruncate(fd, ringMappedSize) == 0)
        view = mmap(nullptr, ringMappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) {
        unlink(host->ringPath);
        host->ringPath[0] = '\0';
        return false;
    }
    host->ring = (uint8_t*)view;
    for (uint32_t area = 0; area < ringAreaCount; area++)
        putLe32(host->ring + area * ringAreaSize + 4, ringSlotCount);
    return true;
}

void closePipeListener(SimHost* host) {
    if (host->pipeListener < 0) return;
    close(host->pipeListener);
    unlink(host->pipePath);
    host->pipeListener = -1;
}

// 0x9234 accepted: offer pipe `number` unless a client holds the tuner.
uint32_t openTuner(SimHost* host, uint32_t number) {
    if (host->pipeConnection >= 0) {
        say("tuner-busy %u\n", number);
        return number;
    }
    if (!createRing(host)) return 0;
    closePipeListener(host);
    char name[64];
    hostPipeBaseName(host->options->instanceIndex, number, name, sizeof name);
    formatText(host->pipePath, sizeof host->pipePath, "%s/pipe/%s", host->runtimeDir, name);
    unlink(host->pipePath);
    host->pipeListener = listenAt(host->pipePath);
    if (host->pipeListener < 0) return 0;
    host->pipeNumber = number;
    say("tuner-open %u\n", number);
    return number;
}

// Answers one window connection. A probe that closes without a request is
// normal; a request that does not arrive within a second is dropped.
void serveWindowClient(SimHost* host, int client) {
    uint64_t deadline = clockMonotonicMs() + 1000;
    HostRequest request;
    if (!hostReadRequest(client, &request, deadline)) return;
    if (request.message == hostMessageGetTitle) {
        uint32_t length = hostTitleReplyLength((uint32_t)strlen(host->options->title), request.wParam);
        hostWriteTitle(client, host->options->title, length, deadline);
        return;
    }
    SimAnswer answer = simAnswerMessage(host->options, &host->channels, &host->nextPipeNumber,
                                        request.message, request.wParam, request.lParam);
    switch (answer.action) {
    case simActionNotice:
        say("notice %u\n", request.lParam);
        break;
    case simActionOpenTuner:
        answer.result = openTuner(host, answer.result);
        break;
    case simActionTune:
        host->area = request.wParam;
        break;
    case simActionNone:
        break;
    }
    if (request.message == hostMessageTune)
        say("tune %u %u %u\n", request.wParam, request.lParam, answer.result);
    hostWriteResult(client, answer.result, deadline);
}

// Writes packets into the current area at the configured rate while a
// client holds the pipe (sim_stream.cpp).
void writePackets(SimHost* host) {
    SimStream stream;
    simStartStream(&stream, host->options, host->tsFile);
    while (!host->stop) {
        if (!host->writing || host->ring == nullptr || stream.perSecond <= 0.0 ||
            (host->tsFile == nullptr && host->options->bitrateMbps <= 0.0)) {
            simPauseStream(&stream);
            struct timespec pause = {0, 5 * 1000000};
            nanosleep(&pause, nullptr);
            continue;
        }
        simWriteDue(&stream, host->ring, host->area, clockMonotonicUs(), &host->writing);
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

void cleanUp(SimHost* host) {
    closePipeListener(host);
    if (host->pipeConnection >= 0) close(host->pipeConnection);
    if (host->windowListener >= 0) {
        close(host->windowListener);
        unlink(host->windowPath);
    }
    if (host->ring != nullptr) {
        munmap(host->ring, ringMappedSize);
        unlink(host->ringPath);
    }
    char path[600];
    if (host->createdPipeDir) {
        formatText(path, sizeof path, "%s/pipe", host->runtimeDir);
        rmdir(path);
    }
    if (host->createdShmDir) {
        formatText(path, sizeof path, "%s/shm", host->runtimeDir);
        rmdir(path);
    }
    if (host->createdRuntimeDir) rmdir(host->runtimeDir);  // only when empty
}

}  // namespace

int simRun(const SimOptions* options, const SimTsFile* tsFile) {
    static SimHost host;
    host.options = options;
    host.tsFile = tsFile;
    host.windowListener = host.pipeListener = host.pipeConnection = -1;
    host.ring = nullptr;
    host.nextPipeNumber = 1;
    host.writing = false;
    host.area = 0;
    host.stop = false;
    simLoadChannels(options, &host.channels);

    if (hostRuntimeDirFrom(getenv("XDG_RUNTIME_DIR"), (unsigned)getuid(), host.runtimeDir,
                           sizeof host.runtimeDir) == 0) {
        fprintf(stderr, "korvane-sim: runtime folder name too long\n");
        return 1;
    }
    char path[600];
    bool ok = makeFolder(host.runtimeDir, &host.createdRuntimeDir);
    formatText(path, sizeof path, "%s/pipe", host.runtimeDir);
    ok = ok && makeFolder(path, &host.createdPipeDir);
    formatText(path, sizeof path, "%s/shm", host.runtimeDir);
    ok = ok && makeFolder(path, &host.createdShmDir);
    if (!ok) {
        fprintf(stderr, "korvane-sim: cannot create %s\n", host.runtimeDir);
        cleanUp(&host);
        return 1;
    }
    char className[16];
    hostWindowClassName(options->instanceIndex, className, sizeof className);
    formatText(host.windowPath, sizeof host.windowPath, "%s/%s.window", host.runtimeDir, className);
    if (someoneListens(host.windowPath)) {
        fprintf(stderr, "korvane-sim: another Korvane answers at %s\n", host.windowPath);
        host.windowPath[0] = '\0';
        cleanUp(&host);
        return 1;
    }
    unlink(host.windowPath);  // left by a host that died
    host.windowListener = listenAt(host.windowPath);
    if (host.windowListener < 0 || pipe2(signalPipe, O_CLOEXEC) != 0) {
        fprintf(stderr, "korvane-sim: cannot listen at %s\n", host.windowPath);
        cleanUp(&host);
        return 1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::thread writer(writePackets, &host);
    printf("ready %s\n", host.windowPath);
    fflush(stdout);

    for (;;) {
        pollfd waiters[4];
        int count = 0;
        waiters[count++] = {signalPipe[0], POLLIN, 0};
        waiters[count++] = {host.windowListener, POLLIN, 0};
        int pipeListenerAt = -1, pipeConnectionAt = -1;
        if (host.pipeListener >= 0) {
            pipeListenerAt = count;
            waiters[count++] = {host.pipeListener, POLLIN, 0};
        }
        if (host.pipeConnection >= 0) {
            pipeConnectionAt = count;
            waiters[count++] = {host.pipeConnection, POLLIN, 0};
        }
        if (poll(waiters, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (waiters[0].revents != 0) break;
        // Pipe events first: a client connects to the pipe before it sends
        // its next window message, and the output lines keep that order.
        if (pipeConnectionAt >= 0 && waiters[pipeConnectionAt].revents != 0 &&
            host.pipeConnection >= 0) {
            char scratch[64];
            ssize_t got = recv(host.pipeConnection, scratch, sizeof scratch, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                host.writing = false;
                close(host.pipeConnection);
                host.pipeConnection = -1;
                say("pipe-closed %u\n", host.pipeNumber);
            }
        }
        if (pipeListenerAt >= 0 && (waiters[pipeListenerAt].revents & POLLIN) &&
            host.pipeListener >= 0) {
            // One client per offered pipe: the pipe is withdrawn once taken.
            int client = accept4(host.pipeListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                closePipeListener(&host);
                host.pipeConnection = client;
                host.writing = true;
                say("pipe-connected %u\n", host.pipeNumber);
            }
        }
        if (waiters[1].revents & POLLIN) {
            int client = accept4(host.windowListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                serveWindowClient(&host, client);
                close(client);
            }
        }
    }
    host.stop = true;
    host.writing = false;
    writer.join();
    cleanUp(&host);
    return 0;
}
