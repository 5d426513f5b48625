// The containment check of an opened file against the document root, with
// the root's real path remembered between requests, and the open beneath
// the root that makes the check unneeded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/fs.h"

namespace {

namespace stdfs = std::filesystem;

struct Folder {
    stdfs::path path;
    Folder() {
        char pattern[] = "/tmp/zl-fs-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~Folder() { stdfs::remove_all(path); }
};

void writeFile(const stdfs::path& path) {
    std::ofstream(path) << "x";
}

// Opens `root`/`name` by name, as the static-file path does, and asks
// whether the opened file lies inside the root.
bool openedInside(const stdfs::path& root, const char* name) {
    std::string path = (root / name).string();
    FileHandle file = fsOpenRead(path.c_str());
    if (file == invalidFile) return false;
    bool inside = fsOpenedInside(file, path.c_str(), root.c_str());
    fsClose(file);
    return inside;
}

TEST(FsOpenedInside, FollowsARootThatIsRepointedAndRefusesLinksOut) {
    Folder folder;
    stdfs::create_directory(folder.path / "a");
    stdfs::create_directory(folder.path / "b");
    writeFile(folder.path / "a" / "page.html");
    writeFile(folder.path / "b" / "page.html");
    writeFile(folder.path / "outside.txt");
    stdfs::create_symlink(folder.path / "outside.txt", folder.path / "a" / "out.txt");
    stdfs::path root = folder.path / "site";
    stdfs::create_directory_symlink(folder.path / "a", root);

    EXPECT_TRUE(openedInside(root, "page.html"));
    EXPECT_FALSE(openedInside(root, "out.txt"));

    // Re-pointed while the remembered real path still names the old folder:
    // a file of the new one is not refused for it.
    stdfs::remove(root);
    stdfs::create_directory_symlink(folder.path / "b", root);
    EXPECT_TRUE(openedInside(root, "page.html"));
    EXPECT_FALSE(openedInside(folder.path / "b", "../outside.txt"));
}

// What fsOpenReadInfoInside makes of `root`/`name`: "open", "outside" or
// "missing"; an opened file must be the one whose content is `expected`.
std::string openInside(const stdfs::path& root, const char* name, const char* expected = "x") {
    std::string path = (root / name).string();
    uint32_t size = 0;
    int64_t lastWrite = 0;
    bool outside = false;
    FileHandle file = fsOpenReadInfoInside(path.c_str(), root.c_str(), &size, &lastWrite, &outside);
    if (file == invalidFile) return outside ? "outside" : "missing";
    char content[16] = {0};
    int count = fsRead(file, content, sizeof content - 1);
    fsClose(file);
    if (count != static_cast<int>(size) || std::string(content) != expected) return "wrong file";
    return "open";
}

TEST(FsOpenReadInfoInside, OpensBeneathTheRootAndRefusesEveryWayOut) {
    Folder folder;
    stdfs::path a = folder.path / "a";
    stdfs::create_directories(a / "sub");
    writeFile(a / "page.html");
    writeFile(a / "sub" / "deep.txt");
    writeFile(folder.path / "outside.txt");
    stdfs::create_symlink("sub/deep.txt", a / "relative-in.txt");
    stdfs::create_symlink(a / "page.html", a / "absolute-in.html");
    stdfs::create_symlink(folder.path / "outside.txt", a / "absolute-out.txt");
    stdfs::create_symlink("../outside.txt", a / "relative-out.txt");
    stdfs::create_directory_symlink(folder.path, a / "up");
    stdfs::create_symlink("/proc/self/root" + (folder.path / "outside.txt").string(), a / "magic.txt");

    const struct {
        const char* name;
        const char* verdict;
    } cases[] = {
        {"page.html", "open"},
        {"sub/deep.txt", "open"},
        {"relative-in.txt", "open"},
        {"absolute-in.html", "open"},  // by its full name, but it stays inside
        {"absolute-out.txt", "outside"},
        {"relative-out.txt", "outside"},
        {"up/outside.txt", "outside"},
        {"magic.txt", "outside"},
        {"absent.html", "missing"},
        {"sub", "missing"},  // a folder is not a file to send
    };
    for (const auto& row : cases) EXPECT_EQ(openInside(a, row.name), row.verdict) << row.name;
}

TEST(FsOpenReadInfoInside, FollowsARootRepointedBetweenRequestsWithinASecond) {
    Folder folder;
    stdfs::create_directory(folder.path / "a");
    stdfs::create_directory(folder.path / "b");
    std::ofstream(folder.path / "a" / "page.html") << "old";
    std::ofstream(folder.path / "b" / "page.html") << "new";
    stdfs::path root = folder.path / "site";
    stdfs::create_directory_symlink(folder.path / "a", root);
    EXPECT_EQ(openInside(root, "page.html", "old"), "open");
    std::ofstream(folder.path / "b" / "only-new.html") << "x";
    stdfs::remove(root);
    stdfs::create_directory_symlink(folder.path / "b", root);
    // A file only the new folder has is found at once; one both have may
    // still come from the old folder until the second is up.
    EXPECT_EQ(openInside(root, "only-new.html"), "open");
    clockSleepMs(1100);
    EXPECT_EQ(openInside(root, "page.html", "new"), "open");
    fsReleaseThreadFiles();
}

}  // namespace
