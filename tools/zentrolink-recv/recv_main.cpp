// zentrolink-recv: command line, the relay's life and the receive loop.
// See README.md ("Watching a channel") for how a person uses it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/format.h"
#include "foundation/text_buffer.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "recv.h"

namespace {

const int packetSize = 188;
const int keepAliveBytes = 4;
const int acceptWaitMs = 8000;     // the sender connects within its 3-second limit
const int receiveWaitUs = 100000;  // one pass of the loop at most
// 8,388,608 bytes, asked for on the UDP socket only.
const int receiveBufferBytes = 8 << 20;

void usage() {
    fprintf(stderr,
            "usage: zentrolink-recv [--server HOST[:PORT]] [--user NAME] [--password-file FILE]\n"
            "                       [--udp] [--port P] [--size K] [--space S --channel C]\n"
            "                       [--output FILE | --discard] [--check] [--duration SECONDS]\n"
            "                       [--packets N] [--keepalive-ms MS] [--quiet] [--no-relay]\n"
            "Opens a relay of Korvane's tuner through Zentrolink (default 127.0.0.1:18180) and\n"
            "writes the transport stream to standard output (or FILE). The password is read\n"
            "from FILE's first line or from the environment variable ZENTROLINK_PASSWORD.\n");
}

// The strings are borrowed: server.user and output point into argv, and server.password into
// main's buffer, so both must outlive this struct.
struct Options {
    ServerAddress server;
    bool udp;
    uint16_t port;
    int size;
    // Set by --space; --channel by itself only stores its number and sends no tune request.
    bool tune;
    long space;
    long channel;
    const char* output;  // null: standard output
    bool discard;
    bool check;
    double duration;     // seconds, 0: until stopped
    uint64_t packets;    // 0: no limit
    int keepAliveMs;     // 0: none
    bool quiet;
    bool noRelay;
};

bool parseAddress(const char* text, ServerAddress* server) {
    char host[64];
    const char* colon = strrchr(text, ':');
    size_t hostLength = colon != nullptr ? (size_t)(colon - text) : strlen(text);
    if (hostLength >= sizeof host) return false;
    memcpy(host, text, hostLength);
    host[hostLength] = '\0';
    if (colon != nullptr) {
        long port = strtol(colon + 1, nullptr, 10);
        if (port <= 0 || port > 65535) return false;
        server->port = (uint16_t)port;
    }
    if (strcmp(host, "localhost") == 0) snprintf(host, sizeof host, "127.0.0.1");
    unsigned parts[4];
    char tail;
    if (sscanf(host, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return false;
    uint8_t bytes[4];
    for (int i = 0; i < 4; i++) {
        if (parts[i] > 255) return false;
        bytes[i] = (uint8_t)parts[i];
    }
    // The address is kept in network byte order, first number in the first byte. httpGet prints it
    // bytewise and acceptStream compares it whole, so both rely on this layout.
    memcpy(&server->address, bytes, 4);
    return true;
}

// The password from the first line of `path`; kept out of the command
// line, where every user of the machine could read it.
bool readPasswordFile(const char* path, char* out, int size) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    // Reads at most size - 1 characters. An empty file makes fgets return null and counts as a
    // failure, while an empty first line gives an empty password.
    bool ok = fgets(out, size, file) != nullptr;
    fclose(file);
    if (ok) out[strcspn(out, "\r\n")] = '\0';
    return ok;
}

bool parseOptions(int argc, char** argv, Options* o, char* password, int passwordSize) {
    memset(o, 0, sizeof *o);
    parseAddress("127.0.0.1:18180", &o->server);
    o->port = 17999;
    o->size = 7;
    o->keepAliveMs = 2000;
    const char* passwordFile = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        // Null for the last argument. An option that needs a value then matches none of the value
        // branches, reaches the final else and is refused.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takes = true;
        if (strcmp(arg, "--server") == 0 && value) {
            if (!parseAddress(value, &o->server)) return false;
        } else if (strcmp(arg, "--user") == 0 && value) {
            o->server.user = value;
        } else if (strcmp(arg, "--password-file") == 0 && value) {
            passwordFile = value;
        } else if (strcmp(arg, "--port") == 0 && value) {
            long port = strtol(value, nullptr, 10);
            if (port <= 0 || port > 65535) return false;
            o->port = (uint16_t)port;
        } else if (strcmp(arg, "--size") == 0 && value) {
            o->size = atoi(value);
        } else if (strcmp(arg, "--space") == 0 && value) {
            // Base 0 takes decimal, 0x hexadecimal and leading-zero octal: 16, 0x10 and 020 are
            // the same space.
            o->space = strtol(value, nullptr, 0);
            o->tune = true;
        } else if (strcmp(arg, "--channel") == 0 && value) {
            o->channel = strtol(value, nullptr, 0);
        } else if ((strcmp(arg, "--output") == 0 || strcmp(arg, "-o") == 0) && value) {
            o->output = strcmp(value, "-") == 0 ? nullptr : value;
        } else if (strcmp(arg, "--duration") == 0 && value) {
            o->duration = atof(value);
        } else if (strcmp(arg, "--packets") == 0 && value) {
            o->packets = strtoull(value, nullptr, 10);
        } else if (strcmp(arg, "--keepalive-ms") == 0 && value) {
            o->keepAliveMs = atoi(value);
        } else {
            takes = false;
            if (strcmp(arg, "--udp") == 0) o->udp = true;
            else if (strcmp(arg, "--discard") == 0) o->discard = true;
            else if (strcmp(arg, "--check") == 0) o->check = true;
            else if (strcmp(arg, "--quiet") == 0) o->quiet = true;
            else if (strcmp(arg, "--no-relay") == 0) o->noRelay = true;
            else return false;
        }
        if (takes) i++;
    }
    // Done after the loop so that --user and --password-file work in either order. The file wins
    // over the environment; with neither, the password is the empty string main put in the buffer.
    if (o->server.user != nullptr) {
        const char* fromEnvironment = getenv("ZENTROLINK_PASSWORD");
        if (passwordFile != nullptr) {
            if (!readPasswordFile(passwordFile, password, passwordSize)) {
                fprintf(stderr, "zentrolink-recv: cannot read %s\n", passwordFile);
                return false;
            }
        } else if (fromEnvironment != nullptr) {
            formatText(password, (size_t)passwordSize, "%s", fromEnvironment);
        }
        o->server.password = password;
    }
    return !(o->noRelay && o->udp);
}

// One /bdv/ request; the answer text in `out`. False when no answer came.
bool relayRequest(const Options* o, const char* target, char* out, int size) {
    TextBuffer body;
    initText(&body, nullptr);
    int status = httpGet(&o->server, target, &body);
    // Filled before the status is tested, so callers may print `out` after a failure as well. It
    // is empty when no answer came, and a body longer than the buffer is cut.
    formatText(out, (size_t)size, "%s", textOf(&body));
    freeText(&body);
    if (status != 200) {
        fprintf(stderr, "zentrolink-recv: %s answered %d%s\n", target, status,
                status == 401 ? " (user name or password refused)" : "");
        return false;
    }
    return true;
}

// Between calls of takeBytes, `partial` holds fewer than packetSize bytes: a packet that fills up
// is counted and cleared at once. `output` is null with --discard and `check` is null without
// --check.
struct Receiver {
    const Options* options;
    FILE* output;
    StreamCheck* check;
    std::vector<uint8_t> partial;  // the start of a packet cut by a TCP receive
    uint64_t bytes;
    uint64_t packets;
    bool outputFailed;
};

// Writes the bytes as they came, then splits them into packets. With 100 bytes held over and 500
// new ones, 88 complete the first packet, two more start at offsets 88 and 276, and the 36 bytes
// from 464 on wait for the next call. The split goes by byte count alone and does not search for a
// sync byte.
void takeBytes(Receiver* r, const uint8_t* data, int count) {
    r->bytes += (uint64_t)count;
    // After one failed write nothing more is written, though counting goes on; main's loop sees
    // the flag on its next pass and ends.
    if (r->output != nullptr && !r->outputFailed && fwrite(data, 1, (size_t)count, r->output) != (size_t)count)
        r->outputFailed = true;
    // Whole packets for counting and checking, across receive boundaries.
    int offset = 0;
    if (!r->partial.empty()) {
        int need = packetSize - (int)r->partial.size();
        int take = need < count ? need : count;
        r->partial.insert(r->partial.end(), data, data + take);
        offset = take;
        if ((int)r->partial.size() == packetSize) {
            r->packets++;
            if (r->check) checkPacket(r->check, r->partial.data());
            r->partial.clear();
        }
    }
    for (; offset + packetSize <= count; offset += packetSize) {
        r->packets++;
        if (r->check) checkPacket(r->check, data + offset);
    }
    // If the new bytes did not even fill the held packet, offset equals count here, so nothing is
    // added twice.
    if (offset < count) r->partial.insert(r->partial.end(), data + offset, data + count);
}

// The TCP connection the relay's sender makes to us, from the server's
// address (any address with --no-relay).
SocketHandle acceptStream(SocketHandle listener, const Options* o) {
    // The wait is cut into short pieces so that Ctrl-C is noticed before the deadline.
    uint64_t deadline = clockMonotonicMs() + acceptWaitMs;
    while (!interrupted() && clockMonotonicMs() < deadline) {
        if (netWaitReadable(listener, 100) != 1) continue;
        PeerAddress peer;
        SocketHandle stream = netAccept(listener, &peer);
        if (stream == invalidSocket) continue;
        uint32_t from;
        // Skips the two-byte family and two-byte port at the front of an IPv4 socket address. Both
        // sides of the comparison below are in network byte order.
        memcpy(&from, peer.bytes + 4, 4);
        if (o->noRelay || from == o->server.address) return stream;
        // A connection from another address is dropped and the wait goes on under the same
        // deadline.
        netClose(stream);
    }
    return invalidSocket;
}

}  // namespace

// Exits with 2 for a bad command line, 1 when setup fails, no stream opens or --check finds an
// error, and 0 otherwise.
int main(int argc, char** argv) {
    Options o;
    char password[256] = "";
    if (!parseOptions(argc, argv, &o, password, sizeof password)) {
        usage();
        return 2;
    }
    if (!netStartup() || !cryptoStartup()) {
        fprintf(stderr, "zentrolink-recv: sockets or crypto unavailable\n");
        return 1;
    }
    installInterrupt();
    FILE* output = nullptr;
    if (!o.discard) {
        output = o.output != nullptr ? fopen(o.output, "wb") : stdout;
        if (output == nullptr) {
            fprintf(stderr, "zentrolink-recv: cannot write %s\n", o.output);
            return 1;
        }
        // In text mode Windows would write each 0x0A byte as two bytes and shift the packets after
        // it. A named file is already opened with "wb".
        if (output == stdout) makeOutputBinary(stdout);
    }

    // Ready to receive before asking: the sender connects or sends at once.
    SocketHandle listener = invalidSocket;
    SocketHandle stream = invalidSocket;
    if (o.udp) {
        stream = netOpenDatagram();
        if (stream == invalidSocket || !netBind(stream, o.port)) {
            fprintf(stderr, "zentrolink-recv: cannot bind UDP port %u\n", (unsigned)o.port);
            return 1;
        }
        // UDP does not resend. Datagrams that arrive while this single thread writes output or
        // waits for a relay request have to fit in the socket's buffer.
        netSetBuffers(stream, 0, receiveBufferBytes);
    } else {
        listener = netOpenListener(o.port, 1);
        if (listener == invalidSocket) {
            fprintf(stderr, "zentrolink-recv: cannot listen on port %u\n", (unsigned)o.port);
            return 1;
        }
    }
    char answer[64];
    if (!o.noRelay) {
        char target[128];
        formatText(target, sizeof target, "/bdv/connect?type=%d&port=%u&size=%d", o.udp ? 2 : 1, (unsigned)o.port,
                   o.size);
        // The body must be exactly "1". httpGet has already removed a byte order mark, which would
        // otherwise make this comparison fail.
        if (!relayRequest(&o, target, answer, sizeof answer) || strcmp(answer, "1") != 0) {
            fprintf(stderr, "zentrolink-recv: the relay did not open (%s)\n", answer);
            netClose(listener);
            netClose(stream);
            return 1;
        }
    }
    if (!o.udp) {
        // One stream is taken and the listener is closed. On failure the receive loop is skipped,
        // but the relay is still asked to close and the summary still printed before the exit with
        // 1.
        stream = acceptStream(listener, &o);
        netClose(listener);
        if (stream == invalidSocket) fprintf(stderr, "zentrolink-recv: the relay did not connect\n");
        // TCP sizes its own buffers as the stream needs.
    }
    // Tuning comes after the stream is open, and its result is only printed: a refused request
    // does not end the reception.
    if (o.tune && !o.noRelay) {
        char target[128];
        formatText(target, sizeof target, "/bdv/devchan?space=%ld&channel=%ld", o.space, o.channel);
        relayRequest(&o, target, answer, sizeof answer);
        fprintf(stderr, "tune %ld %ld: %s\n", o.space, o.channel, answer);
    }

    // Static because checkPacket indexes its tables by a 13-bit number, up to 8191, which is a lot
    // for the stack. It is cleared even without --check, so the summary then prints zeros.
    static StreamCheck check;
    startCheck(&check);
    Receiver receiver;
    receiver.options = &o;
    receiver.output = output;
    receiver.check = o.check ? &check : nullptr;
    receiver.bytes = 0;
    receiver.packets = 0;
    receiver.outputFailed = false;
    std::vector<uint8_t> buffer(1 << 18);
    uint64_t started = clockMonotonicMs();
    uint64_t firstData = 0;
    uint64_t nextReport = started + 1000;
    uint64_t reportedBytes = 0;
    uint64_t lastKeepAlive = 0;
    uint32_t senderAddress = 0;
    uint16_t senderPort = 0;
    const char* ended = "stopped";
    // The limits are tested once per pass, before receiving, so a run can go past them: with
    // receives of 1316 bytes, 7 packets each, --packets 10 ends at 14.
    while (stream != invalidSocket) {
        if (interrupted()) break;
        uint64_t now = clockMonotonicMs();
        if (o.duration > 0 && now - started >= (uint64_t)(o.duration * 1000)) {
            ended = "duration";
            break;
        }
        if (o.packets > 0 && receiver.packets >= o.packets) {
            ended = "packets";
            break;
        }
        if (receiver.outputFailed) {
            ended = "output-closed";
            break;
        }
        int got;
        if (o.udp) {
            uint32_t from = 0;
            uint16_t fromPort = 0;
            got = netReceiveDatagram(stream, buffer.data(), (int)buffer.size(), receiveWaitUs, &from, &fromPort);
            if (got > 0 && from == o.server.address) {
                // The sender's port is known from its first datagram.
                senderAddress = from;
                senderPort = fromPort;
                takeBytes(&receiver, buffer.data(), got);
            }
            // Tested on each UDP pass, also when the receive timed out, so keep-alives go on
            // through a pause in the data. None is sent until a datagram from the server has given
            // the port.
            if (o.keepAliveMs > 0 && senderPort != 0 && now - lastKeepAlive >= (uint64_t)o.keepAliveMs) {
                const uint8_t alive[keepAliveBytes] = {'a', 'l', 'i', 'v'};
                netSendDatagram(stream, alive, keepAliveBytes, senderAddress, senderPort, 100);
                lastKeepAlive = now;
            }
        } else {
            got = netReceiveWithin(stream, buffer.data(), (int)buffer.size(), receiveWaitUs);
            // Negative means the connection is over; 0 is just a wait without data, and the loop
            // goes round to test its limits again.
            if (got < 0) {
                ended = "stream-closed";
                break;
            }
            if (got > 0) takeBytes(&receiver, buffer.data(), got);
        }
        if (got > 0 && firstData == 0) firstData = clockMonotonicMs();
        now = clockMonotonicMs();
        if (now >= nextReport) {
            // nextReport is the last report's time plus 1000, so the divisor is the real time
            // since then. With nextReport 5000 and now 5250 it is 1.25 s, and 2,500,000 bytes give
            // 16.00 Mbit/s.
            double megabits = (double)(receiver.bytes - reportedBytes) * 8.0 / 1e6 / ((double)(now - nextReport + 1000) / 1000.0);
            reportedBytes = receiver.bytes;
            nextReport = now + 1000;
            if (!o.quiet) {
                char signal[32] = "-";
                // This request runs on the receiving thread, so no data is read until it returns;
                // --quiet avoids it. The "-" remains only with --no-relay.
                if (!o.noRelay) relayRequest(&o, "/bdv/cnval", signal, sizeof signal);
                fprintf(stderr, "signal %s  %.2f Mbit/s  %llu packets\n", signal, megabits,
                        (unsigned long long)receiver.packets);
            }
        }
    }
    uint64_t finished = clockMonotonicMs();
    // Reached after Ctrl-C and after a failed accept too, so the opened relay is asked to close in
    // each case. It has to come before cryptoCleanup and netCleanup, as httpGet needs both.
    if (!o.noRelay) {
        relayRequest(&o, "/bdv/close", answer, sizeof answer);
    }
    netClose(stream);
    // Standard output is flushed but left open, while a file opened here is closed.
    if (output != nullptr && output != stdout) fclose(output);
    else if (output != nullptr) fflush(output);
    // Throughput over the time data flowed, from the first byte received.
    double seconds = (double)(finished - (firstData != 0 ? firstData : started)) / 1000.0;
    // Guards against dividing by zero when the run ends within the same millisecond. For example,
    // 23,500,000 bytes in 10 s give 18.8.
    double megabits = seconds > 0 ? (double)receiver.bytes * 8.0 / 1e6 / seconds : 0.0;
    fprintf(stderr,
            "summary packets=%llu bytes=%llu seconds=%.3f mbps=%.1f lost=%llu reordered=%llu "
            "discontinuities=%llu corrupt=%llu ended=%s\n",
            (unsigned long long)receiver.packets, (unsigned long long)receiver.bytes, seconds, megabits,
            (unsigned long long)check.lost, (unsigned long long)check.reordered,
            (unsigned long long)check.discontinuities, (unsigned long long)check.corrupt, ended);
    cryptoCleanup();
    netCleanup();
    // netClose leaves the variable unchanged, so it still tells whether a stream was ever opened.
    if (stream == invalidSocket) return 1;
    return o.check && !checkClean(&check) ? 1 : 0;
}
