// Implements ts_filter.h.
#include "iptv/ts_filter.h"

#include <cstring>

namespace {

// The tables the filter reads, and the PID each is written on (the PMT's is
// the programme's PMT PID).
enum TableSlot { slotPat, slotPmt, slotSdt, slotEit, slotTime, slotCount };
const uint16_t patPid = 0x0000;
const uint16_t sdtPid = 0x0011;
const uint16_t eitPid = 0x0012;
const uint16_t timePid = 0x0014;

const uint32_t longestPsiSection = 1024;
const uint32_t payloadSize = tsPacketSize - 4;

const uint8_t tablePat = 0x00;
const uint8_t tablePmt = 0x02;
const uint8_t tableSdtActual = 0x42;
const uint8_t tableEitPresentActual = 0x4E;
const uint8_t tableEitScheduleFirst = 0x50;  // actual: 0x50..0x5F
const uint8_t tableEitScheduleLast = 0x5F;
const uint8_t tableTdt = 0x70;
const uint8_t tableTot = 0x73;
const uint8_t descriptorCa = 0x09;

struct CrcTable {
    uint32_t entries[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t value = i << 24;
            for (int bit = 0; bit < 8; ++bit) value = (value & 0x80000000u) ? (value << 1) ^ 0x04C11DB7u : value << 1;
            entries[i] = value;
        }
    }
};
const CrcTable crcTable;

uint16_t read16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

uint16_t read13(const uint8_t* at) {
    return static_cast<uint16_t>((at[0] & 0x1F) << 8 | at[1]);
}

uint32_t read12(const uint8_t* at) {
    return static_cast<uint32_t>((at[0] & 0x0F) << 8 | at[1]);
}

void setPass(uint8_t* set, uint16_t pid) {
    set[pid >> 3] = static_cast<uint8_t>(set[pid >> 3] | 1u << (pid & 7));
}

bool inPass(const uint8_t* set, uint16_t pid) {
    return (set[pid >> 3] >> (pid & 7)) & 1u;
}

uint32_t longestFor(int slot) {
    return slot == slotEit ? tsLongestSection : longestPsiSection;
}

// Ends the section CRC over `length` bytes (the CRC's place included).
void putCrc(uint8_t* section, uint32_t length) {
    uint32_t crc = tsSectionCrc(section, length - 4);
    section[length - 4] = static_cast<uint8_t>(crc >> 24);
    section[length - 3] = static_cast<uint8_t>(crc >> 16);
    section[length - 2] = static_cast<uint8_t>(crc >> 8);
    section[length - 1] = static_cast<uint8_t>(crc);
}

// A section with the long form (syntax indicator) whose CRC holds, at least
// `least` bytes long, and current (not the next table).
bool soundSection(const uint8_t* section, uint32_t length, uint32_t least) {
    return length >= least && (section[1] & 0x80) && (section[5] & 0x01) && tsSectionCrc(section, length) == 0;
}

// Where the output goes while one input packet is filtered.
struct Output {
    uint8_t* bytes;
    uint32_t room;     // packets
    uint32_t written;  // packets
};

// Writes `section` on `pid` in packets of its own: the first starts it
// (pointer field 0), the last is filled with 0xFF. Dropped whole when the
// room does not hold it.
void writeSection(TsFilter* filter, int slot, uint16_t pid, const uint8_t* section, uint32_t length, Output* out) {
    uint32_t packets = (length + 1 + payloadSize - 1) / payloadSize;
    if (out->written + packets > out->room) {
        filter->sectionsDropped++;
        return;
    }
    uint32_t done = 0;
    for (uint32_t n = 0; n < packets; ++n) {
        uint8_t* packet = out->bytes + static_cast<size_t>(out->written++) * tsPacketSize;
        packet[0] = 0x47;
        packet[1] = static_cast<uint8_t>((n == 0 ? 0x40 : 0x00) | (pid >> 8 & 0x1F));
        packet[2] = static_cast<uint8_t>(pid);
        packet[3] = static_cast<uint8_t>(0x10 | (filter->outCounter[slot] & 0x0F));
        filter->outCounter[slot] = static_cast<uint8_t>((filter->outCounter[slot] + 1) & 0x0F);
        uint32_t at = 4;
        if (n == 0) packet[at++] = 0;
        uint32_t take = length - done < tsPacketSize - at ? length - done : tsPacketSize - at;
        memcpy(packet + at, section + done, take);
        done += take;
        at += take;
        memset(packet + at, 0xFF, tsPacketSize - at);
    }
}

void writePmt(TsFilter* filter, Output* out) {
    writeSection(filter, slotPmt, static_cast<uint16_t>(filter->pmtPid), filter->pmt, filter->pmtLength, out);
}

void writePat(TsFilter* filter, Output* out) {
    writeSection(filter, slotPat, patPid, filter->pat, filter->patLength, out);
}

// The PAT of this output: the source's stream id and version, and the one
// programme (or none while the source names it not).
void buildPat(TsFilter* filter, bool withProgramme) {
    uint8_t* pat = filter->pat;
    uint32_t length = withProgramme ? 16 : 12;
    pat[0] = tablePat;
    pat[1] = static_cast<uint8_t>(0xB0 | ((length - 3) >> 8));
    pat[2] = static_cast<uint8_t>(length - 3);
    pat[3] = static_cast<uint8_t>(filter->transportStreamId >> 8);
    pat[4] = static_cast<uint8_t>(filter->transportStreamId);
    pat[5] = static_cast<uint8_t>(0xC1 | (filter->patVersion & 0x1F) << 1);
    pat[6] = 0;
    pat[7] = 0;
    if (withProgramme) {
        pat[8] = static_cast<uint8_t>(filter->serviceId >> 8);
        pat[9] = static_cast<uint8_t>(filter->serviceId);
        pat[10] = static_cast<uint8_t>(0xE0 | (filter->pmtPid >> 8));
        pat[11] = static_cast<uint8_t>(filter->pmtPid);
    }
    putCrc(pat, length);
    filter->patLength = length;
}

bool isTablePid(int pid, int pmtPid) {
    return pid == patPid || pid == sdtPid || pid == eitPid || pid == timePid || pid == pmtPid || pid == tsNullPid;
}

void forgetProgramme(TsFilter* filter) {
    filter->havePmt = false;
    filter->pmtLength = 0;
    memset(filter->pass, 0, sizeof filter->pass);
    filter->readers[slotPmt].gathering = false;
    filter->readers[slotPmt].lastCounter = -1;
}

void takePat(TsFilter* filter, const uint8_t* section, uint32_t length, Output* out) {
    if (section[0] != tablePat || !soundSection(section, length, 12)) return;
    int found = -1;
    for (uint32_t at = 8; at + 4 <= length - 4; at += 4) {
        if (read16(section + at) == filter->serviceId && filter->serviceId != 0) {
            found = read13(section + at + 2);
            break;
        }
    }
    bool lastSection = section[7] == 0;
    if (found < 0 && !lastSection) return;  // another section of the PAT may name it
    filter->transportStreamId = read16(section + 3);
    filter->patVersion = static_cast<uint8_t>(section[5] >> 1 & 0x1F);
    // A programme whose PMT would share a table's PID cannot be told apart.
    if (found >= 0 && isTablePid(found, -1)) found = -1;
    if (found != filter->pmtPid) {
        filter->pmtPid = found;
        forgetProgramme(filter);
    }
    buildPat(filter, found >= 0);
    if (filter->started) writePat(filter, out);
}

void takePmt(TsFilter* filter, const uint8_t* section, uint32_t length, Output* out) {
    if (section[0] != tablePmt || !soundSection(section, length, 16)) return;
    if (read16(section + 3) != filter->serviceId) return;  // another programme on the same PID
    uint32_t end = length - 4;
    uint8_t pass[tsPidCount / 8];
    memset(pass, 0, sizeof pass);
    uint16_t pcrPid = read13(section + 8);
    uint32_t infoLength = read12(section + 10);
    if (12 + infoLength > end) return;
    // Descriptors: the CA descriptor names the ECM PID a descrambler needs.
    auto takeDescriptors = [&](uint32_t from, uint32_t to) {
        while (from + 2 <= to) {
            uint8_t tag = section[from];
            uint32_t size = section[from + 1];
            if (from + 2 + size > to) return false;
            if (tag == descriptorCa && size >= 4) {
                uint16_t ecm = read13(section + from + 4);
                if (!isTablePid(ecm, filter->pmtPid)) setPass(pass, ecm);
            }
            from += 2 + size;
        }
        return from == to;
    };
    if (!takeDescriptors(12, 12 + infoLength)) return;
    uint32_t at = 12 + infoLength;
    while (at < end) {
        if (at + 5 > end) return;
        uint16_t pid = read13(section + at + 1);
        uint32_t esInfo = read12(section + at + 3);
        if (at + 5 + esInfo > end) return;
        if (!takeDescriptors(at + 5, at + 5 + esInfo)) return;
        if (!isTablePid(pid, filter->pmtPid)) setPass(pass, pid);
        at += 5 + esInfo;
    }
    if (!isTablePid(pcrPid, filter->pmtPid)) setPass(pass, pcrPid);
    memcpy(filter->pass, pass, sizeof pass);
    memcpy(filter->pmt, section, length);
    filter->pmtLength = length;
    filter->pmtVersion = static_cast<uint8_t>(section[5] >> 1 & 0x1F);
    filter->havePmt = true;
    if (!filter->started) {
        // The first packets a player gets: the PAT, then the PMT.
        if (filter->patLength == 0) return;
        writePat(filter, out);
        filter->started = true;
    }
    writePmt(filter, out);
}

void takeSdt(TsFilter* filter, const uint8_t* section, uint32_t length, Output* out) {
    if (section[0] != tableSdtActual || !soundSection(section, length, 15)) return;
    uint32_t end = length - 4;
    for (uint32_t at = 11; at + 5 <= end;) {
        uint32_t entry = 5 + read12(section + at + 3);
        if (at + entry > end) return;
        if (read16(section + at) == filter->serviceId) {
            // The section's head, this service alone, a new CRC: players list
            // every service an SDT names.
            uint8_t cut[longestPsiSection];
            uint32_t cutLength = 11 + entry + 4;
            memcpy(cut, section, 11);
            memcpy(cut + 11, section + at, entry);
            cut[1] = static_cast<uint8_t>((section[1] & 0xF0) | ((cutLength - 3) >> 8 & 0x0F));
            cut[2] = static_cast<uint8_t>(cutLength - 3);
            cut[6] = 0;
            cut[7] = 0;
            putCrc(cut, cutLength);
            writeSection(filter, slotSdt, sdtPid, cut, cutLength, out);
            return;
        }
        at += entry;
    }
}

void takeEit(TsFilter* filter, const uint8_t* section, uint32_t length, Output* out) {
    uint8_t table = section[0];
    bool actual = table == tableEitPresentActual || (table >= tableEitScheduleFirst && table <= tableEitScheduleLast);
    if (!actual || !soundSection(section, length, 18) || read16(section + 3) != filter->serviceId) return;
    writeSection(filter, slotEit, eitPid, section, length, out);
}

void takeTime(TsFilter* filter, const uint8_t* section, uint32_t length, Output* out) {
    if (section[0] == tableTdt && length == 8) {
        writeSection(filter, slotTime, timePid, section, length, out);
    } else if (section[0] == tableTot && length >= 14 && tsSectionCrc(section, length) == 0) {
        writeSection(filter, slotTime, timePid, section, length, out);
    }
}

void takeSection(TsFilter* filter, int slot, const uint8_t* section, uint32_t length, Output* out) {
    switch (slot) {
    case slotPat:
        takePat(filter, section, length, out);
        break;
    case slotPmt:
        takePmt(filter, section, length, out);
        break;
    case slotSdt:
        if (filter->started) takeSdt(filter, section, length, out);
        break;
    case slotEit:
        if (filter->started) takeEit(filter, section, length, out);
        break;
    default:
        if (filter->started) takeTime(filter, section, length, out);
        break;
    }
}

// The length a section's head announces, or 0 while fewer than its three
// head bytes are there.
uint32_t announcedLength(const uint8_t* bytes, uint32_t have) {
    return have < 3 ? 0 : 3 + read12(bytes + 1);
}

// Takes the bytes of sections that begin in this packet, from `at` on:
// whole ones are handled at once, the last may continue in later packets.
void beginSections(TsFilter* filter, int slot, const uint8_t* at, uint32_t left, Output* out) {
    TsSectionReader* reader = &filter->readers[slot];
    while (left > 0 && at[0] != 0xFF) {  // 0xFF: stuffing to the end
        uint32_t length = announcedLength(at, left);
        if (length == 0) {
            // The head itself goes on in the next packet.
            memcpy(reader->bytes, at, left);
            reader->length = left;
            reader->gathering = true;
            return;
        }
        if (length > longestFor(slot)) {
            filter->sectionsDropped++;
            return;
        }
        if (length > left) {
            memcpy(reader->bytes, at, left);
            reader->length = left;
            reader->gathering = true;
            return;
        }
        takeSection(filter, slot, at, length, out);
        at += length;
        left -= length;
    }
}

// Adds `count` bytes to the section in progress; when it is complete it is
// handled, and what follows it in this packet is stuffing (a new section
// only begins where a packet says so).
void continueSection(TsFilter* filter, int slot, const uint8_t* bytes, uint32_t count, Output* out) {
    TsSectionReader* reader = &filter->readers[slot];
    if (!reader->gathering) return;
    uint32_t limit = longestFor(slot);
    uint32_t room = limit - reader->length;
    uint32_t take = count < room ? count : room;
    memcpy(reader->bytes + reader->length, bytes, take);
    reader->length += take;
    uint32_t length = announcedLength(reader->bytes, reader->length);
    if (length == 0) return;
    if (length > limit) {
        filter->sectionsDropped++;
        reader->gathering = false;
        return;
    }
    if (reader->length < length) return;
    reader->gathering = false;
    takeSection(filter, slot, reader->bytes, length, out);
}

// One packet of a table's PID.
void readTablePacket(TsFilter* filter, int slot, const uint8_t* packet, const uint8_t* payload, uint32_t count,
                     Output* out) {
    TsSectionReader* reader = &filter->readers[slot];
    int counter = packet[3] & 0x0F;
    if (reader->lastCounter >= 0) {
        if (counter == reader->lastCounter) return;  // a repeated packet
        if (counter != ((reader->lastCounter + 1) & 0x0F)) reader->gathering = false;  // a lost one
    }
    reader->lastCounter = counter;
    if (count == 0) return;
    if (packet[1] & 0x40) {
        uint32_t pointer = payload[0];
        if (pointer + 1 > count) {
            reader->gathering = false;
            return;
        }
        // The pointer's bytes end the section in progress; then new ones begin.
        continueSection(filter, slot, payload + 1, pointer, out);
        reader->gathering = false;
        beginSections(filter, slot, payload + 1 + pointer, count - 1 - pointer, out);
    } else {
        continueSection(filter, slot, payload, count, out);
    }
}

}  // namespace

uint32_t tsSectionCrc(const uint8_t* bytes, size_t count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) crc = (crc << 8) ^ crcTable.entries[((crc >> 24) ^ bytes[i]) & 0xFF];
    return crc;
}

void initTsFilter(TsFilter* filter, uint16_t serviceId) {
    memset(filter, 0, sizeof *filter);
    filter->serviceId = serviceId;
    filter->pmtPid = -1;
    for (TsSectionReader& reader : filter->readers) reader.lastCounter = -1;
}

uint32_t filterTsPacket(TsFilter* filter, const uint8_t* packet, uint8_t* out, uint32_t roomPackets) {
    // No sync byte, or the tuner's own mark of a damaged packet.
    if (packet[0] != 0x47 || (packet[1] & 0x80)) return 0;
    uint16_t pid = read13(packet + 1);
    Output output = {out, roomPackets, 0};
    if (filter->started && inPass(filter->pass, pid)) {
        if (roomPackets == 0) return 0;
        memcpy(out, packet, tsPacketSize);
        return 1;
    }
    int slot = pid == patPid ? slotPat
               : static_cast<int>(pid) == filter->pmtPid ? slotPmt
               : pid == sdtPid ? slotSdt
               : pid == eitPid ? slotEit
               : pid == timePid ? slotTime
                                 : -1;
    if (slot < 0) return 0;
    uint32_t control = packet[3] >> 4 & 0x03;
    if (control == 0) return 0;  // reserved: no payload and no adaptation field
    uint32_t start = 4;
    if (control & 0x02) start += 1 + packet[4];
    // An adaptation field that claims more than the packet has is garbage.
    if (start > tsPacketSize) return 0;
    // The counter counts payload packets only.
    if ((control & 0x01) == 0) return 0;
    readTablePacket(filter, slot, packet, packet + start, tsPacketSize - start, &output);
    return output.written;
}
