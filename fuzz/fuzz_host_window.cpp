// needs: src/korvane/host_message.h src/korvane/host_window.h
// Korvane's window messages on the Linux host link: a fake Korvane in this
// process answers each connection to its window socket with the next piece
// of the input (any bytes, any length, then it closes), while the boundary
// asks for the title, the presence and the capacity as a request would.
// Whatever comes back, the title stays inside the buffer it was asked for,
// and the capacity stays 0..8.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "korvane/host_link.h"
#include "korvane/host_window.h"

#define REQUIRE(condition) \
    do {                   \
        if (!(condition)) abort(); \
    } while (0)

static std::string runtimeFolder;
static int listener = -1;
static std::mutex scriptLock;
static std::vector<std::string> script;  // the answer of each next connection
static size_t nextAnswer = 0;

// Serves the window socket: reads what the boundary sends (a probe
// connection sends nothing), writes the scripted answer, closes.
static void* serveWindow(void*) {
    for (;;) {
        int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        char request[12];
        size_t got = 0;
        struct pollfd wait = {connection, POLLIN, 0};
        while (got < sizeof request && poll(&wait, 1, 200) > 0) {
            ssize_t n = read(connection, request + got, sizeof request - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        std::string answer;
        if (got == sizeof request) {
            std::lock_guard<std::mutex> guard(scriptLock);
            if (nextAnswer < script.size()) answer = script[nextAnswer++];
        }
        if (!answer.empty()) send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(connection);
    }
    return nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/zl-fuzz-window-XXXXXX";
    if (!mkdtemp(&pattern[0])) abort();
    setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    runtimeFolder = pattern + "/korvane";
    if (mkdir(runtimeFolder.c_str(), 0700) != 0) abort();
    std::string path = runtimeFolder + "/Korvane.window";
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0)
        abort();
    pthread_t thread;
    pthread_create(&thread, nullptr, serveWindow, nullptr);
    pthread_detach(thread);
    static std::string folder = pattern;
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is a list of answers: a length byte, then that many bytes.
    std::vector<std::string> answers;
    for (size_t at = 0; at < size;) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        answers.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    if (answers.empty()) return 0;
    {
        std::lock_guard<std::mutex> guard(scriptLock);
        script = answers;
        nextAnswer = 0;
    }
    // The title into a buffer of exactly the size asked for.
    int titleSize = 1 + static_cast<int>(static_cast<unsigned char>(answers[0].empty() ? 0 : answers[0][0]) % 80);
    {
        std::lock_guard<std::mutex> guard(scriptLock);
        script.erase(script.begin());
    }
    HostWindow window = hostFindWindow("Korvane");
    REQUIRE(isHostWindow(window));
    char* title = static_cast<char*>(malloc(static_cast<size_t>(titleSize)));
    int length = hostReadTitle(window, title, titleSize);
    REQUIRE(length >= -1 && length < titleSize);
    if (length >= 0) REQUIRE(title[length] == 0);
    free(title);
    hostSendMessage(window, hostMessagePresence, queryWParam, queryLParam);
    // And the whole presence check the change requests make.
    hostIsPresent(0);
    REQUIRE(hostLastCapacity() <= 8);
    return 0;
}
