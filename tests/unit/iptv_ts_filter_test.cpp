// The service filter over hand-made transport streams: tables built here
// section by section (with their CRCs), cut into packets, fed through the
// filter, and what comes out read back as a player would read it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "iptv/ts_filter.h"

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<Bytes> Packets;

void put16(Bytes* out, unsigned value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

// A long-form section: table id, extension, version, then `body`; length and
// CRC filled in. `badCrc` spoils the CRC.
Bytes section(uint8_t table, unsigned extension, unsigned version, const Bytes& body, bool badCrc = false,
              unsigned sectionNumber = 0, unsigned lastSection = 0) {
    Bytes s = {table, 0, 0};
    put16(&s, extension);
    s.push_back(static_cast<uint8_t>(0xC1 | (version & 0x1F) << 1));
    s.push_back(static_cast<uint8_t>(sectionNumber));
    s.push_back(static_cast<uint8_t>(lastSection));
    s.insert(s.end(), body.begin(), body.end());
    unsigned length = static_cast<unsigned>(s.size()) + 4 - 3;
    s[1] = static_cast<uint8_t>(0xB0 | length >> 8);
    s[2] = static_cast<uint8_t>(length);
    uint32_t crc = tsSectionCrc(s.data(), s.size());
    if (badCrc) crc ^= 1;
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<uint8_t>(crc >> shift));
    return s;
}

struct Programme {
    unsigned number;
    unsigned pmtPid;
};

Bytes pat(unsigned tsid, unsigned version, const std::vector<Programme>& programmes, bool badCrc = false) {
    Bytes body;
    for (const Programme& p : programmes) {
        put16(&body, p.number);
        put16(&body, 0xE000 | p.pmtPid);
    }
    return section(0x00, tsid, version, body, badCrc);
}

struct Elementary {
    uint8_t type;
    unsigned pid;
};

Bytes pmt(unsigned programme, unsigned version, unsigned pcrPid, const std::vector<Elementary>& streams,
          unsigned ecmPid = 0) {
    Bytes body;
    put16(&body, 0xE000 | pcrPid);
    Bytes info;
    if (ecmPid) info = {0x09, 4, 0x00, 0x05, static_cast<uint8_t>(0xE0 | ecmPid >> 8), static_cast<uint8_t>(ecmPid)};
    put16(&body, 0xF000 | static_cast<unsigned>(info.size()));
    body.insert(body.end(), info.begin(), info.end());
    for (const Elementary& e : streams) {
        body.push_back(e.type);
        put16(&body, 0xE000 | e.pid);
        put16(&body, 0xF000);
    }
    return section(0x02, programme, version, body);
}

Bytes sdt(unsigned tsid, const std::vector<unsigned>& services) {
    Bytes body;
    put16(&body, 0x0001);  // original network
    body.push_back(0xFF);
    for (unsigned service : services) {
        put16(&body, service);
        body.push_back(0xFC);
        Bytes name = {0x48, 3, 0x01, 0, static_cast<uint8_t>('0' + service % 10)};
        put16(&body, 0x8000 | static_cast<unsigned>(name.size()));
        body.insert(body.end(), name.begin(), name.end());
    }
    return section(0x42, tsid, 0, body);
}

Bytes eit(uint8_t table, unsigned service) {
    Bytes body;
    put16(&body, 0x7FE0);
    put16(&body, 0x0001);
    body.push_back(0);
    body.push_back(table);
    return section(table, service, 0, body);
}

// Sections cut into packets of `pid`, one after another (each new section
// in a packet of its own unless `packed`), continuity counters from `*cc`.
Packets packetise(unsigned pid, const std::vector<Bytes>& sections, int* cc, bool packed = false) {
    Bytes all;
    std::vector<size_t> starts;
    for (const Bytes& s : sections) {
        starts.push_back(all.size());
        all.insert(all.end(), s.begin(), s.end());
    }
    Packets out;
    size_t at = 0;
    size_t nextStart = 0;
    while (at < all.size()) {
        Bytes p = {0x47, static_cast<uint8_t>(pid >> 8 & 0x1F), static_cast<uint8_t>(pid),
                   static_cast<uint8_t>(0x10 | (*cc & 15))};
        *cc = (*cc + 1) & 15;
        size_t packetEnd = at + 184;
        bool starts_here = nextStart < starts.size() && starts[nextStart] < packetEnd - 1;
        if (starts_here) {
            p[1] |= 0x40;
            p.push_back(static_cast<uint8_t>(starts[nextStart] - at));
        }
        while (p.size() < 188 && at < all.size()) {
            if (!packed && p.size() > 5 && nextStart + 1 < starts.size() && at == starts[nextStart + 1]) break;
            p.push_back(all[at++]);
        }
        while (nextStart < starts.size() && starts[nextStart] < at) ++nextStart;
        p.resize(188, 0xFF);
        out.push_back(p);
    }
    return out;
}

Bytes esPacket(unsigned pid, int cc, uint8_t fill) {
    Bytes p(188, fill);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(pid >> 8 & 0x1F);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | (cc & 15));
    return p;
}

// An adaptation-field-only packet (a PCR carrier).
Bytes adaptationOnly(unsigned pid, int cc, uint8_t length = 183) {
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(pid >> 8 & 0x1F);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x20 | (cc & 15));
    p[4] = length;
    p[5] = 0x10;
    return p;
}

// What a player reads from the output: tables by PID, the packets of every
// PID, and whether every PID's counters run on.
struct Seen {
    Packets packets;
    std::map<unsigned, std::vector<Bytes>> sections;  // whole sections, by PID
    bool countersRun = true;
    unsigned pidOf(size_t i) const { return (packets[i][1] & 0x1F) << 8 | packets[i][2]; }
};

Seen run(TsFilter* filter, const Packets& input) {
    Seen seen;
    std::vector<uint8_t> out(tsFilterOutRoom * 188);
    for (const Bytes& packet : input) {
        uint32_t n = filterTsPacket(filter, packet.data(), out.data(), tsFilterOutRoom);
        EXPECT_LE(n, tsFilterOutRoom);
        for (uint32_t i = 0; i < n; ++i) seen.packets.emplace_back(out.begin() + i * 188, out.begin() + (i + 1) * 188);
    }
    std::map<unsigned, int> last;
    std::map<unsigned, Bytes> gathering;
    for (size_t i = 0; i < seen.packets.size(); ++i) {
        const Bytes& p = seen.packets[i];
        EXPECT_EQ(p[0], 0x47);
        unsigned pid = seen.pidOf(i);
        int cc = p[3] & 15;
        if ((p[3] & 0x10) && last.count(pid) && cc != ((last[pid] + 1) & 15)) seen.countersRun = false;
        if (p[3] & 0x10) last[pid] = cc;
        if (pid == 0 || pid == 0x11 || pid == 0x12 || pid == 0x14 || pid == 0x100 || pid == 0x200) {
            Bytes& g = gathering[pid];
            if (p[1] & 0x40) {
                g.assign(p.begin() + 5 + p[4], p.end());
            } else {
                g.insert(g.end(), p.begin() + 4, p.end());
            }
            if (g.size() >= 3) {
                size_t length = 3 + ((g[1] & 0x0F) << 8 | g[2]);
                if (g.size() >= length) {
                    seen.sections[pid].emplace_back(g.begin(), g.begin() + length);
                    g.clear();
                }
            }
        }
    }
    return seen;
}

Packets join(std::initializer_list<Packets> parts) {
    Packets all;
    for (const Packets& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Two programmes and a third in the PAT: 0x400 (PMT 0x100: video 0x111,
// audio 0x112, PCR 0x111) and 0x401 (PMT 0x200: 0x211, 0x212).
struct Multiplex {
    int cc[0x2000] = {};
    Packets patPackets(unsigned version = 3, bool badCrc = false) {
        return packetise(0, {pat(0x7FE0, version, {{0, 0x10}, {0x400, 0x100}, {0x401, 0x200}, {0x402, 0x300}}, badCrc)},
                         &cc[0]);
    }
    Packets pmts(unsigned version = 1) {
        return join({packetise(0x100, {pmt(0x400, version, 0x111, {{0x02, 0x111}, {0x04, 0x112}})}, &cc[0x100]),
                     packetise(0x200, {pmt(0x401, 0, 0x211, {{0x02, 0x211}, {0x04, 0x212}})}, &cc[0x200])});
    }
    Packets media(uint8_t fill = 0xAA) {
        Packets p;
        for (unsigned pid : {0x111u, 0x112u, 0x211u, 0x212u, 0x1FFFu, 0x30u}) p.push_back(esPacket(pid, cc[pid]++, fill));
        return p;
    }
};

std::vector<unsigned> pidsOf(const Seen& seen) {
    std::vector<unsigned> pids;
    for (size_t i = 0; i < seen.packets.size(); ++i) pids.push_back(seen.pidOf(i));
    return pids;
}

TEST(TsFilter, CrcOfKnownSections) {
    // A PAT of one programme as encoders write it; its CRC over the whole
    // section is 0.
    Bytes known = pat(0x0001, 0, {{1, 0x1000}});
    EXPECT_EQ(tsSectionCrc(known.data(), known.size()), 0u);
    EXPECT_EQ(tsSectionCrc(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x0376E6E7u);
}

TEST(TsFilter, OneProgrammeOfSeveralStartsOnPatAndPmt) {
    Multiplex m;
    TsFilter filter;
    initTsFilter(&filter, 0x400);
    // Media before the tables is dropped: a player starts on PAT and PMT.
    Seen seen = run(&filter, join({m.media(), m.patPackets(), m.media(), m.pmts(), m.media(), m.patPackets()}));
    std::vector<unsigned> expected = {0x0000, 0x0100, 0x111, 0x112, 0x0000};
    EXPECT_EQ(pidsOf(seen), expected);
    ASSERT_EQ(seen.sections[0].size(), 2u);
    const Bytes& written = seen.sections[0][0];
    EXPECT_EQ(tsSectionCrc(written.data(), written.size()), 0u);
    EXPECT_EQ(written, pat(0x7FE0, 3, {{0x400, 0x100}}));
    ASSERT_EQ(seen.sections[0x100].size(), 1u);
    EXPECT_EQ(seen.sections[0x100][0], pmt(0x400, 1, 0x111, {{0x02, 0x111}, {0x04, 0x112}}));
    EXPECT_TRUE(seen.countersRun);
    // The elementary packets are the source's own bytes.
    EXPECT_EQ(seen.packets[2], esPacket(0x111, 2, 0xAA));
}

TEST(TsFilter, TablesAndTheirChanges) {
    struct Case {
        const char* name;
        unsigned service;
        std::vector<unsigned> pids;  // what comes out of the case's input
    };
    // Each case feeds: PAT, PMTs, media; then its change; then media again.
    Multiplex base;
    Packets start = join({base.patPackets(), base.pmts()});
    TsFilter filter;

    // PMT version change: audio moves from 0x112 to 0x113.
    initTsFilter(&filter, 0x400);
    run(&filter, start);
    Packets changed = join({packetise(0x100, {pmt(0x400, 2, 0x111, {{0x02, 0x111}, {0x04, 0x113}})}, &base.cc[0x100]),
                            {esPacket(0x112, 0, 1), esPacket(0x113, 0, 1)}});
    Seen seen = run(&filter, changed);
    EXPECT_EQ(pidsOf(seen), (std::vector<unsigned>{0x100, 0x113}));
    EXPECT_EQ((seen.sections[0x100][0][5] >> 1) & 0x1F, 2);

    // A PAT with a new version moves the PMT: the old PMT PID is dropped and
    // the written PAT follows the source's version.
    initTsFilter(&filter, 0x400);
    run(&filter, start);
    Packets moved = join({packetise(0, {pat(0x7FE0, 4, {{0x400, 0x150}, {0x401, 0x200}})}, &base.cc[0]),
                          base.pmts(), packetise(0x150, {pmt(0x400, 0, 0x121, {{0x1B, 0x121}})}, &base.cc[0x150]),
                          {esPacket(0x111, 9, 1), esPacket(0x121, 0, 1)}});
    seen = run(&filter, moved);
    EXPECT_EQ(pidsOf(seen), (std::vector<unsigned>{0x000, 0x150, 0x121}));
    EXPECT_EQ(seen.sections[0][0], pat(0x7FE0, 4, {{0x400, 0x150}}));

    // A PAT with a bad CRC changes nothing and is not written.
    initTsFilter(&filter, 0x400);
    run(&filter, start);
    seen = run(&filter, join({base.patPackets(5, true), base.media()}));
    EXPECT_EQ(pidsOf(seen), (std::vector<unsigned>{0x111, 0x112}));

    // A service not in the PAT gets nothing at all.
    initTsFilter(&filter, 0x999);
    seen = run(&filter, join({start, base.media()}));
    EXPECT_TRUE(seen.packets.empty());
}

TEST(TsFilter, SectionsAcrossPacketsAndSharingOne) {
    Multiplex m;
    // A PMT with enough streams to need three packets.
    std::vector<Elementary> many;
    for (unsigned i = 0; i < 80; ++i) many.push_back({0x06, 0x400 + i});
    Bytes big = pmt(0x400, 0, 0x400, many);
    ASSERT_GT(big.size(), 184u * 2);
    TsFilter filter;
    initTsFilter(&filter, 0x400);
    Seen seen = run(&filter, join({m.patPackets(), packetise(0x100, {big}, &m.cc[0x100]), {esPacket(0x445, 0, 7)}}));
    ASSERT_EQ(seen.sections[0x100].size(), 1u);
    EXPECT_EQ(seen.sections[0x100][0], big);
    EXPECT_EQ(seen.pidOf(seen.packets.size() - 1), 0x445u);

    // The same PMT with a packet lost in the middle: nothing is written.
    initTsFilter(&filter, 0x400);
    Packets cut = packetise(0x100, {big}, &m.cc[0x100]);
    cut.erase(cut.begin() + 1);
    seen = run(&filter, join({m.patPackets(), cut}));
    EXPECT_TRUE(seen.packets.empty());

    // SDT and EIT in one packet each, packed back to back, with the TOT:
    // the SDT is cut to the service, EIT of other services dropped.
    initTsFilter(&filter, 0x401);
    Packets tables = join({m.patPackets(), m.pmts(),
                           packetise(0x11, {sdt(0x7FE0, {0x400, 0x401, 0x402})}, &m.cc[0x11]),
                           packetise(0x12, {eit(0x4E, 0x400), eit(0x4E, 0x401), eit(0x4F, 0x401), eit(0x50, 0x401)},
                                     &m.cc[0x12], true)});
    seen = run(&filter, tables);
    ASSERT_EQ(seen.sections[0x11].size(), 1u);
    EXPECT_EQ(seen.sections[0x11][0], sdt(0x7FE0, {0x401}));
    ASSERT_EQ(seen.sections[0x12].size(), 2u);
    EXPECT_EQ(seen.sections[0x12][0], eit(0x4E, 0x401));
    EXPECT_EQ(seen.sections[0x12][1], eit(0x50, 0x401));
    EXPECT_TRUE(seen.countersRun);
}

TEST(TsFilter, HostilePackets) {
    Multiplex m;
    Packets start = join({m.patPackets(), m.pmts()});
    struct Case {
        const char* name;
        Bytes packet;
        size_t written;  // packets out
    };
    Bytes pcrOnly = adaptationOnly(0x111, 0);
    Bytes longAdaptation = esPacket(0x000, 0, 0);
    longAdaptation[3] = 0x30;
    longAdaptation[4] = 200;  // more than the packet holds
    Bytes pointerPast = esPacket(0x000, 0, 0);
    pointerPast[1] |= 0x40;
    pointerPast[4] = 190;  // the pointer leaves the packet
    Bytes hugeSection = esPacket(0x000, 0, 0);
    hugeSection[1] |= 0x40;
    hugeSection[4] = 0;
    hugeSection[5] = 0x00;
    hugeSection[6] = 0xBF;  // section_length 0xFFF
    hugeSection[7] = 0xFF;
    Bytes noSync = esPacket(0x111, 0, 0);
    noSync[0] = 0x48;
    Bytes errorMark = esPacket(0x111, 0, 0);
    errorMark[1] |= 0x80;
    Bytes reserved = esPacket(0x111, 0, 0);
    reserved[3] = 0x00;
    const Case cases[] = {
        {"adaptation field only, on a passed PID", pcrOnly, 1},
        {"adaptation field only, on the PAT", adaptationOnly(0x000, 0), 0},
        {"adaptation length beyond the packet", longAdaptation, 0},
        {"pointer field beyond the packet", pointerPast, 0},
        {"section longer than any table", hugeSection, 0},
        {"no sync byte", noSync, 0},
        {"transport error", errorMark, 0},
        {"null packet", esPacket(0x1FFF, 0, 0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TsFilter filter;
        initTsFilter(&filter, 0x400);
        run(&filter, start);
        Seen seen = run(&filter, {c.packet});
        EXPECT_EQ(seen.packets.size(), c.written);
        // The filter goes on as before.
        seen = run(&filter, m.media());
        EXPECT_EQ(pidsOf(seen), (std::vector<unsigned>{0x111, 0x112}));
    }
}

TEST(TsFilter, RandomBytesStayInside) {
    // Packets of random bytes on the table PIDs, with the sync byte: no
    // read or write leaves the buffers (AddressSanitizer watches), and
    // what comes out is whole packets.
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return static_cast<uint8_t>(state >> 16);
    };
    TsFilter filter;
    initTsFilter(&filter, 0x400);
    Multiplex m;
    run(&filter, join({m.patPackets(), m.pmts()}));
    Packets noise;
    const unsigned pids[] = {0x000, 0x100, 0x011, 0x012, 0x014, 0x111};
    for (int i = 0; i < 20000; ++i) {
        Bytes p(188);
        for (uint8_t& b : p) b = next();
        p[0] = 0x47;
        unsigned pid = pids[i % 6];
        p[1] = static_cast<uint8_t>((p[1] & 0x40) | pid >> 8);
        p[2] = static_cast<uint8_t>(pid);
        noise.push_back(p);
    }
    Seen seen = run(&filter, noise);
    for (const Bytes& p : seen.packets) EXPECT_EQ(p.size(), 188u);
}

}  // namespace
