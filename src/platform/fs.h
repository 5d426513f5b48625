// Files and full paths.
#pragma once

#include <cstdint>
#include <cstdio>

// The system's path separator: '\\' on Windows, '/' elsewhere.
extern const char pathSeparator;

// The system's full-path size, terminator included (MAX_PATH).
const int fullPathSize = 260;

// Full path of `path` into `out` (`size` bytes): relative paths resolve
// against the working directory and "." and ".." segments are folded, the
// way GetFullPathNameA does it: links are not resolved and nothing needs to
// exist. Returns the length, or 0 when it fails or does not fit.
int fsFullPath(const char* path, char* out, int size);

enum FileKind { fileKindNone, fileKindFile, fileKindFolder };

// "<folder><separator><name>", without a second separator when the folder
// already ends with one. Returns the length, or 0 when it does not fit in
// `size` bytes: a cut path would name another file. (Portable: fs_path.cpp.)
int fsJoinPath(const char* folder, const char* name, char* out, int size);

// True when `name` (a path from outside, '/' or the system's separator
// between its parts) spells a file in a form the system folds into another
// name: on Windows a ':' (an alternate data stream, "a.js::$DATA") or a
// part ending in a dot or a space ("a.txt.", "a.txt "), which opens "a.txt"
// under a name of another type. Never on POSIX, where such names are names
// of their own.
bool fsIsAliasName(const char* name);

// What `path` names (attributes of the path).
FileKind fsKindOf(const char* path);

// Opens `path` for writing in text mode, replacing its contents. Where the
// system has file owners the file is made readable and writable by its
// owner alone before anything is written, also when it existed with wider
// rights; a file whose rights cannot be narrowed is not opened (it keeps
// its contents). Null on failure; close with fclose.
FILE* fsCreatePrivate(const char* path);

// Creates one folder level; true when it exists afterwards.
bool fsCreateFolder(const char* path);

// A file open for reading; opaque.
typedef intptr_t FileHandle;
const FileHandle invalidFile = -1;

// Opens an existing regular file for reading, sharing reads with other
// readers but keeping writers out where the system allows. invalidFile when
// it is missing, a folder, or cannot be opened.
FileHandle fsOpenRead(const char* path);

// True when `file`, opened by `path`, still lies inside the folder `root`
// once the links on the way are followed: a link under the document root
// that points elsewhere (a symbolic link, a junction) must not publish what
// it points at. The opened file's own path decides where the system gives
// it (the descriptor's, the handle's final path), measured against the
// root's resolved the same way.
bool fsOpenedInside(FileHandle file, const char* path, const char* root);

// fsOpenReadInfo and fsOpenedInside at once, for a `path` that lies inside
// `root` by its name: where the system can open it beneath the root
// without leaving it, that open is the check. invalidFile when the file
// cannot be opened (`*outside` false) or lies outside the root once links
// are followed (`*outside` true, nothing left open).
FileHandle fsOpenReadInfoInside(const char* path, const char* root, uint32_t* size, int64_t* lastWrite,
                                bool* outside);

// Closes what the calling thread keeps open for fsOpenReadInfoInside.
void fsReleaseThreadFiles();

// Opens an existing regular file named by a UTF-16 path (Korvane's files)
// for reading, sharing it with readers and writers alike: Korvane may hold
// its own files open. invalidFile when it cannot be opened.
FileHandle fsOpenReadWide(const char16_t* path);

// Size (low 32 bits) and last-write time in seconds since 1970 (UTC).
bool fsFileInfo(FileHandle file, uint32_t* size, int64_t* lastWrite);

// fsOpenRead and fsFileInfo together, in fewer system calls where the
// system allows; invalidFile (nothing left open) when either fails.
FileHandle fsOpenReadInfo(const char* path, uint32_t* size, int64_t* lastWrite);

// Reads up to `size` bytes: the count, 0 at end, -1 on error.
int fsRead(FileHandle file, void* buffer, int size);

void fsClose(FileHandle file);

// A file that one thread appends lines to, kept open between its lines
// where the system allows (on Windows each line opens and closes it).
// Never shared between threads: each appender owns its record.
struct AppendFile {
    intptr_t handle;          // open file, or -1
    intptr_t folder;          // its folder, to look the name up again cheaply, or -1
    uint64_t device;          // what the path named when it was opened
    uint64_t fileNumber;
    int nameAt;               // where the file's own name starts in `path`
    uint64_t checkedAtMs;     // clockMonotonicMs when the name was last looked up
    bool notRegular;          // the last open found no regular file there (a FIFO, a device)
    char path[fullPathSize];  // the path it was opened by
};

// An AppendFile with nothing open; usable as a constant initialiser.
constexpr AppendFile closedAppendFile = {-1, -1, 0, 0, 0, 0, false, {0}};

// How long a file kept open is trusted to be the one its path names: the
// name is looked up again at most this often, so the lines of a second
// after a rotation may still reach the file moved away.
const int appendNameCheckMs = 1000;

// Appends `count` bytes in one write to the file `path` names now, creating
// it when it is missing: a file moved away or deleted is not written to
// again once its name has been looked up (at most appendNameCheckMs after
// the move), the next line goes to a new one. Several appenders (threads or
// programs) never split each other's lines. Only a regular file is
// appended to, and its open never waits: a FIFO or a device there is left
// alone (notRegular is set) and looked at again at most once a second.
// False when the bytes could not be written; they are lost, nothing else is.
bool fsAppend(AppendFile* file, const char* path, const void* bytes, int count);

// Closes what the record holds open.
void fsCloseAppend(AppendFile* file);
