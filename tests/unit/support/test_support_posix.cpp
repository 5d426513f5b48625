// Implements test_support.h on POSIX systems.
#include "test_support.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

bool openSocketPair(SocketHandle ends[2]) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    ends[0] = fds[0];
    ends[1] = fds[1];
    return true;
}

void closeAbruptly(SocketHandle socket) {
    // A closed end of a local pair fails the other side's next send at once.
    close(static_cast<int>(socket));
}

std::string receiveWaiting(SocketHandle socket, int quietMs) {
    std::string all;
    char buffer[65536];
    while (netWaitReadable(socket, quietMs) == 1) {
        int count = netReceive(socket, buffer, sizeof buffer);
        if (count <= 0) break;
        all.append(buffer, static_cast<size_t>(count));
    }
    return all;
}

std::string makeTempFolder() {
    char name[] = "/tmp/zl-unit-XXXXXX";
    return mkdtemp(name) ? std::string(name) : std::string();
}

void removeFolder(const std::string& path) {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

int permissionBits(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 0777);
}

std::string referenceMd5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// The wall clock as this process reads it: clock_gettime is taken over for
// the test program, so CLOCK_REALTIME can be stepped without touching the
// system's clock. Every other clock passes through unchanged.
static std::atomic<int64_t> wallClockShift(0);

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
    int result = static_cast<int>(syscall(SYS_clock_gettime, clock, now));
    if (result == 0 && clock == CLOCK_REALTIME) now->tv_sec += static_cast<time_t>(wallClockShift.load());
    return result;
}

bool shiftWallClock(int64_t seconds) {
    wallClockShift.store(seconds);
    return true;
}

// Sockets and the crypto provider for the whole run, as the shell starts them.
namespace {
struct PlatformEnvironment : ::testing::Environment {
    void SetUp() override {
        ASSERT_TRUE(netStartup());
    }
};
const ::testing::Environment* const platformEnvironment =
    ::testing::AddGlobalTestEnvironment(new PlatformEnvironment);
}  // namespace
