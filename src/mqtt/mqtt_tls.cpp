/*
 * Runs a TLS client session over a socket that is already connected. The connect step builds a
 * fresh context, ties the expected host to the session and completes a blocking handshake, and
 * only a finished handshake yields a tls_link. Reads and writes then pass their outcome through
 * one translation step, which turns the library's states into return values and errno like those
 * of a plain socket.
 */
#include "mqtt/mqtt_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "core/settings.h"

namespace {

struct ctx_deleter {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, ctx_deleter>;

// The oldest error on the library's queue, in its words; the queue is emptied.
std::string library_error(const char *fallback)
{
    // The code is taken before the clearing, which would discard it. An empty queue gives 0, and
    // then the caller's fallback is the text.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The settings' files, read afresh for every connection, so that a renewed
// certificate is taken without a restart.
ctx_ptr make_context(std::string *reason)
{
    ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        *reason = library_error("no TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // what the relay passes to write may move between calls
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_load_verify_locations(ctx.get(), g_settings.mqtt_ca_file.c_str(), nullptr) != 1) {
        *reason = "CA " + g_settings.mqtt_ca_file + ": " + library_error("cannot be read");
        return nullptr;
    }
    if (!g_settings.mqtt_cert_file.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), g_settings.mqtt_cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), g_settings.mqtt_key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1) {
            *reason = "client certificate " + g_settings.mqtt_cert_file + ": " + library_error("cannot be used");
            return nullptr;
        }
    }
    return ctx;
}

bool is_ip_literal(const std::string &host)
{
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// A socket call that waits longer than this fails with EAGAIN, which connect reports as "no answer
// in time"; 0 seconds removes the limit again.
void set_timeouts(int fd, int seconds)
{
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::unique_ptr<tls_link> tls_link::connect(int fd, const std::string &host, std::string *reason)
{
    ERR_clear_error();
    ctx_ptr ctx = make_context(reason);
    if (!ctx) {
        return nullptr;
    }
    SSL *ssl = SSL_new(ctx.get());  // holds its own reference to the context
    if (ssl == nullptr) {
        *reason = library_error("no TLS session");
        return nullptr;
    }
    std::unique_ptr<tls_link> link(new tls_link(ssl));
    // The name the broker's certificate must carry: the host as configured.
    if (is_ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
    SSL_set_fd(ssl, fd);
    set_timeouts(fd, k_tls_handshake_s);
    const int rc = SSL_connect(ssl);
    // Saved at once, because the setsockopt calls in set_timeouts may overwrite errno before the
    // reason is worked out.
    const int err = errno;
    set_timeouts(fd, 0);
    if (rc == 1) {
        return link;
    }
    // Asked first because a rejected certificate also leaves a general error on the queue, and the
    // verify result names the cause more exactly.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        *reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    } else if (ERR_peek_error() != 0) {
        *reason = library_error("handshake failed");
    } else if (SSL_get_error(ssl, rc) == SSL_ERROR_SYSCALL && err != 0) {
        *reason = std::string("handshake failed: ") + (err == EAGAIN ? "no answer in time" : std::strerror(err));
    } else {
        *reason = "handshake failed: the broker closed the connection";
    }
    ERR_clear_error();
    return nullptr;
}

tls_link::~tls_link()
{
    // The descriptor stays open: SSL_set_fd does not take ownership of it, so closing it is left
    // to the caller.
    SSL_free(ssl_);
}

ssize_t tls_link::result(int rc)
{
    wants_write_ = false;
    if (rc > 0) {
        return rc;
    }
    switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
        errno = EAGAIN;
        return -1;
    // This can follow a read as well as a write, since TLS may have protocol data of its own to
    // send, so the wanted direction is kept apart from errno.
    case SSL_ERROR_WANT_WRITE:
        wants_write_ = true;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    default:
        // Entries left on this thread's queue could make a later SSL_get_error misjudge an
        // unrelated call.
        ERR_clear_error();
        errno = ECONNRESET;
        return -1;
    }
}

ssize_t tls_link::read(void *buf, std::size_t len)
{
    return result(SSL_read(ssl_, buf, static_cast<int>(len)));
}

ssize_t tls_link::write(const void *buf, std::size_t len)
{
    return result(SSL_write(ssl_, buf, static_cast<int>(len)));
}

bool tls_link::pending() const
{
    // If a record carries 1000 bytes and the caller reads 400, the other 600 wait here while the
    // socket itself may have nothing left to read.
    return SSL_pending(ssl_) > 0;
}
