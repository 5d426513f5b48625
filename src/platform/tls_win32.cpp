// Implements tls_system.h on Windows: the key file is refused when its
// access list lets other users read it, the counterpart of a key that
// group or others may read on POSIX systems.
#include "platform/tls_system.h"

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>

#include <climits>
#include <cstdlib>

#include "foundation/format.h"

namespace {

// The groups that stand for "other users" on a Windows machine. Owner,
// SYSTEM and Administrators may read any of the user's files anyway.
struct OtherUsers {
    WELL_KNOWN_SID_TYPE type;
    const char* name;
};
const OtherUsers otherUsers[] = {
    {WinWorldSid, "Everyone"},
    {WinBuiltinUsersSid, "Users"},
    {WinAuthenticatedUserSid, "Authenticated Users"},
};

// Rights that let the holder read the file's contents.
const ACCESS_MASK readRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;

// The name of the first group of otherUsers that `dacl` allows to read, or
// null when none is. No access list at all lets everyone in.
const char* otherReader(const ACL* dacl) {
    if (!dacl) return "Everyone";
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), index, &entry)) continue;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
        // An entry only passed on to files created inside does not apply here.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if (!(allowed->Mask & readRights)) continue;
        PSID holder = const_cast<DWORD*>(&allowed->SidStart);
        for (const OtherUsers& group : otherUsers) {
            BYTE sid[SECURITY_MAX_SID_SIZE];
            DWORD sidSize = sizeof sid;
            if (CreateWellKnownSid(group.type, nullptr, sid, &sidSize) && EqualSid(holder, sid)) return group.name;
        }
    }
    return nullptr;
}

}  // namespace

char* tlsReadKeyFile(const char* keyPath, size_t* size, char* why, int whySize) {
    size_t room = static_cast<size_t>(whySize);
    DWORD attributes = GetFileAttributesA(keyPath);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            formatText(why, room, "the key file is missing");
        } else {
            formatText(why, room, "the key file cannot be opened (error %lu)", static_cast<unsigned long>(error));
        }
        return nullptr;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        formatText(why, room, "the key file is not a key file");
        return nullptr;
    }
    // Writers are kept out while it is read; READ_CONTROL lets the access
    // list be read through the same handle.
    HANDLE file = CreateFileA(keyPath, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        formatText(why, room, "the key file cannot be opened (error %lu)", static_cast<unsigned long>(GetLastError()));
        return nullptr;
    }
    LARGE_INTEGER length;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &length) || length.QuadPart > tlsFileLimit) {
        formatText(why, room, "the key file is not a key file");
        CloseHandle(file);
        return nullptr;
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD read = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                 &descriptor);
    if (read != ERROR_SUCCESS) {
        // Rights that cannot be judged are not taken for private ones.
        formatText(why, room, "the key file's access list cannot be read (error %lu)", static_cast<unsigned long>(read));
        CloseHandle(file);
        return nullptr;
    }
    const char* reader = otherReader(dacl);
    LocalFree(descriptor);
    if (reader) {
        formatText(why, room,
                   "the key file can be read by other users (its access list lets %s read it); make it yours "
                   "only (icacls \"%s\" /inheritance:r /grant:r \"%%USERNAME%%:F\")",
                   reader, keyPath);
        CloseHandle(file);
        return nullptr;
    }
    size_t total = static_cast<size_t>(length.QuadPart);
    char* bytes = static_cast<char*>(calloc(total + 1, 1));
    size_t have = 0;
    while (bytes && have < total) {
        DWORD got = 0;
        if (!ReadFile(file, bytes + have, static_cast<DWORD>(total - have), &got, nullptr) || got == 0) break;
        have += got;
    }
    CloseHandle(file);
    if (!bytes) {
        formatText(why, room, "out of memory");
        return nullptr;
    }
    *size = have;
    return bytes;
}

bool tlsPrepareSocket(SocketHandle socket, int* number) {
    // The library keeps a socket in an int, as it does on every Windows
    // build; handles beyond that range are not given to it.
    if (socket < 0 || socket > INT_MAX) return false;
    u_long on = 1;
    if (ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &on) != 0) return false;
    *number = static_cast<int>(socket);
    return true;
}
