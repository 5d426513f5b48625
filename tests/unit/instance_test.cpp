// The instance index read from the command line and the names it fixes.
#include <gtest/gtest.h>

#include "shell/instance.h"

namespace {

// Feeds whole command lines to parseInstanceIndex and checks the globals it sets: instanceIndex,
// windowClassName and windowTitle. Each call overwrites the same globals, so a row is checked
// before the next one is parsed.
struct InstanceCase {
    const char* commandLine;
    int index;
    const char* className;
};

TEST(Instance, CommandLineRules) {
    const InstanceCase cases[] = {
        {"\"C:\\Program Files\\zentrolink.exe\" -3", 2, "Zentrolink(3)"},
        {"zentrolink.exe -1", 0, "Zentrolink"},
        {"zentrolink.exe -12", 0, "Zentrolink"},
        {"zentrolink.exe -0", 0, "Zentrolink"},
        {"zentrolink.exe -9", 0, "Zentrolink"},
        {"zentrolink.exe -x", 0, "Zentrolink"},
        {"zentrolink.exe -8", 7, "Zentrolink(8)"},
        {"zentrolink.exe    \"-2\"", 1, "Zentrolink(2)"},
        {"zentrolink.exe", 0, "Zentrolink"},
        {"\"zentrolink.exe\"", 0, "Zentrolink"},
        {"zentrolink.exe 3", 0, "Zentrolink"},
        // The smallest int as the number: one less must not overflow.
        {"zentrolink.exe --2147483648", 0, "Zentrolink"},
        // Beyond 32 bits the number is held at the limit, not wrapped to 2.
        {"zentrolink.exe -4294967298", 0, "Zentrolink"},
    };
    for (const InstanceCase& c : cases) {
        parseInstanceIndex(c.commandLine);
        EXPECT_EQ(instanceIndex, c.index) << c.commandLine;
        EXPECT_STREQ(windowClassName, c.className) << c.commandLine;
    }
    parseInstanceIndex("z -3");
    EXPECT_STREQ(windowTitle, "Korvane Remote controller(3)");
    parseInstanceIndex("z");
    EXPECT_STREQ(windowTitle, "Korvane Remote controller");
}

}  // namespace
