// Implements fs.h with the Win32 file calls (ANSI forms: paths are in the
// system code page).
#include "platform/fs.h"

#include <cstdio>
#include <cstdlib>
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/fs_final_path.h"

const char pathSeparator = '\\';

int fsFullPath(const char* path, char* out, int size) {
    if (!path || !path[0] || !out || size <= 0) return 0;
    DWORD length = GetFullPathNameA(path, static_cast<DWORD>(size), out, nullptr);
    // A result of `size` or more is the size the path would need: no fit.
    if (length == 0 || length >= static_cast<DWORD>(size)) return 0;
    return static_cast<int>(length);
}

bool fsIsAliasName(const char* name) {
    if (strchr(name, ':')) return true;
    const char* part = name;
    for (const char* p = name;; ++p) {
        if (*p == '/' || *p == '\\' || *p == 0) {
            size_t length = static_cast<size_t>(p - part);
            bool dots = (length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.');
            if (length > 0 && !dots && (p[-1] == '.' || p[-1] == ' ')) return true;
            if (*p == 0) return false;
            part = p + 1;
        }
    }
}

FileKind fsKindOf(const char* path) {
    if (!path) return fileKindNone;
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return fileKindNone;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? fileKindFolder : fileKindFile;
}

FILE* fsCreatePrivate(const char* path) {
    // The folder's access list decides who may read it, as for any file the
    // user keeps there; the password in it is sealed for this user.
    return fopen(path, "w");
}

bool fsCreateFolder(const char* path) {
    if (CreateDirectoryA(path, nullptr)) return true;
    return GetLastError() == ERROR_ALREADY_EXISTS && fsKindOf(path) == fileKindFolder;
}

static HANDLE nativeOf(FileHandle file) {
    return reinterpret_cast<HANDLE>(file);
}

FileHandle fsOpenRead(const char* path) {
    // Read sharing lets two requests for the same file be served at once;
    // a writer (no FILE_SHARE_WRITE) is still kept out while we read.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return invalidFile;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return invalidFile;
    }
    return reinterpret_cast<FileHandle>(file);
}

// The rest of a path after its volume's lead-in, for comparing paths
// given with and without the long-path prefix: "\\?\C:\a" and "C:\a" both
// give "C:\a"; "\\?\UNC\server\share" and "\\server\share" both give
// "server\share" with `network` set.
static const wchar_t* withoutLongPrefix(const wchar_t* path, bool* network) {
    *network = false;
    if (wcsncmp(path, L"\\\\?\\", 4) == 0) {
        path += 4;
        if (_wcsnicmp(path, L"UNC\\", 4) != 0) return path;
        *network = true;
        return path + 4;
    }
    if (wcsncmp(path, L"\\\\", 2) == 0) {
        *network = true;
        return path + 2;
    }
    return path;
}

bool fsFinalPathInside(const wchar_t* file, const wchar_t* root) {
    bool fileNetwork = false;
    bool rootNetwork = false;
    file = withoutLongPrefix(file, &fileNetwork);
    root = withoutLongPrefix(root, &rootNetwork);
    if (fileNetwork != rootNetwork) return false;
    size_t rootLength = wcslen(root);
    size_t fileLength = wcslen(file);
    if (rootLength == 0 || fileLength <= rootLength) return false;
    // Ordinal, ignoring case: the file system's own comparison of names,
    // not the language's.
    if (CompareStringOrdinal(file, static_cast<int>(rootLength), root, static_cast<int>(rootLength), TRUE) !=
        CSTR_EQUAL) {
        return false;
    }
    return file[rootLength] == L'\\' || root[rootLength - 1] == L'\\';
}

// The final path of an open handle, links, junctions and mounted folders
// followed to what the handle really reached. Empty when unknown.
static std::wstring finalPathOf(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD length = GetFinalPathNameByHandleW(handle, &path[0], static_cast<DWORD>(path.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) break;
        // A result of the buffer's size or more is the size it would need.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.assign(length + 1, L'\0');
    }
    return std::wstring();
}

// The document root's final path, resolved again at most once a second
// per thread (opening the folder and asking for its path costs about what
// the request's own open costs), and at once for a file the remembered
// path would refuse: a root moved or re-pointed is followed.
namespace {
struct FinalRootCache {
    std::string root;
    std::wstring final;
    uint64_t resolvedMs;
    bool valid;
};
thread_local FinalRootCache finalRootCache = {std::string(), std::wstring(), 0, false};
const uint64_t finalRootTtlMs = 1000;

const std::wstring* finalRootOf(const char* root, bool fresh) {
    FinalRootCache& cache = finalRootCache;
    uint64_t now = clockMonotonicMs();
    if (!fresh && cache.valid && cache.root == root && now - cache.resolvedMs < finalRootTtlMs) return &cache.final;
    cache.valid = false;
    cache.root = root;
    // Attributes only, every sharing allowed: the folder is asked for its
    // name, nobody is kept from it.
    HANDLE folder = CreateFileA(root, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return nullptr;
    cache.final = finalPathOf(folder);
    CloseHandle(folder);
    if (cache.final.empty()) return nullptr;
    cache.resolvedMs = now;
    cache.valid = true;
    return &cache.final;
}
}  // namespace

bool fsOpenedInside(FileHandle file, const char*, const char* root) {
    // The path the file was opened by is inside the root by its name, but a
    // symbolic link or junction on the way may have led elsewhere: what the
    // handle reached decides, measured against the root resolved the same way.
    std::wstring opened = finalPathOf(nativeOf(file));
    if (opened.empty()) return false;
    const std::wstring* finalRoot = finalRootOf(root, false);
    if (finalRoot && fsFinalPathInside(opened.c_str(), finalRoot->c_str())) return true;
    finalRoot = finalRootOf(root, true);
    return finalRoot && fsFinalPathInside(opened.c_str(), finalRoot->c_str());
}

FileHandle fsOpenReadInfoInside(const char* path, const char* root, uint32_t* size, int64_t* lastWrite,
                                bool* outside) {
    *outside = false;
    FileHandle file = fsOpenReadInfo(path, size, lastWrite);
    if (file == invalidFile || fsOpenedInside(file, path, root)) return file;
    fsClose(file);
    *outside = true;
    return invalidFile;
}

void fsReleaseThreadFiles() {
    // No folder is held open here, only the root's final path.
    finalRootCache = FinalRootCache{std::string(), std::wstring(), 0, false};
}

FileHandle fsOpenReadWide(const char16_t* path) {
    if (!path || !path[0]) return invalidFile;
    HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(path), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return invalidFile;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return invalidFile;
    }
    return reinterpret_cast<FileHandle>(file);
}

bool fsFileInfo(FileHandle file, uint32_t* size, int64_t* lastWrite) {
    FILETIME written;
    if (!GetFileTime(nativeOf(file), nullptr, nullptr, &written)) return false;
    DWORD high = 0;
    DWORD low = GetFileSize(nativeOf(file), &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
    *size = low;
    ULARGE_INTEGER ticks;
    ticks.LowPart = written.dwLowDateTime;
    ticks.HighPart = written.dwHighDateTime;
    *lastWrite = static_cast<int64_t>(ticks.QuadPart / 10000000ULL) - 11644473600LL;
    return true;
}

FileHandle fsOpenReadInfo(const char* path, uint32_t* size, int64_t* lastWrite) {
    FileHandle file = fsOpenRead(path);
    if (file != invalidFile && !fsFileInfo(file, size, lastWrite)) {
        fsClose(file);
        return invalidFile;
    }
    return file;
}

int fsRead(FileHandle file, void* buffer, int size) {
    DWORD count = 0;
    if (!ReadFile(nativeOf(file), buffer, static_cast<DWORD>(size), &count, nullptr)) return -1;
    return static_cast<int>(count);
}

void fsClose(FileHandle file) {
    if (file != invalidFile) CloseHandle(nativeOf(file));
}

void fsCloseAppend(AppendFile* file) {
    *file = closedAppendFile;
}

static std::mutex appendTurn;

bool fsAppend(AppendFile* file, const char* path, const void* bytes, int count) {
    // Opened per line: a handle kept open would keep other programs from
    // moving, deleting or locking the file. Append access alone makes the
    // system put each write at the end as a whole, so lines of concurrent
    // workers never overwrite each other (a seek to the end and a write
    // would). A text file: each LF is written as CR LF.
    if (count < 0) return false;
    const char* text = static_cast<const char*>(bytes);
    int feeds = 0;
    for (int i = 0; i < count; ++i) feeds += text[i] == '\n';
    char local[2048];
    char* line = count + feeds <= static_cast<int>(sizeof local) ? local : static_cast<char*>(malloc(count + feeds));
    if (!line) return false;
    int length = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] == '\n') line[length++] = '\r';
        line[length++] = text[i];
    }
    bool written = false;
    // Append access is whole-write on Windows, but not under every
    // emulation of it; this process's own lines take turns all the same.
    std::lock_guard<std::mutex> turn(appendTurn);
    HANDLE handle = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a file on disk: a pipe or a device there is left alone.
    file->notRegular = handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_DISK;
    if (file->notRegular) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    if (handle != INVALID_HANDLE_VALUE) {
        DWORD done = 0;
        written = length == 0 || (WriteFile(handle, line, static_cast<DWORD>(length), &done, nullptr) &&
                                  done == static_cast<DWORD>(length));
        CloseHandle(handle);
    }
    if (line != local) free(line);
    return written;
}
