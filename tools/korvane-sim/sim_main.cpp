// korvane-sim: command line.
//   korvane-sim init FOLDER [-N] [--seed S] [--events-per-day K]
//   korvane-sim run FOLDER [-N] [--capacity C] [--bitrate MBPS] [--ts FILE] [--title TEXT]
//                          [--presence-answer X] [--absent-title] [--signal HUNDREDTHS]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvane/host_link.h"
#include "platform/fs.h"
#include "sim.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: korvane-sim init FOLDER [-N] [--seed S] [--events-per-day K]\n"
            "       korvane-sim run FOLDER [-N] [--capacity C] [--bitrate MBPS] [--ts FILE] [--title TEXT]\n"
            "                              [--presence-answer X] [--absent-title] [--signal HUNDREDTHS]\n"
            "--ts FILE writes the transport-stream FILE into the ring, round and round, at the rate\n"
            "its program clock gives (or --bitrate), in place of numbered packets.\n");
}

// A whole unsigned number (decimal or 0x hexadecimal) that fits `limit`.
bool readNumber(const char* text, uint64_t limit, uint64_t* out) {
    // Refuses a missing value, as when an option comes last, and a leading minus: strtoull would
    // negate "-1" in unsigned arithmetic to 18446744073709551615, which passes a UINT64_MAX limit.
    if (text == nullptr || text[0] == '\0' || text[0] == '-') return false;
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix, so "0x10" reads as 16 and "010" as 8.
    unsigned long long value = strtoull(text, &end, 0);
    if (*end != '\0' || value > limit) return false;
    *out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        usage();
        return 2;
    }
    bool init = strcmp(argv[1], "init") == 0;
    bool run = strcmp(argv[1], "run") == 0;
    if (!init && !run) {
        usage();
        return 2;
    }
    SimOptions options;
    options.folder = argv[2];
    options.instanceIndex = 0;
    options.seed = 1;
    options.eventsPerDay = 24;
    options.capacity = 2;
    options.bitrateMbps = 4.0;
    options.bitrateGiven = false;
    options.tsFile = nullptr;
    options.title = hostTitlePrefixUtf8;
    options.presenceAnswer = queryWParam;
    options.fixedSignal = false;
    options.signalAnswer = 0;
    for (int i = 3; i < argc; i++) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t number = 0;
        if (arg[0] == '-' && arg[1] >= '1' && arg[1] <= '8' && arg[2] == '\0') {
            options.instanceIndex = arg[1] - '1';
        } else if (init && strcmp(arg, "--seed") == 0 && readNumber(value, UINT64_MAX, &number)) {
            options.seed = number;
            i++;
        } else if (init && strcmp(arg, "--events-per-day") == 0 &&
                   readNumber(value, 1440, &number) && number > 0) {
            options.eventsPerDay = (int)number;
            i++;
        } else if (run && strcmp(arg, "--capacity") == 0 && readNumber(value, UINT32_MAX, &number)) {
            options.capacity = (uint32_t)number;
            i++;
        } else if (run && strcmp(arg, "--presence-answer") == 0 &&
                   readNumber(value, UINT32_MAX, &number)) {
            options.presenceAnswer = (uint32_t)number;
            i++;
        } else if (run && strcmp(arg, "--signal") == 0 && readNumber(value, UINT32_MAX, &number)) {
            options.fixedSignal = true;
            options.signalAnswer = (uint32_t)number;
            i++;
        } else if (run && strcmp(arg, "--bitrate") == 0 && value != nullptr) {
            char* end = nullptr;
            double rate = strtod(value, &end);
            if (*end != '\0' || !(rate >= 0.0) || rate > simMaxBitrateMbps) {
                fprintf(stderr, "korvane-sim: bad argument: --bitrate %s (0 to %.0f Mbit/s)\n", value,
                        simMaxBitrateMbps);
                usage();
                return 2;
            }
            options.bitrateMbps = rate;
            options.bitrateGiven = true;
            i++;
        } else if (run && strcmp(arg, "--ts") == 0 && value != nullptr) {
            options.tsFile = value;
            i++;
        } else if (run && strcmp(arg, "--title") == 0 && value != nullptr) {
            options.title = value;
            i++;
        } else if (run && strcmp(arg, "--absent-title") == 0) {
            options.title = "";
        } else {
            fprintf(stderr, "korvane-sim: bad argument: %s\n", arg);
            usage();
            return 2;
        }
    }
    if (init) return simInitFolder(&options) ? 0 : 1;
    // Korvane runs from its folder; without one, "ready" would be a lie
    // that shows only when a client finds no database.
    if (fsKindOf(options.folder) != fileKindFolder) {
        fprintf(stderr, "korvane-sim: no such folder: %s (korvane-sim init makes one)\n", options.folder);
        return 1;
    }
    if (options.tsFile == nullptr) return simRun(&options, nullptr);
    // A file's own clock gives its rate; --bitrate 0 is no rate for it.
    if (options.bitrateGiven && options.bitrateMbps <= 0.0) {
        fprintf(stderr, "korvane-sim: --ts needs a --bitrate above 0, or none\n");
        return 2;
    }
    SimTsFile file;
    if (!simLoadTsFile(options.tsFile, options.bitrateGiven ? options.bitrateMbps : 0.0, &file)) return 1;
    fprintf(stderr, "korvane-sim: %s: %u packets, written at %.3f Mbit/s, round and round\n", options.tsFile,
            (unsigned)file.count, file.bitrateMbps);
    int code = simRun(&options, &file);
    simFreeTsFile(&file);
    return code;
}
