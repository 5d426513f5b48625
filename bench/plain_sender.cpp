// plain-sender: the relay benchmark's yardstick. Sends the simulator's
// numbered packets over one loopback TCP connection as fast as it can, in
// sends of `size` packets, with no ring and no relay in between, so that the
// same receiver measures what the loopback itself carries.
//   plain-sender PORT [--size K] [--seconds S]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "korvane/host_link.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "sim.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: plain-sender PORT [--size K] [--seconds S]\n");
        return 2;
    }
    int port = atoi(argv[1]);
    int size = 7;
    double seconds = 5;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--size") == 0) size = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    }
    if (port <= 0 || port > 65535 || size < 1 || size > 348 || !netStartup()) return 2;
    // The packets of a whole ring, made once. The payload repeats every 256
    // sequence numbers and the ring holds a multiple of 256, so only the
    // counter and the sequence number change as the ring comes round again.
    std::vector<uint8_t> ring((size_t)ringSlotCount * ringPacketSize);
    for (uint32_t j = 0; j < ringSlotCount; j++) simFillPacket(ring.data() + (size_t)j * ringPacketSize, 0, j, 0);
    std::vector<uint8_t> batch((size_t)size * ringPacketSize);
    const uint8_t loopback[4] = {127, 0, 0, 1};
    uint32_t address;
    memcpy(&address, loopback, 4);
    const uint8_t portBytes[2] = {(uint8_t)(port >> 8), (uint8_t)port};
    uint16_t networkPort;
    memcpy(&networkPort, portBytes, 2);
    SocketHandle socket = netOpenStream();
    if (socket == invalidSocket || !netConnectWithinMs(socket, address, networkPort, 3000)) {
        fprintf(stderr, "plain-sender: cannot connect to port %d\n", port);
        return 1;
    }
    uint64_t until = clockMonotonicMs() + (uint64_t)(seconds * 1000);
    uint32_t sequence = 0;
    uint64_t sent = 0;
    while (clockMonotonicMs() < until) {
        // The same work per packet as the relay: one copy into the batch.
        // The write time is now, as if the simulator had just written it.
        uint64_t stamp = clockMonotonicUs();
        for (int i = 0; i < size; i++, sequence++) {
            uint8_t* packet = batch.data() + (size_t)i * ringPacketSize;
            memcpy(packet, ring.data() + (size_t)(sequence % ringSlotCount) * ringPacketSize, ringPacketSize);
            packet[3] = (uint8_t)(0x10 | (sequence & 0x0F));
            packet[4] = (uint8_t)(sequence >> 24);
            packet[5] = (uint8_t)(sequence >> 16);
            packet[6] = (uint8_t)(sequence >> 8);
            packet[7] = (uint8_t)sequence;
            for (int b = 0; b < 8; b++) packet[simStampOffset + b] = (uint8_t)(stamp >> (56 - 8 * b));
        }
        if (netSendAll(socket, batch.data(), (int)batch.size(), 2000, 0) != 1) break;
        sent += batch.size();
    }
    netShutdownClose(socket);
    printf("sent bytes=%llu\n", (unsigned long long)sent);
    netCleanup();
    return 0;
}
