// The Korvane simulator: a stand-in for Korvane that speaks only Korvane's
// interfaces, for the demo and for tests. The folder writer, the message
// answers and the packet format are portable (sim_folder.cpp, sim_host.cpp);
// each platform runs the host in sim_run_<platform>.cpp.
#pragma once

#include <cstdint>

struct SimOptions {
    const char* folder;        // Korvane's folder
    int instanceIndex;         // 0..7, from "-N"
    uint64_t seed;             // init: guide contents
    int eventsPerDay;          // init: events per service and broadcast day
    uint32_t capacity;         // run: capacity answer
    double bitrateMbps;        // run: packet rate while a tuner is held; 0 writes nothing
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
// (big-endian), 8 the area, 9..187 the byte (sequence + offset) & 0xFF.
void simFillPacket(uint8_t* packet, uint32_t area, uint32_t sequence);

// Packets per second for a rate in megabits per second (at least 1).
double simPacketsPerSecond(double bitrateMbps);

// The highest --bitrate: well above what a relay over loopback can carry,
// so that the simulator is not the limit a benchmark finds.
const double simMaxBitrateMbps = 100000.0;

// ---- Running (sim_run_<platform>.cpp) ----

// Plays Korvane until asked to stop; the process exit code.
int simRun(const SimOptions* options);
