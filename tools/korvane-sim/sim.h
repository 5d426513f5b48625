// The Korvane simulator: a stand-in for Korvane that speaks only Korvane's
// interfaces, for the demo and for tests. The folder writer, the message
// answers and the packet format are portable (sim_folder.cpp, sim_host.cpp);
// each platform runs the host in sim_run_<platform>.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct SimOptions {
    const char* folder;        // Korvane's folder
    int instanceIndex;         // 0..7, from "-N"
    uint64_t seed;             // init: guide contents
    int eventsPerDay;          // init: events per service and broadcast day
    uint32_t capacity;         // run: capacity answer
    double bitrateMbps;        // run: packet rate while a tuner is held; 0 writes nothing
    bool bitrateGiven;         // run: --bitrate was on the command line
    const char* tsFile;        // run: a transport-stream file to write in place of
                               // numbered packets, or null
    const char* title;         // run: window title (UTF-8)
    uint32_t presenceAnswer;   // run: presence answer
    bool fixedSignal;          // run: answer every signal query with signalAnswer
    uint32_t signalAnswer;     // run: hundredths
};

// ---- Folder (sim_folder.cpp) ----

// Writes Korvane's folder: the database, the channel file (system code
// page) and Korvane's settings file, replacing earlier ones. Creates the
// folder when missing. Prints a message and returns false on failure.
bool simInitFolder(const SimOptions* options);

// ---- Host behaviour (sim_host.cpp) ----

// Tuning spaces: 0 terrestrial, 1 BS, 2 CS, 3 all groups. A channel of a
// space is the index of an enabled group of that kind, in file order.
struct SimChannels {
    uint32_t count[4];
};

// Counts the enabled groups per space in the folder's channel file (all
// zero when it cannot be read).
void simLoadChannels(const SimOptions* options, SimChannels* channels);

enum SimAction {
    simActionNone,
    simActionNotice,     // print the change notice
    simActionOpenTuner,  // offer pipe `result` and create the ring
    simActionTune,       // switch writing to area `wParam`
};

struct SimAnswer {
    uint32_t result;
    SimAction action;
};

// Korvane's answer to a window message other than the title (0x000D).
SimAnswer simAnswerMessage(const SimOptions* options, const SimChannels* channels,
                           uint32_t* nextPipeNumber, uint32_t message, uint32_t wParam,
                           uint32_t lParam);

// ---- Packets (sim_host.cpp) ----

// Each area gets its own PID: 0x0100 + area.
const uint16_t simPidBase = 0x0100;

// One 188-byte packet: sync byte 0x47, PID 0x0100 + area, payload only with
// continuity counter `sequence` & 15; payload bytes 4..7 the sequence number
// (big-endian), 8 the area, 9..16 `stampUs`, the time it was written on
// clockMonotonicUs (big-endian), 17..187 the byte (sequence + offset) & 0xFF.
void simFillPacket(uint8_t* packet, uint32_t area, uint32_t sequence, uint64_t stampUs);

// Byte offset of the write time in a numbered packet.
const int simStampOffset = 9;
const int simPatternOffset = 17;

// Packets per second for a rate in megabits per second (at least 1).
double simPacketsPerSecond(double bitrateMbps);

// The highest --bitrate: well above what a relay over loopback can carry,
// so that the simulator is not the limit a benchmark finds.
const double simMaxBitrateMbps = 100000.0;

// ---- A transport-stream file (sim_stream.cpp) ----

// A whole file of 188-byte packets in memory, and the rate to write it at.
struct SimTsFile {
    uint8_t* packets;     // owned; freed by simFreeTsFile
    uint32_t count;       // packets
    double bitrateMbps;   // from its PCR, or as given
};

// The longest file taken: it is held in memory whole.
const uint64_t simMaxTsBytes = 512ull << 20;

// Reads `path`: whole 188-byte packets, each starting with 0x47 (a tail
// shorter than a packet is left out). The rate is `bitrateMbps` when above
// 0, else the one the file's program clock reference gives: the bytes
// between the first and the last PCR of the first PID that carries one,
// over the time between them. Prints why and returns false for a file that
// cannot be read, is no transport stream, or has no usable PCR and no rate.
bool simLoadTsFile(const char* path, double bitrateMbps, SimTsFile* out);
void simFreeTsFile(SimTsFile* file);

// The program clock reference of a packet in 27 MHz ticks; false when the
// packet carries none.
bool simPacketPcr(const uint8_t* packet, uint64_t* pcr);

// ---- Writing the ring (sim_stream.cpp) ----

// The packets due at the configured rate since the tuner was taken, written
// one after another into the area being tuned: numbered packets, or the file
// from its start, round and round.
struct SimStream {
    const SimTsFile* file;   // null: numbered packets
    double perSecond;
    uint32_t sequence[4];    // numbered packets: the next number per area
    uint32_t filePosition;   // the file's next packet
    bool started;
    uint64_t startUs;
    uint64_t written;
};

void simStartStream(SimStream* stream, const SimOptions* options, const SimTsFile* file);

// Writes the packets due by `nowUs` (clockMonotonicUs) into area `area` of
// `ring`, each stored before writeIndex moves past it (release ordering), so
// a reader never sees a half packet. After a stall it catches up by at most
// one ring's worth. `writing` is asked between packets: a tuner given back
// stops it at once.
void simWriteDue(SimStream* stream, uint8_t* ring, uint32_t area, uint64_t nowUs,
                 const std::atomic<bool>* writing);

// The tuner was given back: the next one counts its time afresh.
void simPauseStream(SimStream* stream);

// ---- Running (sim_run_<platform>.cpp) ----

// Plays Korvane until asked to stop; the process exit code. `tsFile` (may
// be null) is written in place of numbered packets.
int simRun(const SimOptions* options, const SimTsFile* tsFile);
