// TLS to the broker, made by the guard (mqtt_guard.h) on its own connection, so
// that what the broker sends is checked after decryption like any plain
// session's bytes. TLS 1.2 or later; the broker's certificate must chain to
// CAR_MQTT_CA_FILE and name the host the vehicle was told to reach (a DNS name,
// or an IP address for a literal); a client certificate and key go with it when
// set. There is no fallback to plain TCP.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

struct ssl_st;

class tls_link {
public:
    // The handshake on the connected socket fd (blocking, bounded by
    // k_tls_handshake_s), for host. Null on failure, with what went wrong in
    // *reason in the words of the TLS library (an expired certificate, a host
    // name that does not match, an unknown CA, a peer that speaks no TLS).
    static std::unique_ptr<tls_link> connect(int fd, const std::string &host, std::string *reason);
    ~tls_link();
    tls_link(const tls_link &) = delete;
    tls_link &operator=(const tls_link &) = delete;

    // As read(2) and send(2) on a non-blocking socket: bytes moved, 0 for a
    // closed session, -1 with errno EAGAIN when it must wait (see wants_write)
    // or another errno when the session is broken.
    ssize_t read(void *buf, std::size_t len);
    ssize_t write(const void *buf, std::size_t len);
    // Decrypted bytes held inside that no poll will announce.
    bool pending() const;
    // The last call could not go on until the socket takes more bytes.
    bool wants_write() const { return wants_write_; }

private:
    explicit tls_link(ssl_st *ssl) : ssl_(ssl) {}
    ssize_t result(int rc);

    ssl_st *ssl_;
    bool wants_write_ = false;
};

// How long a handshake may take before the attempt counts as failed.
inline constexpr int k_tls_handshake_s = 10;
