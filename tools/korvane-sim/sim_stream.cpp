// What the simulator writes into the ring, and when: numbered packets or a
// transport-stream file, at a steady rate. Portable; each platform's run
// loop calls simWriteDue about once a millisecond while a tuner is held.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvane/host_link.h"
#include "platform/clock.h"
#include "sim.h"

bool simPacketPcr(const uint8_t* packet, uint64_t* pcr) {
    // An adaptation field of at least 7 bytes whose PCR flag is set.
    if (packet[0] != 0x47 || (packet[3] & 0x20) == 0 || packet[4] < 7 || (packet[5] & 0x10) == 0) return false;
    uint64_t base = (uint64_t)packet[6] << 25 | (uint64_t)packet[7] << 17 | (uint64_t)packet[8] << 9 |
                    (uint64_t)packet[9] << 1 | packet[10] >> 7;
    uint64_t extension = (uint64_t)(packet[10] & 0x01) << 8 | packet[11];
    *pcr = base * 300 + extension;
    return true;
}

namespace {

// The rate the file's clock gives, in Mbit/s; 0 when it gives none.
double rateFromPcr(const uint8_t* packets, uint32_t count) {
    bool found = false;
    uint32_t pid = 0, firstAt = 0, lastAt = 0;
    uint64_t first = 0, last = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* packet = packets + (size_t)i * ringPacketSize;
        uint64_t pcr;
        if (!simPacketPcr(packet, &pcr)) continue;
        uint32_t packetPid = (uint32_t)(packet[1] & 0x1F) << 8 | packet[2];
        if (!found) {
            found = true;
            pid = packetPid;
            first = last = pcr;
            firstAt = lastAt = i;
        } else if (packetPid == pid && pcr > first) {
            last = pcr;
            lastAt = i;
        }
    }
    if (!found || lastAt <= firstAt || last <= first) return 0.0;
    double seconds = (double)(last - first) / 27000000.0;
    return (double)(lastAt - firstAt) * ringPacketSize * 8.0 / seconds / 1e6;
}

}  // namespace

bool simLoadTsFile(const char* path, double bitrateMbps, SimTsFile* out) {
    memset(out, 0, sizeof *out);
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        fprintf(stderr, "korvane-sim: cannot read %s\n", path);
        return false;
    }
    // The file is read whole, in packets, up to the limit.
    size_t room = 1 << 20;
    size_t length = 0;
    uint8_t* bytes = (uint8_t*)malloc(room);
    bool tooLong = false;
    while (bytes != nullptr) {
        if (length == room) {
            if (room >= simMaxTsBytes) {
                tooLong = fgetc(file) != EOF;
                break;
            }
            uint8_t* grown = (uint8_t*)realloc(bytes, room * 2);
            if (grown == nullptr) {
                free(bytes);
                bytes = nullptr;
                break;
            }
            bytes = grown;
            room *= 2;
        }
        size_t got = fread(bytes + length, 1, room - length, file);
        if (got == 0) break;
        length += got;
    }
    fclose(file);
    const char* problem = nullptr;
    uint32_t count = (uint32_t)(length / ringPacketSize);
    if (bytes == nullptr)
        problem = "not enough memory";
    else if (tooLong)
        problem = "longer than 512 MiB";
    else if (count == 0)
        problem = "not one whole 188-byte packet";
    for (uint32_t i = 0; problem == nullptr && i < count; i++)
        if (bytes[(size_t)i * ringPacketSize] != 0x47) problem = "not a transport stream of 188-byte packets";
    double rate = bitrateMbps > 0.0 ? bitrateMbps : problem == nullptr ? rateFromPcr(bytes, count) : 0.0;
    if (problem == nullptr && !(rate > 0.0)) problem = "no program clock reference to take its rate from (give --bitrate)";
    if (problem == nullptr && rate > simMaxBitrateMbps) problem = "its clock gives a rate beyond what the simulator writes";
    if (problem != nullptr) {
        fprintf(stderr, "korvane-sim: %s: %s\n", path, problem);
        free(bytes);
        return false;
    }
    out->packets = bytes;
    out->count = count;
    out->bitrateMbps = rate;
    return true;
}

void simFreeTsFile(SimTsFile* file) {
    free(file->packets);
    file->packets = nullptr;
    file->count = 0;
}

void simStartStream(SimStream* stream, const SimOptions* options, const SimTsFile* file) {
    memset(stream, 0, sizeof *stream);
    stream->file = file;
    stream->perSecond = simPacketsPerSecond(file != nullptr ? file->bitrateMbps : options->bitrateMbps);
}

void simWriteDue(SimStream* stream, uint8_t* ring, uint32_t area, uint64_t nowUs,
                 const std::atomic<bool>* writing) {
    if (!stream->started) {
        stream->started = true;
        stream->startUs = nowUs;
        stream->written = 0;
    }
    double elapsed = (double)(nowUs - stream->startUs) / 1000000.0;
    uint64_t due = (uint64_t)(elapsed * stream->perSecond);
    if (due > stream->written + ringSlotCount) stream->written = due - ringSlotCount;
    area %= ringAreaCount;
    uint8_t* base = ring + (size_t)area * ringAreaSize;
    uint64_t stamp = nowUs;
    for (uint32_t n = 0; stream->written < due && *writing; n++) {
        // The clock is read again every few packets: a stamp is then late
        // by no more than the time those take to write.
        if (n % 32 == 31) stamp = clockMonotonicUs();
        uint32_t slot = __atomic_load_n((uint32_t*)base, __ATOMIC_RELAXED) % ringSlotCount;
        uint8_t* packet = base + ringAreaHeaderSize + (size_t)slot * ringPacketSize;
        if (stream->file != nullptr) {
            memcpy(packet, stream->file->packets + (size_t)stream->filePosition * ringPacketSize, ringPacketSize);
            stream->filePosition = (stream->filePosition + 1) % stream->file->count;
        } else {
            simFillPacket(packet, area, stream->sequence[area]++, stamp);
        }
        __atomic_store_n((uint32_t*)base, (slot + 1) % ringSlotCount, __ATOMIC_RELEASE);
        stream->written++;
    }
}

void simPauseStream(SimStream* stream) {
    stream->started = false;
}
