// Implements fs.h with POSIX calls.
#include "platform/fs.h"

#include "platform/clock.h"
#include "platform/codepage.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

const char pathSeparator = '/';

int fsFullPath(const char* path, char* out, int size) {
    if (!path || !path[0] || !out || size <= 0) return 0;
    std::string joined;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return 0;
        joined = cwd;
        joined += '/';
    }
    joined += path;

    // Fold segment by segment without touching the file system, so links
    // stay as written and the file need not exist.
    std::string folded;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        std::string segment = joined.substr(start, end - start);
        if (segment == "..") {
            size_t cut = folded.rfind('/');
            folded.erase(cut == std::string::npos ? 0 : cut);
        } else if (!segment.empty() && segment != ".") {
            folded += '/';
            folded += segment;
        }
        start = end + 1;
    }
    if (folded.empty()) folded = "/";
    // A trailing separator names a folder; keep it as the caller wrote it.
    char last = joined.back();
    if (folded != "/" && last == '/') folded += '/';
    if (folded.size() + 1 > static_cast<size_t>(size)) return 0;
    memcpy(out, folded.c_str(), folded.size() + 1);
    return static_cast<int>(folded.size());
}

bool fsIsAliasName(const char*) {
    return false;
}

FileKind fsKindOf(const char* path) {
    struct stat info;
    if (!path || stat(path, &info) != 0) return fileKindNone;
    if (S_ISDIR(info.st_mode)) return fileKindFolder;
    return fileKindFile;
}

FILE* fsCreatePrivate(const char* path) {
    // Narrowed before the old contents go, so a file that cannot be made
    // private keeps them; created with 0600, so no moment exists in which a
    // new file is readable by others.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "w");
    if (!file) close(fd);
    return file;
}

bool fsCreateFolder(const char* path) {
    if (mkdir(path, 0755) == 0) return true;
    return errno == EEXIST && fsKindOf(path) == fileKindFolder;
}

// The open, its checks and the file's status in one place: the status the
// check reads is the one the caller wants, so it is read once.
// O_NONBLOCK keeps the open of a FIFO from hanging; on the regular files
// let through below it changes nothing, so it stays set.
static const int readFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The checks of a file just opened, and its status.
static FileHandle checkOpened(int fd, struct stat* info) {
    if (fd < 0) return invalidFile;
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        close(fd);
        return invalidFile;
    }
    // Readers share the file; a writer holding an exclusive lock keeps us out,
    // the nearest POSIX form of opening with read sharing only.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        close(fd);
        return invalidFile;
    }
    return fd;
}

static FileHandle openReadWithStatus(const char* path, struct stat* info) {
    return checkOpened(open(path, readFlags), info);
}

static void infoOf(const struct stat& info, uint32_t* size, int64_t* lastWrite) {
    *size = static_cast<uint32_t>(static_cast<uint64_t>(info.st_size) & 0xFFFFFFFFu);
    *lastWrite = static_cast<int64_t>(info.st_mtime);
}

FileHandle fsOpenRead(const char* path) {
    struct stat info;
    return openReadWithStatus(path, &info);
}

FileHandle fsOpenReadInfo(const char* path, uint32_t* size, int64_t* lastWrite) {
    struct stat info;
    FileHandle file = openReadWithStatus(path, &info);
    if (file != invalidFile) infoOf(info, size, lastWrite);
    return file;
}

// The full path, links resolved, of the file `fd` has open, as the system
// keeps it for the descriptor: one call, where resolving the name again
// would read every link on the way and could meet a link swapped since the
// open. False where /proc is not there, or the path is not a plain one (a
// file deleted since its open).
static bool openedFilePath(int fd, char* out, size_t size) {
    char link[40];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, out, size - 1);
    if (length <= 0 || static_cast<size_t>(length) >= size - 1 || out[0] != '/') return false;
    out[length] = 0;
    static const char deleted[] = " (deleted)";
    size_t tail = sizeof deleted - 1;
    return !(static_cast<size_t>(length) >= tail && strcmp(out + length - tail, deleted) == 0);
}

// The document root's real path, resolved again at most once a second per
// thread: resolving it link by link on every request was a tenth of the
// cost of a short request. A root moved or re-pointed is followed within a
// second, and at once for a file the remembered path would refuse.
namespace {
struct RealRootCache {
    std::string root;
    char real[PATH_MAX];
    uint64_t resolvedMs;
    bool valid;
};
thread_local RealRootCache realRootCache = {std::string(), {0}, 0, false};
const uint64_t realRootTtlMs = 1000;

const char* realRootOf(const char* root, bool fresh) {
    RealRootCache& cache = realRootCache;
    uint64_t now = clockMonotonicMs();
    if (!fresh && cache.valid && cache.root == root && now - cache.resolvedMs < realRootTtlMs) return cache.real;
    cache.valid = false;
    cache.root = root;
    if (!realpath(root, cache.real)) return nullptr;
    cache.resolvedMs = now;
    cache.valid = true;
    return cache.real;
}

bool underRoot(const char* realFile, const char* realRoot) {
    size_t length = strlen(realRoot);
    return strncmp(realFile, realRoot, length) == 0 &&
           (realFile[length] == '/' || (length == 1 && realRoot[0] == '/'));
}
}  // namespace

bool fsOpenedInside(FileHandle file, const char* path, const char* root) {
    char realFile[PATH_MAX];
    bool direct = openedFilePath(static_cast<int>(file), realFile, sizeof realFile);
    if (!direct && !realpath(path, realFile)) return false;
    const char* realRoot = realRootOf(root, false);
    bool under = realRoot && underRoot(realFile, realRoot);
    if (!under) {
        realRoot = realRootOf(root, true);
        under = realRoot && underRoot(realFile, realRoot);
    }
    if (!under) return false;
    if (direct) return true;
    // The name resolved now must still be the file that was opened, or a
    // link swapped in between would decide what is sent.
    struct stat opened, named;
    return fstat(static_cast<int>(file), &opened) == 0 && stat(realFile, &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The document root held open per thread, for opening its files beneath it:
// the system then resolves the name within the root and refuses any way
// out of it (a link pointing elsewhere, ".." past the top), so the opened
// file needs no check of its own. The root's name is looked up again at
// most once a second, as its real path is above: a root moved or
// re-pointed is followed within a second (at once for a file missing from
// the folder held, which the open by name then finds).
namespace {
struct RootFolder {
    std::string root;
    int fd;
    dev_t device;
    ino_t inode;
    uint64_t checkedMs;
};
thread_local RootFolder rootFolder = {std::string(), -1, 0, 0, 0};

int rootFolderOf(const char* root) {
    RootFolder& held = rootFolder;
    uint64_t now = clockMonotonicMs();
    bool same = held.fd >= 0 && held.root == root;
    if (same && now - held.checkedMs < realRootTtlMs) return held.fd;
    struct stat named;
    if (stat(root, &named) != 0) return -1;
    held.checkedMs = now;
    if (same && held.device == named.st_dev && held.inode == named.st_ino) return held.fd;
    if (held.fd >= 0) close(held.fd);
    held.fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    held.root = root;
    struct stat opened;
    if (held.fd >= 0 && fstat(held.fd, &opened) == 0) {
        held.device = opened.st_dev;
        held.inode = opened.st_ino;
    } else if (held.fd >= 0) {
        close(held.fd);
        held.fd = -1;
    }
    return held.fd;
}

int openBeneath(int folder, const char* name) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(readFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, folder, name, &how, sizeof how));
}
}  // namespace

FileHandle fsOpenReadInfoInside(const char* path, const char* root, uint32_t* size, int64_t* lastWrite,
                                bool* outside) {
    *outside = false;
    size_t rootLength = strlen(root);
    struct stat info;
    if (rootLength > 0 && strncmp(path, root, rootLength) == 0) {
        const char* name = path + rootLength;
        while (*name == '/') ++name;
        int folder = *name ? rootFolderOf(root) : -1;
        int fd = folder >= 0 ? openBeneath(folder, name) : -1;
        if (fd >= 0) {
            // Inside for certain: a folder or a file a writer keeps is
            // refused here, not opened a second time by name.
            FileHandle file = checkOpened(fd, &info);
            if (file != invalidFile) infoOf(info, size, lastWrite);
            return file;
        }
    }
    // Refused beneath the root (a link that leaves it, even one that comes
    // back in by its full name; a system without the call) or missing from
    // the folder held: the plain open by name and the check of the opened
    // file decide.
    FileHandle file = fsOpenReadInfo(path, size, lastWrite);
    if (file == invalidFile) return invalidFile;
    if (fsOpenedInside(file, path, root)) return file;
    fsClose(file);
    *outside = true;
    return invalidFile;
}

void fsReleaseThreadFiles() {
    if (rootFolder.fd >= 0) close(rootFolder.fd);
    rootFolder.fd = -1;
    rootFolder.root.clear();
}

FileHandle fsOpenReadWide(const char16_t* path) {
    TextBuffer name;
    initText(&name, nullptr);
    if (!path || !codepageFromWide(path, &name) || name.length == 0) {
        freeText(&name);
        return invalidFile;
    }
    int fd = open(textOf(&name), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    freeText(&name);
    if (fd < 0) return invalidFile;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return invalidFile;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool fsFileInfo(FileHandle file, uint32_t* size, int64_t* lastWrite) {
    struct stat info;
    if (fstat(static_cast<int>(file), &info) != 0) return false;
    infoOf(info, size, lastWrite);
    return true;
}

int fsRead(FileHandle file, void* buffer, int size) {
    ssize_t n;
    do {
        n = read(static_cast<int>(file), buffer, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

void fsClose(FileHandle file) {
    if (file != invalidFile) close(static_cast<int>(file));
}

void fsCloseAppend(AppendFile* file) {
    if (file->handle >= 0) close(static_cast<int>(file->handle));
    if (file->folder >= 0) close(static_cast<int>(file->folder));
    *file = closedAppendFile;
}

// Still the file the path names? One look-up a second is far cheaper than
// an open and a close per line, and catches a log rotated or deleted
// meanwhile. The name is looked up in the folder held open, not along the
// whole path.
static bool stillNamed(AppendFile* file, const char* path, uint64_t now) {
    if (file->handle < 0 || strcmp(file->path, path) != 0) return false;
    if (now - file->checkedAtMs < static_cast<uint64_t>(appendNameCheckMs)) return true;
    file->checkedAtMs = now;
    struct stat named;
    int found = file->folder >= 0 ? fstatat(static_cast<int>(file->folder), file->path + file->nameAt, &named, 0)
                                  : stat(path, &named);
    return found == 0 && static_cast<uint64_t>(named.st_dev) == file->device &&
           static_cast<uint64_t>(named.st_ino) == file->fileNumber;
}

bool fsAppend(AppendFile* file, const char* path, const void* bytes, int count) {
    uint64_t now = clockMonotonicMs();
    if (!stillNamed(file, path, now)) {
        // Something other than a regular file was there a moment ago: not
        // opened again before its second is up.
        if (file->notRegular && strcmp(file->path, path) == 0 &&
            now - file->checkedAtMs < static_cast<uint64_t>(appendNameCheckMs)) {
            return false;
        }
        fsCloseAppend(file);
        // O_NONBLOCK: the open of a FIFO nobody reads would wait for ever.
        // On the regular file it then lets through it changes nothing.
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
        struct stat opened;
        bool regular = fd >= 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
        if (!regular) {
            // ENXIO is a FIFO without a reader.
            bool notRegular = fd >= 0 || errno == ENXIO;
            if (fd >= 0) close(fd);
            if (notRegular && strlen(path) < sizeof file->path) {
                strcpy(file->path, path);
                file->notRegular = true;
                file->checkedAtMs = now;
            }
            return false;
        }
        if (strlen(path) >= sizeof file->path) {
            // Cannot be recognised next time: written once, then let go.
            bool written = count <= 0 || write(fd, bytes, static_cast<size_t>(count)) == count;
            close(fd);
            return written;
        }
        file->handle = fd;
        file->checkedAtMs = now;
        file->device = static_cast<uint64_t>(opened.st_dev);
        file->fileNumber = static_cast<uint64_t>(opened.st_ino);
        strcpy(file->path, path);
        const char* slash = strrchr(file->path, '/');
        if (slash && slash[1]) {
            std::string folder(file->path, slash == file->path ? 1 : static_cast<size_t>(slash - file->path));
            file->folder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            file->nameAt = static_cast<int>(slash + 1 - file->path);
        }
    }
    if (count <= 0) return true;
    // O_APPEND puts each write at the end as a whole: lines of other
    // appenders land before or after it, never inside.
    ssize_t written;
    do {
        written = write(static_cast<int>(file->handle), bytes, static_cast<size_t>(count));
    } while (written < 0 && errno == EINTR);
    return written == count;
}
