// Implements test_support.h on Windows (run under Wine): loopback TCP pairs,
// folders under GetTempPath, and MD5 from a CryptoAPI provider of its own.
#include "test_support.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <filesystem>

#include "platform/crypto.h"

// Connects a client to a short-lived listener over loopback and accepts that connection, since one
// thread has to make both ends. The listener is closed on success and on failure alike, so on
// success only the two ends remain for the caller to close.
bool openSocketPair(SocketHandle ends[2]) {
    SocketHandle listener = netOpenListener(0, 1);
    if (listener == invalidSocket) return false;
    sockaddr_in address;
    int size = sizeof address;
    getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address), &size);
    // Only the port is wanted from the bound address: the listener asked for port 0, so
    // getsockname tells which one it got. The host part becomes 127.0.0.1.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    bool ok = client != INVALID_SOCKET &&
              connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    PeerAddress peer;
    SocketHandle accepted = ok ? netAccept(listener, &peer) : invalidSocket;
    netClose(listener);
    // A failed connect also lands here, because the accept is then skipped and the handle stays
    // invalid.
    if (accepted == invalidSocket) {
        if (client != INVALID_SOCKET) closesocket(client);
        return false;
    }
    ends[0] = accepted;
    ends[1] = static_cast<SocketHandle>(client);
    return true;
}

void closeAbruptly(SocketHandle socket) {
    // No lingering: the peer gets a reset, and its next send fails.
    linger abort = {1, 0};
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
    closesocket(static_cast<SOCKET>(socket));
    // The reset needs a moment to reach the other end; without the pause the caller's next send
    // there could still succeed.
    Sleep(50);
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
    char base[MAX_PATH];
    if (GetTempPathA(MAX_PATH, base) == 0) return std::string();
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char path[MAX_PATH];
        // The process id keeps parallel runs apart and the counter keeps calls apart: process 1234
        // gets "zl-unit-1234-1", then "zl-unit-1234-2". A name left from an earlier run makes
        // CreateDirectoryA fail, and the loop tries the next number. GetTempPathA ends its path
        // with a backslash, so none is added.
        snprintf(path, sizeof path, "%szl-unit-%lu-%u", base, GetCurrentProcessId(), ++counter);
        if (CreateDirectoryA(path, nullptr)) return path;
    }
    return std::string();
}

void removeFolder(const std::string& path) {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

int permissionBits(const std::string&) {
    return -1;
}

std::string referenceMd5Hex(const std::string& text) {
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    BYTE digest[16];
    DWORD length = sizeof digest;
    std::string hex;
    // Each call runs only if the one before it succeeded; a failure leaves the result empty.
    // CRYPT_VERIFYCONTEXT avoids the need for a stored key container.
    if (CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
        CryptCreateHash(provider, CALG_MD5, 0, 0, &hash) &&
        CryptHashData(hash, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), 0) &&
        CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0)) {
        char pair[3];
        for (DWORD i = 0; i < length; ++i) {
            snprintf(pair, sizeof pair, "%02x", digest[i]);
            hex += pair;
        }
    }
    if (hash) CryptDestroyHash(hash);
    if (provider) CryptReleaseContext(provider, 0);
    return hex;
}

bool startFakeHost() {
    // Korvane's window is a real window on Windows; the tests make none.
    return false;
}

int stopFakeHost() {
    return 0;
}

bool shiftWallClock(int64_t) {
    // Waits on Windows count on the tick counter; nothing here to step.
    return false;
}

// Winsock and the crypto provider for the whole run, as the shell starts them.
namespace {
struct PlatformEnvironment : ::testing::Environment {
    void SetUp() override {
        ASSERT_TRUE(netStartup());
        ASSERT_TRUE(cryptoStartup());
    }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest owns the object and deletes it.
const ::testing::Environment* const platformEnvironment =
    ::testing::AddGlobalTestEnvironment(new PlatformEnvironment);
}  // namespace
