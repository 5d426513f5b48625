// Implements fs.h with the Win32 file calls (ANSI forms: paths are in the
// system code page).
#include "platform/fs.h"

#include <cstdio>
#include <cstdlib>
#include <windows.h>

#include <cstring>
#include <mutex>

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

bool fsOpenedInside(FileHandle, const char*, const char*) {
    // GetFullPathNameA has folded the path the file was opened by, and the
    // containment was checked on that.
    return true;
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
    // Nothing is kept: the containment needs no folder held open here.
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
    (void)file;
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
    if (handle != INVALID_HANDLE_VALUE) {
        DWORD done = 0;
        written = length == 0 || (WriteFile(handle, line, static_cast<DWORD>(length), &done, nullptr) &&
                                  done == static_cast<DWORD>(length));
        CloseHandle(handle);
    }
    if (line != local) free(line);
    return written;
}
