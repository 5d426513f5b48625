// The containment check of an opened file against the document root, with
// the root's real path remembered between requests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
