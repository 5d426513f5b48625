// The ring is a file that any process of our user can cut short or remove
// while it is mapped. Whatever happens to it, a read of the view never ends
// the process: a read of a page that is gone reads zeros and the view counts
// as lost, and the file's state says whether the ring is still whole. A
// fault outside a ring view still ends the process as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "korvane/host_link.h"
#include "relay/stream_sender.h"

namespace {

namespace stdfs = std::filesystem;

const size_t page = 4096;

// A runtime folder with a sound ring file of our own, XDG_RUNTIME_DIR
// pointing at it while the fixture lives.
struct RingFolder {
    stdfs::path root;
    stdfs::path ring;
    std::string savedXdg;
    bool hadXdg;

    RingFolder() {
        char pattern[] = "/tmp/zl-ring-XXXXXX";
        root = mkdtemp(pattern);
        mkdir((root / "korvane").c_str(), 0700);
        mkdir((root / "korvane" / "shm").c_str(), 0700);
        ring = root / "korvane" / "shm" / "Korvane-SMH";
        int fd = open(ring.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_EQ(ftruncate(fd, ringMappedSize), 0);
        for (uint32_t area = 0; area < ringAreaCount; area++) {
            const uint32_t header[2] = {100 + area, ringSlotCount};
            EXPECT_EQ(pwrite(fd, header, sizeof header, (off_t)area * ringAreaSize), (ssize_t)sizeof header);
            uint8_t packet[ringPacketSize];
            memset(packet, 0x47, sizeof packet);
            for (uint32_t slot = 0; slot < 200; slot++)
                pwrite(fd, packet, sizeof packet, (off_t)area * ringAreaSize + ringAreaHeaderSize + slot * ringPacketSize);
        }
        close(fd);
        const char* xdg = getenv("XDG_RUNTIME_DIR");
        hadXdg = xdg != nullptr;
        if (hadXdg) savedXdg = xdg;
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    }
    ~RingFolder() {
        if (hadXdg)
            setenv("XDG_RUNTIME_DIR", savedXdg.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        stdfs::remove_all(root);
    }
};

// What a reader of the ring reads: every area's write position and the
// packets up to it, as the sender copies them.
uint32_t readEverything(const uint8_t* view) {
    uint32_t sum = 0;
    uint8_t batch[8 * ringPacketSize];
    for (uint32_t area = 0; area < ringAreaCount; area++) {
        const uint8_t* base = ringArea(view, area);
        uint32_t writeIndex = ringWriteIndex(base);
        sum += writeIndex;
        uint32_t readIndex = 0;
        while (readIndex != writeIndex) {
            uint32_t copied = copyRingPackets(base, &readIndex, writeIndex, batch, 8);
            if (copied == 0) break;
            sum += batch[0];
        }
        // The far end of the area as well.
        uint32_t last = ringSlotCount - 1;
        sum += copyRingPackets(base, &last, 0, batch, 8);
    }
    return sum;
}

TEST(KorvaneRingGuard, ACutOrRemovedRingIsLostNeverFatal) {
    struct Case {
        const char* what;
        off_t length;      // -1: the file is removed instead
        bool readsMissing; // some page read lies wholly past the new end
    };
    const Case cases[] = {
        {"cut to nothing", 0, true},
        {"cut inside area 0", 1000000, true},
        {"cut inside the last area", 3 * (off_t)ringAreaSize - 40 * (off_t)page, true},
        {"cut within the last page", (off_t)ringMappedSize - 1, false},
        {"removed", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RingFolder folder;
        HostRing ring = hostOpenRing("Korvane-SMH");
        ASSERT_TRUE(isOpenRing(ring));
        const uint8_t* view = hostMapRing(ring, ringMappedSize);
        ASSERT_NE(view, nullptr);
        EXPECT_FALSE(hostRingLost(view));
        EXPECT_TRUE(hostRingWhole(ring, ringMappedSize));
        EXPECT_EQ(ringWriteIndex(ringArea(view, 3)), 103u);
        readEverything(view);
        EXPECT_FALSE(hostRingLost(view));

        if (c.length < 0)
            ASSERT_EQ(unlink(folder.ring.c_str()), 0);
        else
            ASSERT_EQ(truncate(folder.ring.c_str(), c.length), 0);
        readEverything(view);
        EXPECT_EQ(hostRingLost(view), c.readsMissing);
        EXPECT_FALSE(hostRingWhole(ring, ringMappedSize));
        if (c.readsMissing) {
            // From then on the whole view reads zeros, the pages that were
            // still there included: nothing half-read passes as a packet.
            EXPECT_EQ(ringWriteIndex(ringArea(view, 0)), 0u);
            EXPECT_EQ(ringSlot(ringArea(view, 0), 0)[0], 0);
        }
        hostUnmapRing(view, ringMappedSize);
        hostCloseRing(ring);
    }
}

TEST(KorvaneRingGuard, ANewViewStartsWhole) {
    // The address of a lost view may come back for the next ring.
    for (int round = 0; round < 3; round++) {
        RingFolder folder;
        HostRing ring = hostOpenRing("Korvane-SMH");
        const uint8_t* view = hostMapRing(ring, ringMappedSize);
        ASSERT_NE(view, nullptr);
        EXPECT_FALSE(hostRingLost(view));
        ASSERT_EQ(truncate(folder.ring.c_str(), 0), 0);
        readEverything(view);
        EXPECT_TRUE(hostRingLost(view));
        hostUnmapRing(view, ringMappedSize);
        hostCloseRing(ring);
    }
}

// A file cut short under a mapping of its own, read past its new end.
void readPastTheEndOfAnotherFile() {
    char name[] = "/tmp/zl-other-XXXXXX";
    int fd = mkstemp(name);
    if (ftruncate(fd, 4 * page) != 0) return;
    const volatile uint8_t* other = (const volatile uint8_t*)mmap(nullptr, 4 * page, PROT_READ, MAP_SHARED, fd, 0);
    unlink(name);
    if (ftruncate(fd, 0) != 0) return;
    // The guard is in place: a ring is mapped while the fault happens.
    RingFolder folder;
    HostRing ring = hostOpenRing("Korvane-SMH");
    const uint8_t* view = hostMapRing(ring, ringMappedSize);
    if (view == nullptr) return;
    uint8_t value = other[2 * page];
    fprintf(stderr, "read %u and lived\n", value);
    exit(0);
}

TEST(KorvaneRingGuardDeathTest, AFaultOutsideARingStillEndsTheProcess) {
    // Killed by SIGBUS without a word, or AddressSanitizer's report of it.
    EXPECT_DEATH(readPastTheEndOfAnotherFile(), "BUS|^$");
}

}  // namespace
