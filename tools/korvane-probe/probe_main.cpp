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
//   korvane-probe relay [-N] [--packets K] [--space S] [--channel C] [--size B]
//       opens a relay with Zentrolink's own openRelay to a TCP listener of
//       the probe, tunes S/C when --space is given (the relay's rule), reads
//       K packets from the stream and checks their order and contents,
//       reads the signal value and stops the relay; prints
//       "relay pipe <p> packets <k> errors <e> signal <s>", or
//       "relay <refusal>" when the open fails (no-window, no-pipe <p>,
//       no-ring, bad-ring, busy)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvane/host_window.h"
#include "korvane/host_link.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "relay/relay_endpoints.h"
#include "relay/relay_session.h"

namespace {

// The Korvane instance the probe talks to, from -N (0..7).
int probeIndex = 0;

void usage() {
    fprintf(stderr,
            "usage: korvane-probe present|title [-N] [--initial-capacity C]\n"
            "       korvane-probe notify KIND [-N]\n"
            "       korvane-probe send MESSAGE WPARAM LPARAM [-N]\n"
            "       korvane-probe relay [-N] [--packets K] [--space S] [--channel C] [--size B]\n");
}

uint32_t number(const char* text) {
    return (uint32_t)strtoul(text, nullptr, 0);
}

HostWindow findWindow() {
    char className[16];
    hostWindowClassName(probeIndex, className, sizeof className);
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
    // Bytes 9..16 hold the time the packet was written.
    for (uint32_t i = 17; i < ringPacketSize; i++)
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

uint32_t loopbackAddress() {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    uint32_t address;
    memcpy(&address, bytes, 4);
    return address;
}

const char* refusalOf(RelayOpenResult result) {
    switch (result) {
    case relayBusy: return "busy";
    case relayNoWindow: return "no-window";
    case relayNoPipe: return "no-pipe";
    case relayNoMapping:
    case relayNoView: return "no-ring";
    case relayBadRing: return "bad-ring";
    case relayNoThread: return "no-thread";
    case relayCancelled: return "cancelled";
    case relayOpened: break;
    }
    return "opened";
}

// Opens a relay with the product's own openRelay to a TCP listener of ours
// on 127.0.0.1, tunes through the relay's own rule, and checks the packets
// the stream sender forwards.
int relay(uint32_t packets, bool tune, uint32_t space, uint32_t channel, int32_t batch) {
    SocketHandle listener = netOpenListener(0, 1);
    if (listener == invalidSocket) {
        printf("relay no-listener\n");
        return 1;
    }
    RelayRequest request = {relayTransportTcp, loopbackAddress(), netLocalPort(listener), batch, probeIndex};
    RelayOpenResult result = relayOpened;
    if (!openRelay(&request, &result)) {
        if (result == relayNoPipe)
            printf("relay no-pipe %u\n", relayPipeNumber());
        else
            printf("relay %s\n", refusalOf(result));
        netClose(listener);
        return 1;
    }
    SocketHandle stream = invalidSocket;
    if (netWaitReadable(listener, 5000) == 1) {
        PeerAddress peer;
        stream = netAccept(listener, &peer);
    }
    netClose(listener);
    // Tuned before the sender's start delay is over, so every packet comes
    // from the new area.
    if (tune && !relayTune(loopbackAddress(), space, channel)) {
        printf("relay tune-refused %u %u\n", space, channel);
        netClose(stream);
        stopRelay(1000);
        return 1;
    }
    uint32_t area = tune ? space : 0;
    const int chunkPackets = 64;
    uint8_t chunk[chunkPackets * ringPacketSize];
    uint32_t got = 0, lastSequence = 0;
    int errors = stream == invalidSocket ? 1 : 0;
    while (stream != invalidSocket && got < packets) {
        uint32_t want = packets - got < (uint32_t)chunkPackets ? packets - got : (uint32_t)chunkPackets;
        if (netReceiveExactly(stream, chunk, (int)(want * ringPacketSize), clockMonotonicMs() + 5000) != 1) {
            fprintf(stderr, "no packets for 5 s\n");
            errors++;
            break;
        }
        for (uint32_t i = 0; i < want; i++, got++)
            errors += checkPacket(chunk + i * ringPacketSize, area, got == 0, &lastSequence);
    }
    uint32_t signal = relaySignal(loopbackAddress());
    netClose(stream);
    stopRelay(1000);
    uint32_t pipeNumber = relayPipeNumber();
    printf("relay pipe %u packets %u errors %d signal %u%s\n", pipeNumber, got, errors, signal,
           relayRunning() ? " still-running" : "");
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
    int32_t batch = 1;
    bool tune = false;
    for (int i = 2; i < argc; i++) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg[0] == '-' && arg[1] >= '1' && arg[1] <= '8' && arg[2] == '\0') {
            probeIndex = arg[1] - '1';
        } else if (strcmp(arg, "--packets") == 0 && value) {
            packets = number(value);
            i++;
        } else if (strcmp(arg, "--space") == 0 && value) {
            space = number(value);
            tune = true;
            i++;
        } else if (strcmp(arg, "--size") == 0 && value) {
            batch = (int32_t)number(value);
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
    hostSeedCapacity(initialCapacity);
    if (!netStartup()) {
        fprintf(stderr, "korvane-probe: no sockets\n");
        return 1;
    }
    if (strcmp(command, "present") == 0) {
        bool present = hostIsPresent(probeIndex);
        printf("present %d capacity %u\n", present ? 1 : 0, (unsigned)hostLastCapacity());
        return 0;
    }
    if (strcmp(command, "notify") == 0 && positionalCount == 1) {
        notifyHost(probeIndex, number(positional[0]));
        printf("notified\n");
        return 0;
    }
    if (strcmp(command, "title") == 0) {
        HostWindow window = findWindow();
        char title[64];
        int length = !isHostWindow(window) ? -1 : hostReadTitle(window, title, sizeof title);
        if (length < 0) printf("title none\n");
        else printf("title %d %s\n", length, title);
        return 0;
    }
    if (strcmp(command, "send") == 0 && positionalCount == 3) {
        HostWindow window = findWindow();
        uint32_t result = hostSendMessage(window, number(positional[0]), number(positional[1]),
                                          number(positional[2]));
        printf("result %u\n", result);
        return 0;
    }
    if (strcmp(command, "relay") == 0) return relay(packets, tune, space, channel, batch);
    usage();
    return 2;
}
