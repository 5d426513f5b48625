// The Windows key-file check (tls_win32.cpp), run under Wine: a key file
// whose access list lets Everyone, Users or Authenticated Users read it is
// refused, naming the group; entries that do not reach the file's data, or
// only the owner's, are not. The access lists are set through the system's
// own calls, as icacls sets them.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tls_system.h"
#include "support/test_support.h"

namespace {

const char keyText[] = "-----BEGIN PRIVATE KEY-----\nnot checked here\n-----END PRIVATE KEY-----\n";

// A security identifier held by value.
struct Sid {
    BYTE bytes[SECURITY_MAX_SID_SIZE];
    DWORD size;
};

bool currentUserSid(Sid* out) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    bool got = GetTokenInformation(token, TokenUser, buffer, size, &size);
    CloseHandle(token);
    if (!got) return false;
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    out->size = GetLengthSid(user);
    return CopySid(sizeof out->bytes, out->bytes, user);
}

bool wellKnownSid(WELL_KNOWN_SID_TYPE type, Sid* out) {
    out->size = sizeof out->bytes;
    return CreateWellKnownSid(type, nullptr, out->bytes, &out->size);
}

struct Entry {
    WELL_KNOWN_SID_TYPE group;
    ACCESS_MASK rights;
    BYTE flags;
};

// Writes the key file and gives it an access list of its own (nothing
// inherited): full rights for the user, then `extra`. False when the
// system does not keep the list as set (then the caller skips).
bool writeKeyWithAccess(const std::string& path, const std::vector<Entry>& extra) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    WriteFile(file, keyText, sizeof keyText - 1, &written, nullptr);
    CloseHandle(file);
    Sid user;
    if (!currentUserSid(&user)) return false;
    // Room for the user's entry and four more, each with the largest SID.
    alignas(DWORD) BYTE aclBytes[sizeof(ACL) + 5 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    ACL* acl = reinterpret_cast<ACL*>(aclBytes);
    if (extra.size() > 4 || !InitializeAcl(acl, sizeof aclBytes, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, user.bytes)) {
        return false;
    }
    for (const Entry& entry : extra) {
        Sid group;
        if (!wellKnownSid(entry.group, &group) ||
            !AddAccessAllowedAceEx(acl, ACL_REVISION, entry.flags, entry.rights, group.bytes)) {
            return false;
        }
    }
    std::string name = path;
    if (SetNamedSecurityInfoA(&name[0], SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              acl, nullptr) != ERROR_SUCCESS) {
        fprintf(stderr, "set failed\n");
        return false;
    }
    // Read back: the list must be the one set. Wine keeps none; it shows a
    // list made from the Unix file's mode instead.
    PACL kept = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &kept,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool same = kept && kept->AceCount == acl->AceCount;
    for (DWORD index = 0; same && index < kept->AceCount; ++index) {
        void* mine = nullptr;
        void* theirs = nullptr;
        same = GetAce(acl, index, &mine) && GetAce(kept, index, &theirs) &&
               EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(mine)->SidStart,
                        &static_cast<ACCESS_ALLOWED_ACE*>(theirs)->SidStart);
    }
    LocalFree(descriptor);
    return same;
}

// "" when the key file was read, else the reason.
std::string judge(const std::string& path) {
    char why[512] = "";
    size_t size = 0;
    char* bytes = tlsReadKeyFile(path.c_str(), &size, why, sizeof why);
    if (!bytes) return why;
    bool whole = size == sizeof keyText - 1 && memcmp(bytes, keyText, size) == 0;
    free(bytes);
    return whole ? "" : "read, but not the whole file";
}

TEST(TlsKeyAccess, OtherUsersWhoMayReadTheKeyAreNamed) {
    struct Case {
        const char* name;
        std::vector<Entry> extra;
        const char* refusedFor;  // null: accepted
    };
    const Case cases[] = {
        {"the owner alone", {}, nullptr},
        {"Users may read", {{WinBuiltinUsersSid, FILE_GENERIC_READ, 0}}, "Users"},
        {"Authenticated Users may read its data", {{WinAuthenticatedUserSid, FILE_READ_DATA, 0}},
         "Authenticated Users"},
        {"Everyone, by generic read", {{WinWorldSid, GENERIC_READ, 0}}, "Everyone"},
        {"Everyone, full control", {{WinWorldSid, FILE_ALL_ACCESS, 0}}, "Everyone"},
        {"Users, passed on to new files only", {{WinBuiltinUsersSid, FILE_GENERIC_READ, INHERIT_ONLY_ACE}}, nullptr},
        {"Users may read the attributes alone", {{WinBuiltinUsersSid, FILE_READ_ATTRIBUTES | READ_CONTROL, 0}},
         nullptr},
        {"Administrators and SYSTEM may read",
         {{WinBuiltinAdministratorsSid, FILE_ALL_ACCESS, 0}, {WinLocalSystemSid, FILE_ALL_ACCESS, 0}}, nullptr},
    };
    std::string folder = makeTempFolder();
    ASSERT_FALSE(folder.empty());
    std::string path = folder + "\\key.pem";
    for (const Case& test : cases) {
        if (!writeKeyWithAccess(path, test.extra)) {
            removeFolder(folder);
            GTEST_SKIP() << "this system does not keep a file's access list as set (Wine shows one made "
                            "from the Unix mode; black-box tests cover that form)";
        }
        std::string verdict = judge(path);
        if (test.refusedFor) {
            EXPECT_NE(verdict.find(std::string("its access list lets ") + test.refusedFor + " read it"),
                      std::string::npos)
                << test.name << ": " << verdict;
            EXPECT_NE(verdict.find("icacls \"" + path + "\""), std::string::npos) << verdict;
        } else {
            EXPECT_EQ(verdict, "") << test.name;
        }
    }
    removeFolder(folder);
}

TEST(TlsKeyAccess, AMissingKeyOrAFolderIsSaidSo) {
    std::string folder = makeTempFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(judge(folder + "\\absent.pem"), "the key file is missing");
    EXPECT_EQ(judge(folder + "\\no-such-folder\\key.pem"), "the key file is missing");
    EXPECT_EQ(judge(folder), "the key file is not a key file");
    removeFolder(folder);
}

}  // namespace
