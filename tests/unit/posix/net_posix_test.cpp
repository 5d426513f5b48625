// The POSIX socket layer where it differs from Windows: a send that finds
// no room gives up after its wait, and sendfile to a peer that is gone
// fails (sendfile has no flag against SIGPIPE; netStartup, which the test
// support calls, has the process ignore it).
#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "platform/net.h"
#include "support/test_support.h"

namespace {

TEST(NetPosix, SendWithinGivesUpWhenNoRoomComes) {
    SocketHandle ends[2];
    ASSERT_TRUE(openSocketPair(ends));
    std::string block(65536, 'b');
    int sent = 0;
    // Fill the pair's buffers; nobody reads the other end.
    for (int i = 0; i < 1000; ++i) {
        int n = netSendWithinMs(ends[0], block.data(), static_cast<int>(block.size()), 100);
        if (n <= 0) break;
        sent += n;
    }
    EXPECT_GT(sent, 0);
    // No room within the wait is 0; the connection itself is still good.
    EXPECT_EQ(netSendWithinMs(ends[0], block.data(), static_cast<int>(block.size()), 100), 0);
    netClose(ends[0]);
    netClose(ends[1]);
}

TEST(NetPosix, SendFileToAPeerThatIsGoneFailsQuietly) {
    SocketHandle ends[2];
    ASSERT_TRUE(openSocketPair(ends));
    std::string folder = makeTempFolder();
    std::string path = folder + "/big.bin";
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string content(100000, 'z');
    fwrite(content.data(), 1, content.size(), out);
    fclose(out);
    closeAbruptly(ends[1]);
    FileHandle file = fsOpenRead(path.c_str());
    ASSERT_NE(file, invalidFile);
    EXPECT_EQ(netSendFile(ends[0], file, 100000, 1000), 0);
    fsClose(file);
    netClose(ends[0]);
    removeFolder(folder);
}

}  // namespace
