// The socket calls the request path relies on, over a socket pair: bounded
// receive, sends that wait for room, and files sent straight from the
// system's cache without passing their announced length.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "platform/net.h"

namespace {

class SocketPair : public ::testing::Test {
protected:
    int fds[2];
    char path[64];

    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        strcpy(path, "/tmp/zl_net_fileXXXXXX");
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        unlink(path);
    }
    void writeFile(const std::string& bytes) {
        FILE* file = fopen(path, "wb");
        ASSERT_NE(file, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
    std::string drain() {
        std::string all;
        char buffer[65536];
        ssize_t n;
        while ((n = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) all.append(buffer, static_cast<size_t>(n));
        return all;
    }
};

TEST_F(SocketPair, ReceiveWithinTellsDataIdleTimeAndCloseApart) {
    char buffer[16];
    EXPECT_EQ(netReceiveWithin(fds[0], buffer, sizeof buffer, 50), 0);
    ASSERT_EQ(send(fds[1], "abc", 3, 0), 3);
    EXPECT_EQ(netReceiveWithin(fds[0], buffer, sizeof buffer, 50), 3);
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(netReceiveWithin(fds[0], buffer, sizeof buffer, 50), -1);
}

TEST_F(SocketPair, SendWithinGivesUpWhenNoRoomComes) {
    std::string block(65536, 'b');
    int sent = 0;
    // Fill the pair's buffers; nobody reads the other end.
    for (int i = 0; i < 1000; ++i) {
        int n = netSendWithin(fds[0], block.data(), static_cast<int>(block.size()), 100);
        if (n < 0) break;
        sent += n;
    }
    EXPECT_GT(sent, 0);
    EXPECT_EQ(netSendWithin(fds[0], block.data(), static_cast<int>(block.size()), 100), -1);
}

TEST_F(SocketPair, SendFileSendsNoMoreThanTheCountAndStopsAtTheFilesEnd) {
    std::string content;
    for (int i = 0; i < 50000; ++i) content += static_cast<char>('a' + i % 26);
    writeFile(content);
    struct {
        uint32_t skip;   // read before, as the head's first block is
        uint32_t count;  // announced
        int64_t sent;
    } cases[] = {
        {0, 50000, 50000},
        {8192, 41808, 41808},
        {0, 30000, 30000},    // the file grew after its length was announced
        {8192, 60000, 41808}, // the file shrank
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        FileHandle file = fsOpenRead(path);
        ASSERT_NE(file, invalidFile);
        std::string skipped(c.skip, 0);
        if (c.skip) ASSERT_EQ(fsRead(file, &skipped[0], static_cast<int>(c.skip)), static_cast<int>(c.skip));
        EXPECT_EQ(netSendFile(fds[0], file, c.count, 1000), c.sent);
        fsClose(file);
        EXPECT_EQ(drain(), content.substr(c.skip, static_cast<size_t>(c.sent)));
    }
}

TEST_F(SocketPair, SendFileToAClosedPeerFails) {
    writeFile(std::string(100000, 'z'));
    close(fds[1]);
    fds[1] = -1;
    FileHandle file = fsOpenRead(path);
    ASSERT_NE(file, invalidFile);
    EXPECT_EQ(netSendFile(fds[0], file, 100000, 1000), 0);
    fsClose(file);
}

TEST_F(SocketPair, OpenReadInfoGivesSizeAndTime) {
    writeFile("12345");
    uint32_t size = 0;
    int64_t lastWrite = 0;
    FileHandle file = fsOpenReadInfo(path, &size, &lastWrite);
    ASSERT_NE(file, invalidFile);
    EXPECT_EQ(size, 5u);
    EXPECT_GT(lastWrite, 1600000000);
    fsClose(file);
    EXPECT_EQ(fsOpenReadInfo("/tmp", &size, &lastWrite), invalidFile);
}

}  // namespace
