// TEMPORARY stand-ins until fs_posix.cpp and digest.cpp land; never committed.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include "platform/fs.h"
#include "http/digest.h"

// Resolves paths by text alone and asks the file system only for a path's kind or to create a
// folder; no state is kept between calls.
const char pathSeparator = '/';

// Returns the length without the terminator; on 0, `out` is left untouched.
int fsFullPath(const char* path, char* out, int size) {
    if (!path || !path[0]) return 0;
    std::string whole;
    if (path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return 0;
        whole = std::string(cwd) + "/" + path;
    } else {
        whole = path;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= whole.size()) {
        size_t j = whole.find('/', i);
        if (j == std::string::npos) j = whole.size();
        std::string seg = whole.substr(i, j - i);
        // "/a/./b/../c" ends as "/a/c"; ".." at the root is dropped, and symbolic links are not
        // resolved.
        if (seg == "..") { if (!parts.empty()) parts.pop_back(); }
        else if (!seg.empty() && seg != ".") parts.push_back(seg);
        i = j + 1;
    }
    std::string result;
    for (auto& p : parts) result += "/" + p;
    if (result.empty()) result = "/";
    if ((int)result.size() + 1 > size) return 0;
    memcpy(out, result.c_str(), result.size() + 1);
    return (int)result.size();
}

FileKind fsKindOf(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return fileKindNone;
    // Whatever exists and is not a folder counts as a file, devices included.
    return S_ISDIR(st.st_mode) ? fileKindFolder : fileKindFile;
}

bool fsCreateFolder(const char* path) {
    if (mkdir(path, 0777) == 0) return true;
    // An existing folder is success, but a file of that name is not.
    return errno == EEXIST && fsKindOf(path) == fileKindFolder;
}

void renewNonce() {}
