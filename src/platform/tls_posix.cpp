// Implements tls.h with OpenSSL's libssl. Sessions run on non-blocking
// sockets: each library call that wants the socket is followed by a wait
// of our own with a deadline, so no client holds a worker past it.
#include "platform/tls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/format.h"
#include "platform/clock.h"

struct TlsKeys {
    SSL_CTX* context;  // the library counts the sessions' holds on it
};

struct TlsSession {
    SSL* ssl;
    SocketHandle socket;
    uint64_t openedAt;
    bool established;
    bool broken;  // a fatal error: no close_notify may follow
};

namespace {

// A PEM key file is a few kilobytes; anything far beyond is no key.
const long keyFileLimit = 1 << 20;

// The library's reason for the last failure on this thread, or `fallback`.
void libraryReason(char* why, int whySize, const char* fallback) {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    formatText(why, static_cast<size_t>(whySize), "%s%s%s", fallback, reason ? ": " : "", reason ? reason : "");
    ERR_clear_error();
}

// An encrypted key would otherwise make the library ask for its passphrase
// on the terminal; it is refused instead.
int noPassphrase(char*, int, int, void*) {
    return -1;
}

// Reads the key file through one descriptor, checked as opened: the file
// judged is the file read.
EVP_PKEY* readPrivateKey(const char* keyPath, char* why, int whySize) {
    int fd = open(keyPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        formatText(why, static_cast<size_t>(whySize), "the key file cannot be opened (%s)", strerror(errno));
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > keyFileLimit) {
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
    size_t size = static_cast<size_t>(info.st_size);
    char* bytes = static_cast<char*>(malloc(size + 1));
    size_t have = 0;
    while (bytes && have < size) {
        ssize_t got = read(fd, bytes + have, size - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    close(fd);
    EVP_PKEY* key = nullptr;
    if (bytes) {
        BIO* memory = BIO_new_mem_buf(bytes, static_cast<int>(have));
        if (memory) key = PEM_read_bio_PrivateKey(memory, nullptr, noPassphrase, nullptr);
        BIO_free(memory);
        // Leave no copy of the key in freed memory.
        OPENSSL_cleanse(bytes, size + 1);
        free(bytes);
    }
    if (!key) libraryReason(why, whySize, "the key file holds no usable private key (PEM, RSA or EC, unencrypted)");
    return key;
}

// Waits for what the library asked for after `result` of a call; 1 to try
// again, 0 when the deadline passed, -1 when the session cannot go on.
int waitForLibrary(TlsSession* session, int result, uint64_t deadlineMs) {
    int error = SSL_get_error(session->ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) session->broken = true;
        ERR_clear_error();
        return -1;
    }
    uint64_t now = clockMonotonicMs();
    if (now >= deadlineMs) return 0;
    int waitMs = static_cast<int>(deadlineMs - now);
    int ready;
    if (error == SSL_ERROR_WANT_READ) {
        ready = netWaitReadable(session->socket, waitMs);
    } else {
        netAnnounceSendWait();
        ready = netWaitWritable(session->socket, waitMs);
    }
    return ready;
}

}  // namespace

bool tlsBuiltIn() {
    return true;
}

TlsKeys* tlsLoadKeys(const char* certPath, const char* keyPath, char* why, int whySize) {
    ERR_clear_error();
    if (!certPath || !certPath[0] || !keyPath || !keyPath[0]) {
        formatText(why, static_cast<size_t>(whySize), "TLSCERT and TLSKEY must both name a file");
        return nullptr;
    }
    EVP_PKEY* key = readPrivateKey(keyPath, why, whySize);
    if (!key) return nullptr;
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        EVP_PKEY_free(key);
        libraryReason(why, whySize, "the TLS library cannot be started");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Resumption by the server's session cache and by tickets, both the
    // library's defaults; the context names what a resumed session is for.
    static const unsigned char sessionContext[] = "zentrolink";
    SSL_CTX_set_session_id_context(context, sessionContext, sizeof sessionContext - 1);
    TlsKeys* keys = nullptr;
    if (SSL_CTX_use_certificate_chain_file(context, certPath) != 1) {
        libraryReason(why, whySize, "the certificate file holds no usable certificate chain (PEM)");
    } else if (SSL_CTX_use_PrivateKey(context, key) != 1 || SSL_CTX_check_private_key(context) != 1) {
        libraryReason(why, whySize, "the key does not belong to the certificate");
    } else {
        keys = static_cast<TlsKeys*>(malloc(sizeof(TlsKeys)));
        if (keys) {
            keys->context = context;
        } else {
            formatText(why, static_cast<size_t>(whySize), "out of memory");
        }
    }
    EVP_PKEY_free(key);
    if (!keys) SSL_CTX_free(context);
    return keys;
}

void tlsReleaseKeys(TlsKeys* keys) {
    if (!keys) return;
    SSL_CTX_free(keys->context);
    free(keys);
}

TlsSession* tlsOpenSession(TlsKeys* keys, SocketHandle socket) {
    if (!keys) return nullptr;
    int flags = fcntl(static_cast<int>(socket), F_GETFL);
    if (flags < 0 || fcntl(static_cast<int>(socket), F_SETFL, flags | O_NONBLOCK) != 0) return nullptr;
    TlsSession* session = static_cast<TlsSession*>(malloc(sizeof(TlsSession)));
    if (!session) return nullptr;
    session->ssl = SSL_new(keys->context);
    if (!session->ssl || SSL_set_fd(session->ssl, static_cast<int>(socket)) != 1) {
        SSL_free(session->ssl);
        free(session);
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_accept_state(session->ssl);
    session->socket = socket;
    session->openedAt = clockMonotonicMs();
    session->established = false;
    session->broken = false;
    return session;
}

uint64_t tlsOpenedAt(const TlsSession* session) {
    return session->openedAt;
}

bool tlsEstablished(const TlsSession* session) {
    return session->established;
}

bool tlsHandshake(TlsSession* session, uint64_t deadlineMs) {
    ERR_clear_error();
    for (;;) {
        int result = SSL_do_handshake(session->ssl);
        if (result == 1) {
            session->established = true;
            return true;
        }
        if (waitForLibrary(session, result, deadlineMs) != 1) {
            // A handshake left half done ends without a goodbye.
            session->broken = true;
            ERR_clear_error();
            return false;
        }
    }
}

int tlsHandshakeStep(TlsSession* session, uint64_t deadlineMs) {
    ERR_clear_error();
    for (;;) {
        int result = SSL_do_handshake(session->ssl);
        if (result == 1) {
            session->established = true;
            return 1;
        }
        int error = SSL_get_error(session->ssl, result);
        bool inTime = clockMonotonicMs() < deadlineMs;
        if (error == SSL_ERROR_WANT_READ && inTime) return 0;
        // Room to send the server's flight is waited for here: it is rarely
        // missing, and only for a moment.
        if (error != SSL_ERROR_WANT_WRITE || !inTime || waitForLibrary(session, result, deadlineMs) != 1) {
            session->broken = true;
            ERR_clear_error();
            return -1;
        }
    }
}

int tlsReceiveWithinMs(TlsSession* session, void* buffer, int size, int timeoutMs) {
    ERR_clear_error();
    uint64_t deadline = clockMonotonicMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        int result = SSL_read(session->ssl, buffer, size);
        if (result > 0) return result;
        int waited = waitForLibrary(session, result, deadline);
        if (waited != 1) return waited;
    }
}

bool tlsHasPending(const TlsSession* session) {
    return SSL_pending(session->ssl) > 0;
}

int tlsSendAll(TlsSession* session, const void* bytes, int count, int waitMs) {
    ERR_clear_error();
    const char* cursor = static_cast<const char*>(bytes);
    int left = count;
    while (left > 0) {
        // Each wait for room gets its own bound, as for a plain send.
        uint64_t deadline = clockMonotonicMs() + static_cast<uint64_t>(waitMs);
        int result;
        for (;;) {
            // A retried write repeats the same bytes, as the library requires.
            result = SSL_write(session->ssl, cursor, left);
            if (result > 0) break;
            if (waitForLibrary(session, result, deadline) != 1) return -1;
        }
        cursor += result;
        left -= result;
    }
    return count;
}

void tlsCloseSession(TlsSession* session) {
    if (!session) return;
    if (session->established && !session->broken) {
        // One try: a client that does not read is not waited for.
        SSL_shutdown(session->ssl);
    }
    ERR_clear_error();
    SSL_free(session->ssl);
    free(session);
}
