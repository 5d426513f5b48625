// Implements tls_system.h on POSIX systems: the key file is refused when
// its mode lets group or others read it.
#include "platform/tls_system.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/format.h"

char* tlsReadKeyFile(const char* keyPath, size_t* size, char* why, int whySize) {
    int fd = open(keyPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            formatText(why, static_cast<size_t>(whySize), "the key file is missing");
        } else {
            formatText(why, static_cast<size_t>(whySize), "the key file cannot be opened (%s)", strerror(errno));
        }
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > tlsFileLimit) {
        formatText(why, static_cast<size_t>(whySize), "the key file is not a key file");
        close(fd);
        return nullptr;
    }
    if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        formatText(why, static_cast<size_t>(whySize),
                   "the key file can be read by group or others (mode %04o); make it its owner's only "
                   "(chmod 600)",
                   static_cast<unsigned>(info.st_mode & 07777));
        close(fd);
        return nullptr;
    }
    size_t length = static_cast<size_t>(info.st_size);
    char* bytes = static_cast<char*>(calloc(length + 1, 1));
    size_t have = 0;
    while (bytes && have < length) {
        ssize_t got = read(fd, bytes + have, length - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    close(fd);
    if (!bytes) {
        formatText(why, static_cast<size_t>(whySize), "out of memory");
        return nullptr;
    }
    // A file cut short while read reads as fewer bytes: the library then
    // finds no key in them.
    *size = have;
    return bytes;
}

bool tlsPrepareSocket(SocketHandle socket, int* number) {
    int fd = static_cast<int>(socket);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    *number = fd;
    return true;
}
