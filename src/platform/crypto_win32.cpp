// Implements crypto.h with CryptoAPI: MD5 and random bytes from the
// PROV_RSA_FULL provider acquired at start-up, and the protected password.
//
// The protected form has to fit one settings line (255 bytes are read at a
// time), which a Data Protection API blob in hex does not. So the password
// is sealed with AES-256-CBC and an HMAC-SHA-256 tag (encrypt, then MAC)
// under a random key kept in `<settings file>.key`; that key file itself is
// sealed with the Data Protection API, so only the same Windows user can
// open it. Stored text: "aescbc:" + hex(IV 16 | ciphertext | tag 16).
#include "platform/crypto.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>

#include "foundation/format.h"
#include "platform/crypto_form.h"

static HCRYPTPROV provider = 0;

bool cryptoStartup() {
    if (provider) return true;
    if (CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, 0)) return true;
    // A user who never had a default key container gets one made.
    if (GetLastError() == static_cast<DWORD>(NTE_BAD_KEYSET) &&
        CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
        return true;
    }
    provider = 0;
    return false;
}

void cryptoCleanup() {
    if (provider) CryptReleaseContext(provider, 0);
    provider = 0;
}

// One hash over `count` bytes with `algorithm` from `source`; `size` bytes out.
static bool hashBytes(HCRYPTPROV source, ALG_ID algorithm, const void* bytes, size_t count, uint8_t* digest,
                      DWORD size) {
    HCRYPTHASH hash = 0;
    if (!source || !CryptCreateHash(source, algorithm, 0, 0, &hash)) return false;
    bool ok = CryptHashData(hash, static_cast<const BYTE*>(bytes), static_cast<DWORD>(count), 0) != 0;
    DWORD length = size;
    ok = ok && CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0) && length == size;
    CryptDestroyHash(hash);
    return ok;
}

bool cryptoMd5(const void* bytes, size_t count, uint8_t digest[16]) {
    return hashBytes(provider, CALG_MD5, bytes, count, digest, 16);
}

bool cryptoRandom(void* buffer, size_t count) {
    if (!provider) return false;
    return CryptGenRandom(provider, static_cast<DWORD>(count), static_cast<BYTE*>(buffer)) != 0;
}

void wipeSecret(void* bytes, size_t count) {
    if (bytes && count > 0) SecureZeroMemory(bytes, count);
}

// ---- The protected password ----

static const char protectedPrefix[] = "aescbc:";
static const int keySize = 64;     // 32 bytes AES-256 key, 32 bytes MAC key
static const int ivSize = 16;
static const int tagSize = 16;     // HMAC-SHA-256 cut to 16 bytes
static const int maxSecret = 256;  // far above the 63 a field holds

static bool readKey(const char* keyPath, uint8_t key[keySize]) {
    HANDLE file = CreateFileA(keyPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BYTE sealed[2048];
    DWORD length = 0;
    bool ok = ReadFile(file, sealed, sizeof sealed, &length, nullptr) && length > 0 && length < sizeof sealed;
    CloseHandle(file);
    if (!ok) return false;
    DATA_BLOB in = {length, sealed};
    DATA_BLOB out = {0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return false;
    }
    ok = out.cbData == static_cast<DWORD>(keySize);
    if (ok) memcpy(key, out.pbData, keySize);
    wipeSecret(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return ok;
}

// Writes `bytes` into a file that must not exist yet; false when it does
// or the write fails (nothing is left behind then).
static bool writeNewFile(const char* path, const BYTE* bytes, DWORD count) {
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes, count, &written, nullptr) && written == count;
    if (!FlushFileBuffers(file)) ok = false;
    CloseHandle(file);
    if (!ok) DeleteFileA(path);
    return ok;
}

// Makes a fresh key and stores it sealed for this user. Without `replace`
// only where no key file exists (two savers never both write one; the
// loser reads the winner's). With `replace` the key file that is there is
// not ours to read (another user's, another machine's, damaged): it is
// replaced whole, through a new file moved over it, so that an unreadable
// key never blocks every save for good.
static bool createKey(const char* keyPath, uint8_t key[keySize], bool replace) {
    if (!cryptoRandom(key, keySize)) return false;
    DATA_BLOB in = {static_cast<DWORD>(keySize), key};
    DATA_BLOB out = {0, nullptr};
    if (!CryptProtectData(&in, L"Zentrolink", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return false;
    }
    bool ok;
    if (!replace) {
        ok = writeNewFile(keyPath, out.pbData, out.cbData);
    } else {
        char temporary[MAX_PATH + 32];
        formatText(temporary, sizeof temporary, "%s.%lu.tmp", keyPath, GetCurrentProcessId());
        DeleteFileA(temporary);
        ok = writeNewFile(temporary, out.pbData, out.cbData);
        if (ok && !MoveFileExA(temporary, keyPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            DeleteFileA(temporary);
            ok = false;
        }
    }
    LocalFree(out.pbData);
    return ok;
}

// The AES key of the first half of `key` in a verify-only AES provider.
static bool importAesKey(HCRYPTPROV aes, const uint8_t key[keySize], const uint8_t iv[ivSize], HCRYPTKEY* out) {
    struct {
        BLOBHEADER header;
        DWORD size;
        BYTE bytes[32];
    } blob;
    blob.header.bType = PLAINTEXTKEYBLOB;
    blob.header.bVersion = CUR_BLOB_VERSION;
    blob.header.reserved = 0;
    blob.header.aiKeyAlg = CALG_AES_256;
    blob.size = 32;
    memcpy(blob.bytes, key, 32);
    bool ok = CryptImportKey(aes, reinterpret_cast<BYTE*>(&blob), sizeof blob, 0, 0, out) != 0;
    wipeSecret(&blob, sizeof blob);
    if (!ok) return false;
    DWORD mode = CRYPT_MODE_CBC;
    if (!CryptSetKeyParam(*out, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0) ||
        !CryptSetKeyParam(*out, KP_IV, iv, 0)) {
        CryptDestroyKey(*out);
        return false;
    }
    return true;
}

// HMAC-SHA-256 with the second half of `key`, cut to tagSize bytes.
static bool macOf(HCRYPTPROV aes, const uint8_t key[keySize], const uint8_t* bytes, int count, uint8_t tag[tagSize]) {
    uint8_t pad[64 + 32 + maxSecret + ivSize + 16];
    uint8_t inner[32];
    uint8_t outer[32];
    if (count > static_cast<int>(sizeof pad) - 64) return false;
    memset(pad, 0x36, 64);
    for (int i = 0; i < 32; ++i) pad[i] ^= key[32 + i];
    memcpy(pad + 64, bytes, count);
    if (!hashBytes(aes, CALG_SHA_256, pad, 64 + count, inner, 32)) return false;
    memset(pad, 0x5C, 64);
    for (int i = 0; i < 32; ++i) pad[i] ^= key[32 + i];
    memcpy(pad + 64, inner, 32);
    bool ok = hashBytes(aes, CALG_SHA_256, pad, 64 + 32, outer, 32);
    if (ok) memcpy(tag, outer, tagSize);
    wipeSecret(pad, sizeof pad);
    return ok;
}

static bool openAesProvider(HCRYPTPROV* aes) {
    return CryptAcquireContextA(aes, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) != 0;
}

bool cryptoProtect(const char* secret, const char* keyPathBase, TextBuffer* out) {
    int length = static_cast<int>(strlen(secret));
    if (length > maxSecret) return false;
    char keyPath[MAX_PATH + 8];
    if (!sealedKeyPath(keyPathBase, keyPath, sizeof keyPath)) return false;
    uint8_t key[keySize];
    if (!readKey(keyPath, key) && !createKey(keyPath, key, false) && !readKey(keyPath, key) &&
        !createKey(keyPath, key, true)) {
        wipeSecret(key, sizeof key);
        return false;
    }

    // IV | ciphertext (PKCS#7 padded, up to one block more) | tag
    uint8_t sealed[ivSize + maxSecret + 16 + tagSize];
    HCRYPTPROV aes = 0;
    HCRYPTKEY aesKey = 0;
    bool ok = cryptoRandom(sealed, ivSize) && openAesProvider(&aes);
    DWORD cipherLength = static_cast<DWORD>(length);
    if (ok) {
        memcpy(sealed + ivSize, secret, length);
        ok = importAesKey(aes, key, sealed, &aesKey);
        ok = ok && CryptEncrypt(aesKey, 0, TRUE, 0, sealed + ivSize, &cipherLength, maxSecret + 16);
        if (aesKey) CryptDestroyKey(aesKey);
    }
    int sealedLength = ivSize + static_cast<int>(cipherLength);
    ok = ok && macOf(aes, key, sealed, sealedLength, sealed + sealedLength);
    if (aes) CryptReleaseContext(aes, 0);
    wipeSecret(key, sizeof key);
    if (!ok) return false;
    writeSealedForm(protectedPrefix, sealed, sealedLength + tagSize, out);
    return true;
}

bool cryptoUnprotect(const char* stored, const char* keyPathBase, TextBuffer* out) {
    uint8_t sealed[ivSize + maxSecret + 16 + tagSize];
    // At least one cipher block; whole blocks only.
    int count = readSealedForm(stored, protectedPrefix, ivSize + 16 + tagSize, sealed, sizeof sealed);
    if (count < 0 || (count - ivSize - tagSize) % 16 != 0) return false;
    char keyPath[MAX_PATH + 8];
    if (!sealedKeyPath(keyPathBase, keyPath, sizeof keyPath)) return false;
    uint8_t key[keySize];
    if (!readKey(keyPath, key)) return false;
    HCRYPTPROV aes = 0;
    HCRYPTKEY aesKey = 0;
    int sealedLength = count - tagSize;
    uint8_t tag[tagSize];
    bool ok = openAesProvider(&aes) && macOf(aes, key, sealed, sealedLength, tag);
    // Constant-time compare of the tag.
    uint8_t difference = 0;
    for (int i = 0; ok && i < tagSize; ++i) difference |= tag[i] ^ sealed[sealedLength + i];
    ok = ok && difference == 0;
    DWORD plainLength = static_cast<DWORD>(sealedLength - ivSize);
    if (ok) {
        ok = importAesKey(aes, key, sealed, &aesKey);
        ok = ok && CryptDecrypt(aesKey, 0, TRUE, 0, sealed + ivSize, &plainLength);
        if (aesKey) CryptDestroyKey(aesKey);
    }
    if (aes) CryptReleaseContext(aes, 0);
    wipeSecret(key, sizeof key);
    if (!ok || memchr(sealed + ivSize, 0, plainLength)) return false;
    appendBytes(out, sealed + ivSize, static_cast<int32_t>(plainLength));
    wipeSecret(sealed, sizeof sealed);
    return true;
}
