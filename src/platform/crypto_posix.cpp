// Implements crypto.h on POSIX systems: MD5 through OpenSSL libcrypto,
// random bytes from getrandom(), and the protected form of the settings
// password.
//
// The protected form is "aesgcm:" followed by lower-case hex of
// IV (12 bytes) | ciphertext | tag (16 bytes), sealed with AES-256-GCM under
// a random 32-byte key kept in "<settings file>.key" beside the settings.
// The key file is created with mode 0600. A key file that is not a regular
// file of exactly 32 bytes owned by this user with no group/other access is
// not trusted: the stored password then does not open, and the settings
// load treats it as lost (every request is refused until the password is
// set again; its sealed text is never taken as a password). The next save
// replaces the key file with a fresh one, since the old key may have been
// seen by others.
#include "platform/crypto.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "foundation/format.h"
#include "platform/crypto_form.h"

static const char protectedPrefix[] = "aesgcm:";
static const int keySize = 32;
static const int ivSize = 12;
static const int tagSize = 16;
static const int pathBufferSize = 4096;  // PATH_MAX

bool cryptoStartup() {
    // OpenSSL needs no explicit start; check that the kernel's random
    // source answers, since digest nonces depend on it.
    unsigned char probe[1];
    return cryptoRandom(probe, sizeof probe);
}

void cryptoCleanup() {}

bool cryptoMd5(const void* bytes, size_t count, uint8_t digest[16]) {
    unsigned int length = 0;
    if (EVP_Digest(bytes, count, digest, &length, EVP_md5(), nullptr) != 1) return false;
    return length == 16;
}

bool cryptoRandom(void* buffer, size_t count) {
    // Filled into a scratch block first, so a failure leaves `buffer` as it was.
    unsigned char scratch[256];
    unsigned char* target = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        size_t chunk = count < sizeof scratch ? count : sizeof scratch;
        size_t got = 0;
        while (got < chunk) {
            ssize_t n = getrandom(scratch + got, chunk - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                wipeSecret(scratch, sizeof scratch);
                return false;
            }
            got += static_cast<size_t>(n);
        }
        memcpy(target, scratch, chunk);
        target += chunk;
        count -= chunk;
    }
    wipeSecret(scratch, sizeof scratch);
    return true;
}

void wipeSecret(void* bytes, size_t count) {
    if (bytes && count > 0) explicit_bzero(bytes, count);
}

// Reads the key when the file is one this user alone can read. False when
// it is missing or not to be trusted (see the file header).
static bool readKey(const char* keyPath, unsigned char key[keySize]) {
    int fd = open(keyPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool trusted = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                   (info.st_mode & 077) == 0 && info.st_size == keySize;
    if (!trusted) {
        close(fd);
        fprintf(stderr, "%s: key file not used: it must be a %d-byte file of this user with mode 0600\n",
                keyPath, keySize);
        return false;
    }
    ssize_t got = read(fd, key, keySize);
    close(fd);
    return got == keySize;
}

// Writes a fresh key: into a new 0600 file first, then renamed over the
// old one, so a reader never sees half a key.
static bool createKey(const char* keyPath, unsigned char key[keySize]) {
    if (!cryptoRandom(key, keySize)) return false;
    char temporary[pathBufferSize];
    formatText(temporary, sizeof temporary, "%s.%ld.tmp", keyPath, static_cast<long>(getpid()));
    unlink(temporary);
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = write(fd, key, keySize) == keySize && fsync(fd) == 0;
    if (close(fd) != 0) written = false;
    if (!written || rename(temporary, keyPath) != 0) {
        unlink(temporary);
        return false;
    }
    return true;
}

bool cryptoProtect(const char* secret, const char* keyPathBase, TextBuffer* out) {
    char keyPath[pathBufferSize];
    if (!sealedKeyPath(keyPathBase, keyPath, sizeof keyPath)) return false;
    unsigned char key[keySize];
    if (!readKey(keyPath, key) && !createKey(keyPath, key)) {
        wipeSecret(key, sizeof key);
        return false;
    }

    int secretLength = static_cast<int>(strlen(secret));
    unsigned char* sealed = static_cast<unsigned char*>(malloc(static_cast<size_t>(ivSize + secretLength + tagSize)));
    if (!sealed) {
        wipeSecret(key, sizeof key);
        return false;
    }
    unsigned char* iv = sealed;
    unsigned char* cipherText = sealed + ivSize;
    unsigned char* tag = sealed + ivSize + secretLength;
    bool done = false;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0, finalLength = 0;
    if (context && cryptoRandom(iv, ivSize) &&
        EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
        EVP_EncryptUpdate(context, cipherText, &length,
                          reinterpret_cast<const unsigned char*>(secret), secretLength) == 1 &&
        EVP_EncryptFinal_ex(context, cipherText + length, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, tagSize, tag) == 1) {
        writeSealedForm(protectedPrefix, sealed, ivSize + secretLength + tagSize, out);
        done = true;
    }
    EVP_CIPHER_CTX_free(context);
    wipeSecret(key, sizeof key);
    free(sealed);
    return done;
}

bool cryptoUnprotect(const char* stored, const char* keyPathBase, TextBuffer* out) {
    // Room for every byte the text can hold; the form itself is checked by
    // readSealedForm.
    int room = static_cast<int>(strlen(stored) / 2);
    unsigned char* sealed = static_cast<unsigned char*>(malloc(static_cast<size_t>(room) + 1));
    if (!sealed) return false;
    int sealedLength = readSealedForm(stored, protectedPrefix, ivSize + tagSize, sealed, room);
    char keyPath[pathBufferSize];
    if (sealedLength < 0 || !sealedKeyPath(keyPathBase, keyPath, sizeof keyPath)) {
        free(sealed);
        return false;
    }
    unsigned char key[keySize];
    if (!readKey(keyPath, key)) {
        wipeSecret(key, sizeof key);
        free(sealed);
        return false;
    }

    int cipherLength = sealedLength - ivSize - tagSize;
    unsigned char* plain = static_cast<unsigned char*>(malloc(static_cast<size_t>(cipherLength) + 1));
    if (!plain) {
        wipeSecret(key, sizeof key);
        free(sealed);
        return false;
    }
    bool done = false;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0, finalLength = 0;
    if (context && EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, sealed) == 1 &&
        EVP_DecryptUpdate(context, plain, &length, sealed + ivSize, cipherLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, tagSize, sealed + ivSize + cipherLength) == 1 &&
        EVP_DecryptFinal_ex(context, plain + length, &finalLength) == 1) {
        // A zero byte could not have come from a text secret.
        if (memchr(plain, 0, static_cast<size_t>(cipherLength)) == nullptr) {
            appendBytes(out, plain, cipherLength);
            done = true;
        }
    }
    EVP_CIPHER_CTX_free(context);
    wipeSecret(key, sizeof key);
    wipeSecret(plain, static_cast<size_t>(cipherLength) + 1);
    free(plain);
    free(sealed);
    return done;
}
