// The Windows containment test on final paths, and the open beneath the
// document root that rests on it, under Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "platform/fs_final_path.h"

namespace {

TEST(FinalPathWin32, InsideTheRootByPrefixCaseAndLongForm) {
    struct Case {
        const wchar_t* file;
        const wchar_t* root;
        bool inside;
    };
    const Case cases[] = {
        {L"\\\\?\\C:\\site\\index.html", L"\\\\?\\C:\\site", true},
        {L"\\\\?\\C:\\site\\js\\app.js", L"\\\\?\\C:\\site", true},
        // The name continues past the root's without a separator: a sibling.
        {L"\\\\?\\C:\\site2\\index.html", L"\\\\?\\C:\\site", false},
        {L"\\\\?\\C:\\sitemap.html", L"\\\\?\\C:\\site", false},
        {L"\\\\?\\C:\\site", L"\\\\?\\C:\\site", false},
        {L"\\\\?\\C:\\other\\secret.txt", L"\\\\?\\C:\\site", false},
        {L"\\\\?\\D:\\site\\index.html", L"\\\\?\\C:\\site", false},
        // The file system compares names without regard to case.
        {L"\\\\?\\c:\\SITE\\Index.html", L"\\\\?\\C:\\site", true},
        {L"\\\\?\\C:\\\x00C4RGER\\a.txt", L"\\\\?\\C:\\\x00E4rger", true},
        // A drive's root ends with its separator.
        {L"\\\\?\\C:\\index.html", L"\\\\?\\C:\\", true},
        {L"\\\\?\\D:\\index.html", L"\\\\?\\C:\\", false},
        // With and without the long-path prefix alike.
        {L"C:\\site\\index.html", L"\\\\?\\C:\\site", true},
        {L"\\\\?\\C:\\site\\index.html", L"C:\\site", true},
        {L"\\\\?\\C:\\site2\\index.html", L"C:\\site", false},
        {L"\\\\?\\UNC\\server\\share\\site\\a.txt", L"\\\\server\\share\\site", true},
        {L"\\\\server\\share\\site\\a.txt", L"\\\\?\\UNC\\server\\share\\site", true},
        {L"\\\\?\\UNC\\server\\share\\site2\\a.txt", L"\\\\server\\share\\site", false},
        // A network path is no path of the local volume of the same spelling.
        {L"\\\\?\\UNC\\C:\\site\\a.txt", L"\\\\?\\C:\\site", false},
        {L"\\\\?\\C:\\site\\a.txt", L"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fsFinalPathInside(c.file, c.root), c.inside) << "file " << static_cast<const void*>(c.file);
    }
}

// A folder under the temporary folder with a file in it, removed after.
struct Site {
    std::string root;
    std::string file;
    Site() {
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        char folder[MAX_PATH];
        snprintf(folder, sizeof folder, "%szl-final-%lu-%lu", base, GetCurrentProcessId(), GetTickCount());
        root = folder;
        CreateDirectoryA(root.c_str(), nullptr);
        file = root + "\\index.html";
        HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(handle, "ok", 2, &written, nullptr);
        CloseHandle(handle);
    }
    ~Site() {
        DeleteFileA(file.c_str());
        RemoveDirectoryA(root.c_str());
    }
};

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

TEST(FinalPathWin32, AFileInsideTheRootOpensHoweverTheRootIsSpelt) {
    Site site;
    // The settings may spell the root with a final separator or in
    // another case than the folder's own: its files are still inside.
    const std::string roots[] = {site.root, site.root + "\\", upper(site.root)};
    for (const std::string& root : roots) {
        uint32_t size = 0;
        int64_t lastWrite = 0;
        bool outside = true;
        FileHandle file = fsOpenReadInfoInside(site.file.c_str(), root.c_str(), &size, &lastWrite, &outside);
        EXPECT_NE(file, invalidFile) << root;
        EXPECT_FALSE(outside) << root;
        EXPECT_EQ(size, 2u) << root;
        fsClose(file);
    }
    // A root that is another folder (here a sibling whose name the root's
    // begins with) does not hold it.
    uint32_t size = 0;
    int64_t lastWrite = 0;
    bool outside = false;
    std::string parent = site.root.substr(0, site.root.size() - 1);
    CreateDirectoryA(parent.c_str(), nullptr);
    FileHandle file = fsOpenReadInfoInside(site.file.c_str(), parent.c_str(), &size, &lastWrite, &outside);
    EXPECT_EQ(file, invalidFile);
    EXPECT_TRUE(outside);
    RemoveDirectoryA(parent.c_str());
    fsReleaseThreadFiles();
}

}  // namespace
