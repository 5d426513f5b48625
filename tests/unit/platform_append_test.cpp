// Appending log lines to a file that stays open between lines: lines stay
// whole under concurrent appenders, and a file moved away or deleted is
// followed by a new one at the same path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;

class Append : public ::testing::Test {
protected:
    fs::path folder;
    std::string path;

    void SetUp() override {
        // ctest runs each test in a process of its own, two at a time: the
        // test's name and a random number keep two of them out of one
        // folder (a counter starts at 0 in every process, and one test's
        // clean-up removed the other's log mid-run).
        folder = fs::temp_directory_path() /
                 ("zl_append_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "_" + std::to_string(std::random_device{}()));
        fs::create_directories(folder);
        path = (folder / "access.log").string();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    static std::vector<std::string> linesOf(const std::string& file) {
        std::ifstream in(file);  // text mode: CR LF reads back as LF on Windows
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

bool appendLine(AppendFile* file, const std::string& path, const std::string& line) {
    std::string text = line + "\n";
    return fsAppend(file, path.c_str(), text.data(), static_cast<int>(text.size()));
}

TEST_F(Append, MovedAndDeletedFilesAreFollowedByANewOne) {
    AppendFile file = closedAppendFile;
    ASSERT_TRUE(appendLine(&file, path, "one"));
    ASSERT_TRUE(appendLine(&file, path, "two"));
    fs::rename(path, path + ".1");
    // The name is looked up again once its second is up; as if it were:
    file.checkedAtMs = 0;
    ASSERT_TRUE(appendLine(&file, path, "three"));
    fs::remove(path);
    file.checkedAtMs = 0;
    ASSERT_TRUE(appendLine(&file, path, "four"));
    fsCloseAppend(&file);
    EXPECT_EQ(linesOf(path + ".1"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(linesOf(path), (std::vector<std::string>{"four"}));
}

TEST_F(Append, AnotherPathIsAnotherFile) {
    AppendFile file = closedAppendFile;
    std::string other = (folder / "other.log").string();
    ASSERT_TRUE(appendLine(&file, path, "a"));
    ASSERT_TRUE(appendLine(&file, other, "b"));
    ASSERT_TRUE(appendLine(&file, path, "c"));
    fsCloseAppend(&file);
    EXPECT_EQ(linesOf(path), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(linesOf(other), (std::vector<std::string>{"b"}));
}

TEST_F(Append, AFolderCannotBeAppendedToAndNothingStaysOpen) {
    AppendFile file = closedAppendFile;
    EXPECT_FALSE(appendLine(&file, folder.string(), "lost"));
    EXPECT_EQ(file.handle, -1);
}

TEST_F(Append, ConcurrentAppendersNeverSplitALine) {
    const int threads = 4;
    const int perThread = 300;
    std::vector<std::thread> appenders;
    for (int t = 0; t < threads; ++t) {
        appenders.emplace_back([this, t] {
            AppendFile file = closedAppendFile;
            // Lines of different lengths, each naming its writer and number.
            for (int i = 0; i < perThread; ++i) {
                std::string line = "w" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(i % 97, 'x');
                appendLine(&file, path, line);
            }
            fsCloseAppend(&file);
        });
    }
    for (std::thread& appender : appenders) appender.join();
    std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::map<int, int> next;  // each writer's lines arrive whole and in its order
    for (const std::string& line : lines) {
        std::istringstream in(line);
        char w;
        int writer, number;
        std::string padding;
        in >> w >> writer >> number;
        std::getline(in, padding);
        ASSERT_EQ(w, 'w') << line;
        ASSERT_EQ(number, next[writer]) << line;
        ASSERT_EQ(padding, number % 97 ? " " + std::string(number % 97, 'x') : " ") << line;
        ++next[writer];
    }
}

}  // namespace
