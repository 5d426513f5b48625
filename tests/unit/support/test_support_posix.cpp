// Implements test_support.h on POSIX systems.
#include "test_support.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "korvane/host_link.h"
#include "korvane/host_message.h"
#include "platform/clock.h"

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
        int count = netReceiveNow(socket, buffer, sizeof buffer);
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

// The host link looks for Korvane's window as a socket in
// $XDG_RUNTIME_DIR/korvane; the stand-in listens there, in a folder of its
// own, and answers one message per connection as Korvane does.
namespace {
struct FakeHost {
    std::string runtime;
    std::string oldRuntime;
    bool hadRuntime = false;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> notices{0};
    std::thread thread;
};
FakeHost* fakeHost = nullptr;

void serveFakeHost(FakeHost* host) {
    while (!host->stop.load()) {
        pollfd ready = {host->listener, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        int client = accept(host->listener, nullptr, nullptr);
        if (client < 0) continue;
        uint64_t deadline = clockMonotonicMs() + 2000;
        HostRequest request;
        if (hostReadRequest(client, &request, deadline)) {
            switch (request.message) {
            case hostMessageGetTitle: {
                std::string title = std::string(hostTitlePrefixUtf8) + " [test]";
                uint32_t length = hostTitleReplyLength(static_cast<uint32_t>(title.size()), request.wParam);
                hostWriteTitle(client, title.data(), length, deadline);
                break;
            }
            case hostMessagePresence: hostWriteResult(client, queryWParam, deadline); break;
            case hostMessageCapacity: hostWriteResult(client, 2, deadline); break;
            case hostMessageNotify:
                ++host->notices;
                hostWriteResult(client, 0, deadline);
                break;
            default: hostWriteResult(client, 0, deadline); break;
            }
        }
        close(client);
    }
}
}  // namespace

bool startFakeHost() {
    if (fakeHost) return true;
    FakeHost* host = new FakeHost;
    host->runtime = makeTempFolder();
    const char* old = getenv("XDG_RUNTIME_DIR");
    host->hadRuntime = old != nullptr;
    if (old) host->oldRuntime = old;
    std::string folder = host->runtime + "/korvane";
    char className[16];
    hostWindowClassName(0, className, sizeof className);
    std::string path = folder + "/" + className + ".window";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    bool ok = !host->runtime.empty() && mkdir(folder.c_str(), 0700) == 0 && path.size() < sizeof address.sun_path;
    if (ok) {
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        host->listener = socket(AF_UNIX, SOCK_STREAM, 0);
        ok = host->listener >= 0 && bind(host->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             listen(host->listener, 16) == 0;
    }
    if (!ok) {
        if (host->listener >= 0) close(host->listener);
        removeFolder(host->runtime);
        delete host;
        return false;
    }
    setenv("XDG_RUNTIME_DIR", host->runtime.c_str(), 1);
    host->thread = std::thread(serveFakeHost, host);
    fakeHost = host;
    return true;
}

int stopFakeHost() {
    if (!fakeHost) return 0;
    FakeHost* host = fakeHost;
    fakeHost = nullptr;
    host->stop = true;
    host->thread.join();
    close(host->listener);
    if (host->hadRuntime) {
        setenv("XDG_RUNTIME_DIR", host->oldRuntime.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    removeFolder(host->runtime);
    int notices = host->notices.load();
    delete host;
    return notices;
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
