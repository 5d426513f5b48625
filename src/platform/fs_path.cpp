// Implements the portable part of fs.h: joining a folder and a name.
#include "platform/fs.h"

#include <cstring>

// Measures both parts before copying, so a refused join leaves `out` untouched; an empty folder
// still gains a separator.
int fsJoinPath(const char* folder, const char* name, char* out, int size) {
    size_t folderLength = strlen(folder);
    size_t nameLength = strlen(name);
    bool separated = folderLength > 0 && folder[folderLength - 1] == pathSeparator;
    size_t length = folderLength + (separated ? 0 : 1) + nameLength;
    // One byte more for the terminator: "/a" and "b" make length 4 and need `size` 5.
    if (size <= 0 || length + 1 > static_cast<size_t>(size)) return 0;
    memcpy(out, folder, folderLength);
    size_t at = folderLength;
    if (!separated) out[at++] = pathSeparator;
    memcpy(out + at, name, nameLength + 1);
    return static_cast<int>(length);
}
