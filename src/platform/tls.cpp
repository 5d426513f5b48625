// Implements tls.h with OpenSSL's libssl, the same code on both targets
// (Debian's libssl3 on Linux; on Windows the same 3.0 series built from
// Debian's source and linked in statically, scripts/fetch-openssl.sh).
// What differs by system, reading the private key's file and preparing an
// accepted socket, is in tls_system.h. Sessions run on non-blocking
// sockets: each library call that wants the socket is followed by a wait of
// our own with a deadline, so no client holds a worker past it.
#include "platform/tls.h"

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "foundation/format.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/tls_system.h"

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

// The answer to a plain HTTP request sent to the HTTPS port (a browser
// given "http://" and the HTTPS port's number): a few words where the
// browser would otherwise show an empty reply.
const char plainHttpBody[] =
    "\xE3\x81\x93\xE3\x81\xAE\xE3\x83\x9D\xE3\x83\xBC\xE3\x83\x88\xE3\x81\xAF HTTPS "
    "\xE5\xB0\x82\xE7\x94\xA8\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82https:// "
    "\xE3\x81\xA7\xE6\x8E\xA5\xE7\xB6\x9A\xE3\x81\x97\xE3\x81\xA6\xE4\xB8\x8B\xE3\x81\x95\xE3\x81\x84\xE3\x80\x82\n"
    "This port speaks HTTPS only: use https:// in the address.\n";

// What is read of the rest of such a request before the socket closes: a
// close with unread bytes would reset the connection and could take the
// answer with it.
const int plainRequestDrainBytes = 16384;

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

EVP_PKEY* readPrivateKey(const char* keyPath, char* why, int whySize) {
    size_t size = 0;
    char* bytes = tlsReadKeyFile(keyPath, &size, why, whySize);
    if (!bytes) return nullptr;
    EVP_PKEY* key = nullptr;
    BIO* memory = BIO_new_mem_buf(bytes, static_cast<int>(size));
    if (memory) key = PEM_read_bio_PrivateKey(memory, nullptr, noPassphrase, nullptr);
    BIO_free(memory);
    // Leave no copy of the key in freed memory.
    OPENSSL_cleanse(bytes, size + 1);
    free(bytes);
    if (!key) libraryReason(why, whySize, "the key file holds no usable private key (PEM, RSA or EC, unencrypted)");
    return key;
}

// The certificate file's bytes, read through the program's own file layer
// (the library's would take the path in another encoding on Windows);
// null with the reason, a missing file said as missing.
char* readCertificateFile(const char* certPath, int* size, char* why, int whySize) {
    FileKind kind = fsKindOf(certPath);
    if (kind != fileKindFile) {
        formatText(why, static_cast<size_t>(whySize), kind == fileKindNone ? "the certificate file is missing"
                                                                            : "the certificate file is a folder");
        return nullptr;
    }
    uint32_t length = 0;
    int64_t lastWrite = 0;
    FileHandle file = fsOpenReadInfo(certPath, &length, &lastWrite);
    if (file == invalidFile) {
        formatText(why, static_cast<size_t>(whySize), "the certificate file cannot be opened");
        return nullptr;
    }
    if (length > static_cast<uint32_t>(tlsFileLimit)) {
        fsClose(file);
        formatText(why, static_cast<size_t>(whySize), "the certificate file is too large to be a certificate chain");
        return nullptr;
    }
    char* bytes = static_cast<char*>(malloc(length + 1));
    int have = 0;
    while (bytes && have < static_cast<int>(length)) {
        int got = fsRead(file, bytes + have, static_cast<int>(length) - have);
        if (got <= 0) break;
        have += got;
    }
    fsClose(file);
    if (!bytes) {
        formatText(why, static_cast<size_t>(whySize), "out of memory");
        return nullptr;
    }
    *size = have;
    return bytes;
}

// The server's certificate and the chain after it, as the library's own
// chain-file loader takes them (the first PEM certificate is the server's),
// but from bytes already read.
bool useCertificateChain(SSL_CTX* context, const char* certPath, char* why, int whySize) {
    int size = 0;
    char* bytes = readCertificateFile(certPath, &size, why, whySize);
    if (!bytes) return false;
    const char* problem = "the certificate file holds no usable certificate chain (PEM)";
    bool used = false;
    BIO* memory = BIO_new_mem_buf(bytes, size);
    X509* leaf = memory ? PEM_read_bio_X509_AUX(memory, nullptr, nullptr, nullptr) : nullptr;
    if (leaf && SSL_CTX_use_certificate(context, leaf) == 1 && SSL_CTX_clear_chain_certs(context) == 1) {
        used = true;
        for (;;) {
            X509* link = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr);
            if (!link) break;
            // The context takes the certificate over when it accepts it.
            if (SSL_CTX_add0_chain_cert(context, link) != 1) {
                X509_free(link);
                used = false;
                break;
            }
        }
        // The end of the file ends the chain; anything else is a damaged one.
        unsigned long last = ERR_peek_last_error();
        if (used && last && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
            used = false;
        }
        if (used) ERR_clear_error();
    }
    X509_free(leaf);
    BIO_free(memory);
    free(bytes);
    if (!used) libraryReason(why, whySize, problem);
    return used;
}

// A handshake that failed on a plain HTTP request (the library names it so
// from the first bytes, and sends nothing itself): the request gets a short
// answer in plain HTTP on the socket.
void answerPlainHttp(TlsSession* session) {
    unsigned long code = ERR_peek_error();
    if (ERR_GET_LIB(code) != ERR_LIB_SSL || ERR_GET_REASON(code) != SSL_R_HTTP_REQUEST) return;
    char answer[512];
    int count = formatText(answer, sizeof answer,
                           "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Length: %u\r\nConnection: close\r\n\r\n%s",
                           static_cast<unsigned>(sizeof plainHttpBody - 1), plainHttpBody);
    if (count <= 0 || netSendNow(session->socket, answer, count, false) != count) return;
    char discard[2048];
    for (int drained = 0; drained < plainRequestDrainBytes;) {
        int got = netReceiveNow(session->socket, discard, sizeof discard);
        if (got <= 0) break;
        drained += got;
    }
}

// Waits for what the library asked for after `result` of a call; 1 to try
// again, 0 when the deadline passed, -1 when the session cannot go on.
int waitForLibrary(TlsSession* session, int result, uint64_t deadlineMs) {
    int error = SSL_get_error(session->ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) session->broken = true;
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

// Ends a handshake that cannot complete: no goodbye follows.
void handshakeFailed(TlsSession* session) {
    session->broken = true;
    answerPlainHttp(session);
    ERR_clear_error();
}

}  // namespace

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
    if (!useCertificateChain(context, certPath, why, whySize)) {
        // `why` holds the reason.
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
    int number = -1;
    if (!tlsPrepareSocket(socket, &number)) return nullptr;
    TlsSession* session = static_cast<TlsSession*>(malloc(sizeof(TlsSession)));
    if (!session) return nullptr;
    session->ssl = SSL_new(keys->context);
    if (!session->ssl || SSL_set_fd(session->ssl, number) != 1) {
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
            handshakeFailed(session);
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
            handshakeFailed(session);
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
        if (waited != 1) {
            ERR_clear_error();
            return waited;
        }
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
            if (waitForLibrary(session, result, deadline) != 1) {
                ERR_clear_error();
                return -1;
            }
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

void tlsThreadEnd() {
    OPENSSL_thread_stop();
}
