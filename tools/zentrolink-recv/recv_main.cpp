// zentrolink-recv: command line, the relay's life and the receive loop.
// See docs/relay.md ("zentrolink-recv") for how a person uses it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/format.h"
#include "foundation/text_buffer.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "recv.h"

namespace {

const int packetSize = 188;
const int keepAliveBytes = 4;
const int acceptWaitMs = 8000;     // the sender connects within its 3-second limit
const int receiveWaitUs = 100000;  // one pass of the loop at most
const int receiveBufferBytes = 8 << 20;
const double behindLimitSeconds = 1.0;  // --check with --rate fails beyond this

void usage(FILE* to) {
    fprintf(to,
            "usage: zentrolink-recv [--server HOST[:PORT]] [--user NAME] [--password-file FILE]\n"
            "                       [--udp] [--port P] [--size K] [--space S --channel C]\n"
            "                       [--output FILE | --discard] [--check] [--duration SECONDS]\n"
            "                       [--packets N] [--keepalive-ms MS] [--quiet] [--no-relay]\n"
            "                       [--rate MBPS]\n"
            "       zentrolink-recv --version | --help\n"
            "Opens a relay of Korvane's tuner through Zentrolink (default 127.0.0.1:18180) and\n"
            "writes the transport stream to standard output (or FILE). With --user, the password\n"
            "is read from FILE's first line or from the environment variable ZENTROLINK_PASSWORD.\n"
            "--duration counts from the start of the run. --check checks the Korvane simulator's\n"
            "numbered packets and measures the delay from their write into Korvane's ring to\n"
            "their receipt (median and 99th percentile, both programs on one machine); with\n"
            "--rate (the simulator's --bitrate) it also fails when the stream arrives more than\n"
            "a second behind the rate it is written at. A summary line on standard error ends\n"
            "every run. Exit status 0 when packets came (and, with --check, all were right), 1\n"
            "when nothing came, the relay did not open or a tune was refused, 2 for a bad argument.\n");
}

struct Options {
    ServerAddress server;
    bool udp;
    uint16_t port;
    int size;
    bool tune;
    long space;
    long channel;
    bool channelGiven;
    const char* output;  // null: standard output
    bool discard;
    bool check;
    double duration;     // seconds, 0: until stopped
    uint64_t packets;    // 0: no limit
    int keepAliveMs;     // 0: none
    bool quiet;
    bool noRelay;
    double rateMbps;     // the source's rate, 0: unknown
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

// Says which argument is wrong; the usage follows it.
int badArgument(const char* arg, const char* value, const char* why) {
    if (value) {
        fprintf(stderr, "zentrolink-recv: bad argument: %s %s (%s)\n", arg, value, why);
    } else {
        fprintf(stderr, "zentrolink-recv: %s: %s\n", arg, why);
    }
    return 0;
}

// A whole decimal number from `low` to `high`; "12x" and "" are none.
bool readWhole(const char* text, long low, long high, long* out) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text || *end != 0 || value < low || value > high) return false;
    *out = value;
    return true;
}

// The options that take a value, so that one given last without it is
// named as such rather than as unknown.
bool takesValue(const char* arg) {
    static const char* const names[] = {"--server", "--user", "--password-file", "--port", "--size", "--space",
                                        "--channel", "--output", "-o", "--duration", "--packets",
                                        "--keepalive-ms", "--rate"};
    for (const char* name : names)
        if (strcmp(arg, name) == 0) return true;
    return false;
}

// 1 when the options are usable; 0 for options that do not parse (said,
// then the usage); -1 when what is wrong was said already.
int parseOptions(int argc, char** argv, Options* o, char* password, int passwordSize) {
    memset(o, 0, sizeof *o);
    parseAddress("127.0.0.1:18180", &o->server);
    o->port = 17999;
    o->size = 7;
    o->keepAliveMs = 2000;
    const char* passwordFile = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takes = true;
        long number = 0;
        if (!value && takesValue(arg)) return badArgument(arg, nullptr, "needs a value");
        if (strcmp(arg, "--server") == 0 && value) {
            if (!parseAddress(value, &o->server)) return badArgument(arg, value, "not an IPv4 address[:port]");
        } else if (strcmp(arg, "--user") == 0 && value) {
            o->server.user = value;
        } else if (strcmp(arg, "--password-file") == 0 && value) {
            passwordFile = value;
        } else if (strcmp(arg, "--port") == 0 && value) {
            if (!readWhole(value, 1, 65535, &number)) return badArgument(arg, value, "not a port from 1 to 65535");
            o->port = (uint16_t)number;
        } else if (strcmp(arg, "--size") == 0 && value) {
            if (!readWhole(value, 1, 348, &number)) return badArgument(arg, value, "packets per send, 1 to 348");
            o->size = (int)number;
        } else if (strcmp(arg, "--space") == 0 && value) {
            if (!readWhole(value, 0, 3, &number)) return badArgument(arg, value, "a tuning space from 0 to 3");
            o->space = number;
            o->tune = true;
        } else if (strcmp(arg, "--channel") == 0 && value) {
            if (!readWhole(value, 0, 0x7FFFFFFF, &number)) return badArgument(arg, value, "not a channel number");
            o->channel = number;
            o->channelGiven = true;
        } else if ((strcmp(arg, "--output") == 0 || strcmp(arg, "-o") == 0) && value) {
            o->output = strcmp(value, "-") == 0 ? nullptr : value;
        } else if (strcmp(arg, "--duration") == 0 && value) {
            char* end = nullptr;
            o->duration = strtod(value, &end);
            if (end == value || *end != 0 || !(o->duration > 0) || o->duration > 1e7)
                return badArgument(arg, value, "seconds, more than 0");
        } else if (strcmp(arg, "--packets") == 0 && value) {
            char* end = nullptr;
            o->packets = strtoull(value, &end, 10);
            if (end == value || *end != 0 || value[0] == '-' || o->packets == 0)
                return badArgument(arg, value, "a number of packets, 1 or more");
        } else if (strcmp(arg, "--keepalive-ms") == 0 && value) {
            if (!readWhole(value, 0, 60000, &number)) return badArgument(arg, value, "milliseconds, 0 to 60000");
            o->keepAliveMs = (int)number;
        } else if (strcmp(arg, "--rate") == 0 && value) {
            char* end = nullptr;
            o->rateMbps = strtod(value, &end);
            if (end == value || *end != 0 || !(o->rateMbps > 0) || o->rateMbps > 1e6)
                return badArgument(arg, value, "Mbit/s, more than 0");
        } else {
            takes = false;
            if (strcmp(arg, "--udp") == 0) o->udp = true;
            else if (strcmp(arg, "--discard") == 0) o->discard = true;
            else if (strcmp(arg, "--check") == 0) o->check = true;
            else if (strcmp(arg, "--quiet") == 0) o->quiet = true;
            else if (strcmp(arg, "--no-relay") == 0) o->noRelay = true;
            else return badArgument(arg, nullptr, "unknown argument");
        }
        if (takes) i++;
    }
    if (o->server.user != nullptr) {
        const char* fromEnvironment = getenv("ZENTROLINK_PASSWORD");
        if (passwordFile != nullptr) {
            if (!readPasswordFile(passwordFile, password, passwordSize)) {
                fprintf(stderr, "zentrolink-recv: cannot read %s\n", passwordFile);
                return -1;
            }
        } else if (fromEnvironment != nullptr) {
            formatText(password, (size_t)passwordSize, "%s", fromEnvironment);
        } else {
            // An empty password would only be refused by the server, with
            // nothing to say what was missing.
            fprintf(stderr,
                    "zentrolink-recv: --user %s needs its password: give --password-file FILE or set\n"
                    "ZENTROLINK_PASSWORD\n",
                    o->server.user);
            return -1;
        }
        o->server.password = password;
    }
    if (o->tune != o->channelGiven) {
        fprintf(stderr, "zentrolink-recv: --space and --channel go together: give both to tune\n");
        return 0;
    }
    if (o->noRelay && o->udp) {
        fprintf(stderr, "zentrolink-recv: --no-relay listens over TCP only: leave out --udp\n");
        return 0;
    }
    return 1;
}

// What an HTTP status means to a person using the relay.
const char* statusInWords(int status, bool withUser) {
    switch (status) {
    case 0: return "no answer: is Zentrolink running at that address and port?";
    case 401: return withUser ? "the user name or password was refused" : "Zentrolink asks for a login: give --user NAME";
    case 403: return "refused: Zentrolink does not serve this host name or address (see ALLOWEDHOSTS)";
    case 404: return "not found: is that Zentrolink?";
    case 503: return "every worker is busy: try again shortly";
    default: return "an answer the relay does not give";
    }
}

// One /bdv/ request; the answer text in `out`. False, said in words, when
// no usable answer came.
bool relayRequest(const Options* o, const char* target, char* out, int size) {
    TextBuffer body;
    initText(&body, nullptr);
    int status = httpGet(&o->server, target, &body);
    formatText(out, (size_t)size, "%s", textOf(&body));
    freeText(&body);
    if (status != 200) {
        char where[32];
        const uint8_t* a = (const uint8_t*)&o->server.address;
        formatText(where, sizeof where, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], (unsigned)o->server.port);
        const char* path = target;
        char shortPath[64];
        const char* query = strchr(target, '?');
        if (query != nullptr) {
            formatText(shortPath, sizeof shortPath, "%.*s", (int)(query - target), target);
            path = shortPath;
        }
        if (status == 0) {
            fprintf(stderr, "zentrolink-recv: %s at %s: %s\n", path, where, statusInWords(0, false));
        } else {
            fprintf(stderr, "zentrolink-recv: %s at %s answered %d: %s\n", path, where, status,
                    statusInWords(status, o->server.user != nullptr));
        }
        return false;
    }
    return true;
}

// The once-a-second signal query runs on its own thread: a /bdv/ exchange
// takes a round trip or more, and the stream must never wait behind it.
struct SignalQuery {
    const Options* options;
    std::mutex lock;
    char text[32];  // the last answer, "-" until one came
    bool stop;      // under `lock`
};

int runSignalQuery(void* argument) {
    SignalQuery* query = (SignalQuery*)argument;
    for (;;) {
        char answer[32] = "-";
        bool ok = relayRequest(query->options, "/bdv/cnval", answer, sizeof answer);
        {
            std::lock_guard<std::mutex> hold(query->lock);
            if (ok) memcpy(query->text, answer, sizeof answer);
            if (query->stop) return 0;
        }
        for (int waited = 0; waited < 1000; waited += 50) {
            clockSleepMs(50);
            std::lock_guard<std::mutex> hold(query->lock);
            if (query->stop) return 0;
        }
    }
}

struct Receiver {
    const Options* options;
    FILE* output;
    StreamCheck* check;
    std::vector<uint8_t> partial;  // the start of a packet cut by a TCP receive
    uint64_t bytes;
    uint64_t packets;
    bool outputFailed;
    // Falling behind the source (--check with --rate): the first packet of
    // the current PID and when it came; the sequence number is the source's
    // write position, so at the rate it is written it also tells the time.
    uint32_t referencePid;
    uint32_t referenceSequence;
    uint64_t referenceMs;
    bool haveReference;
    double behindSeconds;  // at the last packet
};

void measureBehind(Receiver* r, uint64_t now) {
    const StreamCheck* check = r->check;
    if (check == nullptr || r->options->rateMbps <= 0 || !check->anySeen) return;
    uint32_t pid = check->lastPid;
    uint32_t sequence = check->lastSequence[pid];
    if (!r->haveReference || pid != r->referencePid || sequence < r->referenceSequence) {
        r->haveReference = true;
        r->referencePid = pid;
        r->referenceSequence = sequence;
        r->referenceMs = now;
    }
    double packetsPerSecond = r->options->rateMbps * 1e6 / (8.0 * packetSize);
    double written = (double)(now - r->referenceMs) / 1000.0;
    double arrived = (double)(sequence - r->referenceSequence) / packetsPerSecond;
    r->behindSeconds = written - arrived;
}

void takeBytes(Receiver* r, const uint8_t* data, int count) {
    uint64_t nowUs = r->check != nullptr ? clockMonotonicUs() : 0;
    r->bytes += (uint64_t)count;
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
            if (r->check) checkPacket(r->check, r->partial.data(), nowUs);
            r->partial.clear();
        }
    }
    for (; offset + packetSize <= count; offset += packetSize) {
        r->packets++;
        if (r->check) checkPacket(r->check, data + offset, nowUs);
    }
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

int main(int argc, char** argv) {
    Options o;
    char password[256] = "";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            printf("zentrolink-recv %s\n", ZL_VERSION);
            return 0;
        }
        if (strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        }
    }
    int parsed = parseOptions(argc, argv, &o, password, sizeof password);
    if (parsed <= 0) {
        if (parsed == 0) usage(stderr);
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
        bool answered = relayRequest(&o, target, answer, sizeof answer);
        if (!answered || strcmp(answer, "1") != 0) {
            if (answered) {
                fprintf(stderr,
                        "zentrolink-recv: Zentrolink did not open the relay (it answered \"%s\"): Korvane is not\n"
                        "running or has no free tuner, or another client's relay runs\n",
                        answer);
            }
            netClose(listener);
            netClose(stream);
            return 1;
        }
    }
    if (!o.udp) {
        stream = acceptStream(listener, &o);
        netClose(listener);
        if (stream == invalidSocket) fprintf(stderr, "zentrolink-recv: the relay did not connect\n");
        // TCP sizes its own buffers as the stream needs.
    }
    bool tuneRefused = false;
    if (o.tune && !o.noRelay && stream != invalidSocket) {
        char target[128];
        formatText(target, sizeof target, "/bdv/devchan?space=%ld&channel=%ld", o.space, o.channel);
        bool answered = relayRequest(&o, target, answer, sizeof answer);
        if (answered) fprintf(stderr, "tune %ld %ld: %s\n", o.space, o.channel, answer);
        if (!answered || strcmp(answer, "1") != 0) {
            // A refused channel would go on streaming the one before it.
            if (answered)
                fprintf(stderr, "zentrolink-recv: Korvane refused space %ld channel %ld: no such channel there, "
                                "or its tuner cannot take it\n",
                        o.space, o.channel);
            tuneRefused = true;
            netClose(stream);
            stream = invalidSocket;
        }
    }

    static StreamCheck check;
    startCheck(&check);
    Receiver receiver;
    receiver.options = &o;
    receiver.output = output;
    receiver.check = o.check ? &check : nullptr;
    receiver.bytes = 0;
    receiver.packets = 0;
    receiver.outputFailed = false;
    receiver.referencePid = 0;
    receiver.referenceSequence = 0;
    receiver.referenceMs = 0;
    receiver.haveReference = false;
    receiver.behindSeconds = 0;
    static SignalQuery signalQuery;
    signalQuery.options = &o;
    formatText(signalQuery.text, sizeof signalQuery.text, "-");
    signalQuery.stop = false;
    ThreadHandle signalThread = 0;
    if (!o.quiet && !o.noRelay && stream != invalidSocket) signalThread = threadStart(runSignalQuery, &signalQuery);
    std::vector<uint8_t> buffer(1 << 18);
    uint64_t started = clockMonotonicMs();
    uint64_t firstData = 0;
    uint64_t nextReport = started + 1000;
    uint64_t reportedBytes = 0;
    uint64_t lastKeepAlive = 0;
    uint32_t senderAddress = 0;
    uint16_t senderPort = 0;
    const char* ended = "stopped";
    while (stream != invalidSocket) {
        if (interrupted()) break;
        uint64_t now = clockMonotonicMs();
        // The duration counts from the start, as a recording's length would:
        // a stream that never comes ends the run at the same time.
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
            got = netReceiveDatagramWithinUs(stream, buffer.data(), (int)buffer.size(), receiveWaitUs, &from, &fromPort);
            if (got > 0 && from == o.server.address) {
                // The sender's port is known from its first datagram.
                senderAddress = from;
                senderPort = fromPort;
                takeBytes(&receiver, buffer.data(), got);
            }
            if (o.keepAliveMs > 0 && senderPort != 0 && now - lastKeepAlive >= (uint64_t)o.keepAliveMs) {
                const uint8_t alive[keepAliveBytes] = {'a', 'l', 'i', 'v'};
                netSendDatagram(stream, alive, keepAliveBytes, senderAddress, senderPort, 100);
                lastKeepAlive = now;
            }
        } else {
            got = netReceiveWithinUs(stream, buffer.data(), (int)buffer.size(), receiveWaitUs);
            if (got < 0) {
                ended = "stream-closed";
                break;
            }
            if (got > 0) takeBytes(&receiver, buffer.data(), got);
        }
        if (got > 0 && firstData == 0) firstData = clockMonotonicMs();
        now = clockMonotonicMs();
        if (got > 0) measureBehind(&receiver, now);
        if (now >= nextReport) {
            double megabits = (double)(receiver.bytes - reportedBytes) * 8.0 / 1e6 / ((double)(now - nextReport + 1000) / 1000.0);
            reportedBytes = receiver.bytes;
            nextReport = now + 1000;
            if (!o.quiet) {
                char signal[32];
                {
                    std::lock_guard<std::mutex> hold(signalQuery.lock);
                    memcpy(signal, signalQuery.text, sizeof signal);
                }
                fprintf(stderr, "signal %s  %.2f Mbit/s  %llu packets\n", signal, megabits,
                        (unsigned long long)receiver.packets);
            }
        }
    }
    uint64_t finished = clockMonotonicMs();
    if (signalThread != 0) {
        {
            std::lock_guard<std::mutex> hold(signalQuery.lock);
            signalQuery.stop = true;
        }
        threadWait(signalThread, 15000);
        threadRelease(signalThread);
    }
    if (!o.noRelay) {
        relayRequest(&o, "/bdv/close", answer, sizeof answer);
    }
    netClose(stream);
    if (output != nullptr && output != stdout) fclose(output);
    else if (output != nullptr) fflush(output);
    // Throughput over the time data flowed, from the first byte received.
    double seconds = (double)(finished - (firstData != 0 ? firstData : started)) / 1000.0;
    double megabits = seconds > 0 ? (double)receiver.bytes * 8.0 / 1e6 / seconds : 0.0;
    fprintf(stderr,
            "summary packets=%llu bytes=%llu seconds=%.3f mbps=%.1f lost=%llu reordered=%llu "
            "discontinuities=%llu corrupt=%llu behind=%.2f delay_median_ms=%.2f delay_p99_ms=%.2f ended=%s\n",
            (unsigned long long)receiver.packets, (unsigned long long)receiver.bytes, seconds, megabits,
            (unsigned long long)check.lost, (unsigned long long)check.reordered,
            (unsigned long long)check.discontinuities, (unsigned long long)check.corrupt,
            receiver.behindSeconds, delayPercentileMs(&check, 0.5), delayPercentileMs(&check, 0.99), ended);
    bool behind = o.rateMbps > 0 && receiver.behindSeconds > behindLimitSeconds;
    if (o.check && behind)
        fprintf(stderr, "zentrolink-recv: the stream arrived %.2f s behind the rate it is written at\n",
                receiver.behindSeconds);
    bool nothing = receiver.packets == 0 && !tuneRefused;
    if (nothing) {
        fprintf(stderr, "zentrolink-recv: nothing was received%s\n",
                stream == invalidSocket ? "" : ended == std::string("duration") ? " within --duration" : "");
    }
    cryptoCleanup();
    netCleanup();
    if (stream == invalidSocket || tuneRefused || nothing) return 1;
    return o.check && (!checkClean(&check) || behind) ? 1 : 0;
}
