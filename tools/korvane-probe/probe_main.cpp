// korvane-probe: drives Zentrolink's Korvane boundary from the command line
// for black-box tests, and prints what it saw. Exit code 0 on success.
//   korvane-probe present [-N] [--initial-capacity C]
//       hostIsPresent; prints "present <0|1> capacity <n>"
//   korvane-probe notify KIND [-N]
//       notifyHost(KIND); prints "notified"
//   korvane-probe title [-N]
//       prints "title <length> <text>" or "title none"
//   korvane-probe send MESSAGE WPARAM LPARAM [-N]
//       prints "result <n>" (numbers decimal or 0x hex)
//   korvane-probe relay [-N] [--packets K] [--space S] [--channel C]
//       opens a tuner as a relay does (0x9234, pipe with 16 attempts, ring),
//       tunes S/C when --space is given, reads K packets of the area in ring
//       order and checks them; prints
//       "relay pipe <p> packets <k> wraps <w> errors <e> signal <s>"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvane/host_window.h"
#include "korvane/host_link.h"
#include "platform/clock.h"
#include "shell/instance.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: korvane-probe present|title [-N] [--initial-capacity C]\n"
            "       korvane-probe notify KIND [-N]\n"
            "       korvane-probe send MESSAGE WPARAM LPARAM [-N]\n"
            "       korvane-probe relay [-N] [--packets K] [--space S] [--channel C]\n");
}

uint32_t number(const char* text) {
    return (uint32_t)strtoul(text, nullptr, 0);
}

HostHandle findWindow() {
    char className[16];
    hostWindowClassName(instanceIndex, className, sizeof className);
    return hostFindWindow(className);
}

// Checks one packet against the simulator's format and the one before it.
int checkPacket(const uint8_t* packet, uint32_t area, bool first, uint32_t* lastSequence) {
    int errors = 0;
    uint32_t pid = (uint32_t)(packet[1] & 0x1F) << 8 | packet[2];
    uint32_t sequence = (uint32_t)packet[4] << 24 | (uint32_t)packet[5] << 16 |
                        (uint32_t)packet[6] << 8 | packet[7];
    if (packet[0] != 0x47) errors++;
    if (pid != 0x0100 + area || packet[8] != area) errors++;
    if ((packet[3] & 0x0F) != (sequence & 0x0F)) errors++;
    for (uint32_t i = 9; i < ringPacketSize; i++)
        if (packet[i] != (uint8_t)(sequence + i)) {
            errors++;
            break;
        }
    if (!first && sequence != *lastSequence + 1) {
        fprintf(stderr, "order: %u after %u\n", sequence, *lastSequence);
        errors++;
    }
    *lastSequence = sequence;
    return errors;
}

int relay(uint32_t packets, bool tune, uint32_t space, uint32_t channel) {
    HostHandle window = findWindow();
    char title[128];
    if (window == invalidHostHandle || hostReadTitle(window, title, sizeof title) <= 0 ||
        !hostTitleMatches(title, (int)strlen(title))) {
        printf("relay no-window\n");
        return 1;
    }
    uint32_t pipeNumber = hostSendMessage(window, hostMessageOpenTuner, guardWParam, guardLParam);
    clockSleepMs(500);
    char pipeName[40];
    hostPipeBaseName(instanceIndex, pipeNumber, pipeName, sizeof pipeName);
    HostHandle pipe = invalidHostHandle;
    for (int attempt = 0; attempt < 16 && pipe == invalidHostHandle; attempt++) {
        pipe = hostOpenPipe(pipeName);
        if (pipe == invalidHostHandle) clockSleepMs(250);
    }
    if (pipe == invalidHostHandle) {
        printf("relay no-pipe %u\n", pipeNumber);
        return 1;
    }
    char ringName[20];
    hostRingName(instanceIndex, ringName, sizeof ringName);
    HostHandle mapping = hostOpenRing(ringName);
    const uint8_t* ring = hostMapRing(mapping, ringMappedSize);
    if (ring == nullptr || ringSlotCountOf(ringArea(ring, 0)) != ringSlotCount) {
        printf("relay no-ring\n");
        hostUnmapRing(ring, ringMappedSize);
        hostCloseRing(mapping);
        hostClosePipe(pipe);
        return 1;
    }
    uint32_t area = 0;
    if (tune) {
        uint32_t accepted = hostSendMessage(window, hostMessageTune, space, channel);
        if (accepted == 0 || space >= ringAreaCount) {
            printf("relay tune-refused %u %u\n", space, channel);
            hostUnmapRing(ring, ringMappedSize);
            hostCloseRing(mapping);
            hostClosePipe(pipe);
            return 1;
        }
        area = space;
    }
    const uint8_t* base = ringArea(ring, area);
    uint32_t readIndex = ringWriteIndex(base);
    uint32_t got = 0, wraps = 0, lastSequence = 0;
    int errors = 0;
    uint64_t lastProgress = clockMonotonicMs();
    while (got < packets) {
        uint32_t writeIndex = ringWriteIndex(base);
        if (writeIndex == readIndex) {
            if (clockMonotonicMs() - lastProgress > 5000) {
                fprintf(stderr, "no packets for 5 s\n");
                errors++;
                break;
            }
            clockSleepMs(1);
            continue;
        }
        while (readIndex != writeIndex && got < packets) {
            errors += checkPacket(ringSlot(base, readIndex), area, got == 0, &lastSequence);
            got++;
            readIndex = (readIndex + 1) % ringSlotCount;
            if (readIndex == 0) wraps++;
        }
        lastProgress = clockMonotonicMs();
    }
    uint32_t signal = hostSendMessage(window, hostMessageSignal, guardWParam, area ^ guardLParam);
    printf("relay pipe %u packets %u wraps %u errors %d signal %u\n", pipeNumber, got, wraps,
           errors, signal);
    hostUnmapRing(ring, ringMappedSize);
    hostCloseRing(mapping);
    hostClosePipe(pipe);
    return errors == 0 && got == packets ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    const char* command = argv[1];
    const char* positional[3] = {nullptr, nullptr, nullptr};
    int positionalCount = 0;
    uint32_t packets = 1000, space = 0, channel = 0, initialCapacity = 0;
    bool tune = false;
    for (int i = 2; i < argc; i++) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg[0] == '-' && arg[1] >= '1' && arg[1] <= '8' && arg[2] == '\0') {
            instanceIndex = arg[1] - '1';
        } else if (strcmp(arg, "--packets") == 0 && value) {
            packets = number(value);
            i++;
        } else if (strcmp(arg, "--space") == 0 && value) {
            space = number(value);
            tune = true;
            i++;
        } else if (strcmp(arg, "--channel") == 0 && value) {
            channel = number(value);
            i++;
        } else if (strcmp(arg, "--initial-capacity") == 0 && value) {
            initialCapacity = number(value);
            i++;
        } else if (arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
            if (positionalCount == 3) {
                usage();
                return 2;
            }
            positional[positionalCount++] = arg;
        } else {
            usage();
            return 2;
        }
    }
    hostCapacity = initialCapacity;
    if (strcmp(command, "present") == 0) {
        bool present = hostIsPresent();
        printf("present %d capacity %u\n", present ? 1 : 0, (unsigned)hostCapacity);
        return 0;
    }
    if (strcmp(command, "notify") == 0 && positionalCount == 1) {
        notifyHost(number(positional[0]));
        printf("notified\n");
        return 0;
    }
    if (strcmp(command, "title") == 0) {
        HostHandle window = findWindow();
        char title[64];
        int length = window == invalidHostHandle ? -1 : hostReadTitle(window, title, sizeof title);
        if (length < 0) printf("title none\n");
        else printf("title %d %s\n", length, title);
        return 0;
    }
    if (strcmp(command, "send") == 0 && positionalCount == 3) {
        HostHandle window = findWindow();
        uint32_t result = hostSendMessage(window, number(positional[0]), number(positional[1]),
                                          number(positional[2]));
        printf("result %u\n", result);
        return 0;
    }
    if (strcmp(command, "relay") == 0) return relay(packets, tune, space, channel);
    usage();
    return 2;
}
