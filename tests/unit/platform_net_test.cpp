// The socket calls the request path relies on, over a socket pair: bounded
// receive, and files sent without passing their announced length.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "platform/net.h"
#include "support/test_support.h"

namespace {

class NetCalls : public ::testing::Test {
protected:
    SocketHandle ends[2] = {invalidSocket, invalidSocket};
    std::string folder;
    std::string path;

    void SetUp() override {
        ASSERT_TRUE(openSocketPair(ends));
        folder = makeTempFolder();
        ASSERT_FALSE(folder.empty());
        path = folder + pathSeparator + "file.bin";
    }
    void TearDown() override {
        netClose(ends[0]);
        netClose(ends[1]);
        removeFolder(folder);
    }
    void writeFile(const std::string& bytes) {
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
};

// Both receives, the one that waits first and the one that tries first.
TEST(NetReceive, TellsDataIdleTimeAndCloseApart) {
    for (auto receive : {netReceiveWithinMs, netReceivePromptWithinMs}) {
        SocketHandle ends[2] = {invalidSocket, invalidSocket};
        ASSERT_TRUE(openSocketPair(ends));
        char buffer[16];
        EXPECT_EQ(receive(ends[0], buffer, sizeof buffer, 50), 0);
        ASSERT_EQ(netSendNow(ends[1], "abc", 3, false), 3);
        EXPECT_EQ(receive(ends[0], buffer, sizeof buffer, 1000), 3);
        netShutdownClose(ends[1]);
        EXPECT_EQ(receive(ends[0], buffer, sizeof buffer, 1000), -1);
        netClose(ends[0]);
    }
}

TEST_F(NetCalls, SendFileSendsNoMoreThanTheCountAndStopsAtTheFilesEnd) {
    std::string content;
    for (int i = 0; i < 50000; ++i) content += static_cast<char>('a' + i % 26);
    writeFile(content);
    struct {
        uint32_t skip;   // read before, as the first block that leaves with the head
        uint32_t count;  // announced
        int64_t sent;
    } cases[] = {
        {0, 50000, 50000},
        {8192, 41808, 41808},
        {0, 30000, 30000},     // the file grew after its length was announced
        {8192, 60000, 41808},  // the file shrank
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        FileHandle file = fsOpenRead(path.c_str());
        ASSERT_NE(file, invalidFile);
        std::string skipped(c.skip, 0);
        if (c.skip) {
            ASSERT_EQ(fsRead(file, &skipped[0], static_cast<int>(c.skip)), static_cast<int>(c.skip));
        }
        EXPECT_EQ(netSendFile(ends[0], file, c.count, 1000), c.sent);
        fsClose(file);
        EXPECT_EQ(receiveWaiting(ends[1]), content.substr(c.skip, static_cast<size_t>(c.sent)));
    }
}

TEST_F(NetCalls, OpenReadInfoGivesSizeAndTime) {
    writeFile("12345");
    uint32_t size = 0;
    int64_t lastWrite = 0;
    FileHandle file = fsOpenReadInfo(path.c_str(), &size, &lastWrite);
    ASSERT_NE(file, invalidFile);
    EXPECT_EQ(size, 5u);
    EXPECT_GT(lastWrite, 1600000000);
    fsClose(file);
    EXPECT_EQ(fsOpenReadInfo(folder.c_str(), &size, &lastWrite), invalidFile);
    EXPECT_EQ(fsOpenReadInfo((folder + pathSeparator + "missing").c_str(), &size, &lastWrite), invalidFile);
}

}  // namespace
