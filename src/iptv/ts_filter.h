// The service filter: from the packets of a whole transport stream (every
// service of a multiplex), the stream of one service, as a player wants it.
//
// What passes: a PAT rewritten to name that one programme (its CRC computed
// anew, its version and transport stream id the source's), the programme's
// PMT, the elementary streams, PCR and ECM PIDs that PMT names (following a
// PMT that changes), the SDT cut to that service, the EIT sections of that
// service and the TDT/TOT. Everything else is dropped. Tables are
// reassembled from their sections (a section may span packets, and several
// may share one) and written out in packets of their own, with continuity
// counters of this output; elementary-stream packets pass unchanged. Output
// begins with the PAT and the PMT, once both have been seen, so that a
// player can start at once.
//
// Every byte comes from outside: every length is bounded before it is used,
// a section whose CRC is wrong is dropped, and nothing read can make the
// filter write outside the room it is given. Portable, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

const uint32_t tsPacketSize = 188;
const uint16_t tsPidCount = 8192;
const uint16_t tsNullPid = 0x1FFF;

// The longest section a table may have: 1024 bytes for the PSI tables and
// the SDT, 4096 for the EIT.
const uint32_t tsLongestSection = 4096;

// The most packets one input packet can make the filter write: a packet may
// complete a few sections, each written in packets of its own. Sections
// beyond this room are dropped.
const uint32_t tsFilterOutRoom = 64;

// One table's sections being gathered from the packets of its PID.
struct TsSectionReader {
    uint8_t bytes[tsLongestSection];
    uint32_t length;     // bytes gathered of the section in progress
    bool gathering;      // a section has begun and is not complete
    int lastCounter;     // continuity counter of the last payload packet, -1 none
};

struct TsFilter {
    uint16_t serviceId;         // the programme number to keep
    int pmtPid;                 // from the PAT, -1 while unknown
    bool started;               // PAT and PMT have been written: the rest may follow
    uint16_t transportStreamId; // from the PAT
    uint8_t patVersion;
    uint8_t pmtVersion;
    bool havePmt;               // the programme's PMT has been seen
    uint8_t pat[32];            // the rewritten PAT section
    uint32_t patLength;
    uint8_t pmt[1024];          // the programme's last PMT section, as received
    uint32_t pmtLength;
    uint8_t pass[tsPidCount / 8];  // PIDs passed unchanged (elementary streams, PCR, ECM)
    uint8_t outCounter[5];      // next continuity counter of each written table PID
    TsSectionReader readers[5]; // PAT, PMT, SDT, EIT, TDT/TOT
    uint64_t sectionsDropped;   // sections refused (CRC, length, room): for tests
};

// Starts a filter for the service whose programme number is `serviceId`.
void initTsFilter(TsFilter* filter, uint16_t serviceId);

// Filters one input packet. Writes whole packets to `out` (room for
// `roomPackets` packets; tsFilterOutRoom is always enough) and returns how
// many. A packet without the sync byte is dropped.
uint32_t filterTsPacket(TsFilter* filter, const uint8_t* packet, uint8_t* out, uint32_t roomPackets);

// The CRC-32 of MPEG-2 sections over `count` bytes. A whole section with
// its CRC gives 0.
uint32_t tsSectionCrc(const uint8_t* bytes, size_t count);
