#include "mqtt/mqtt_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <memory>
#include <thread>

#include "core/file_holder.h"
#include "core/settings.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_limits.h"
#include "mqtt/mqtt_session_options.h"
#include "mqtt/mqtt_tls.h"

namespace {

// ---------------------------------------------------------------------------
// The check: the library's own reading of a packet (libmosquitto 2.0.11,
// handle_*.c and property_mosq.c), step by step, on the bytes that are there.

enum class step { ok, more, beyond };  // read done; not arrived yet; past the packet's end

struct packet_reader {
    const unsigned char *body;  // after the fixed header
    std::size_t have;           // bytes of the body that arrived
    std::size_t size;           // the remaining length
    std::size_t pos = 0;

    step take(std::size_t n, std::uint32_t *value = nullptr)
    {
        if (pos + n > size) {
            return step::beyond;
        }
        if (pos + n > have) {
            return step::more;
        }
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            v = (v << 8) | body[pos + i];
        }
        pos += n;
        if (value != nullptr) {
            *value = v;
        }
        return step::ok;
    }
    // packet__read_varint: at most four bytes, no overlong ending; `beyond`
    // stands for every way it fails.
    step varint(std::uint32_t *value, std::size_t *count)
    {
        std::uint32_t v = 0;
        std::uint32_t mult = 1;
        for (std::size_t i = 0; i < 4; ++i) {
            std::uint32_t byte = 0;
            const step s = take(1, &byte);
            if (s != step::ok) {
                return s;
            }
            v += (byte & 127u) * mult;
            mult *= 128;
            if ((byte & 128u) == 0) {
                if (i > 0 && byte == 0) {
                    return step::beyond;
                }
                *value = v;
                *count = i + 1;
                return step::ok;
            }
        }
        return step::beyond;
    }
    // A two-byte length and that many bytes (string or binary data).
    step counted(std::uint32_t *length)
    {
        const step s = take(2, length);
        return s == step::ok ? take(*length) : s;
    }
};

// The size of a property's value after its identifier as property__read takes
// it, or 0 for an identifier it does not know (the one that aborts).
enum class value_kind { unknown, byte, two, four, varint, counted, pair };

value_kind property_kind(std::uint32_t id)
{
    switch (id) {
    case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR:
    case MQTT_PROP_REQUEST_PROBLEM_INFORMATION:
    case MQTT_PROP_REQUEST_RESPONSE_INFORMATION:
    case MQTT_PROP_MAXIMUM_QOS:
    case MQTT_PROP_RETAIN_AVAILABLE:
    case MQTT_PROP_WILDCARD_SUB_AVAILABLE:
    case MQTT_PROP_SUBSCRIPTION_ID_AVAILABLE:
    case MQTT_PROP_SHARED_SUB_AVAILABLE:
        return value_kind::byte;
    case MQTT_PROP_SERVER_KEEP_ALIVE:
    case MQTT_PROP_RECEIVE_MAXIMUM:
    case MQTT_PROP_TOPIC_ALIAS_MAXIMUM:
    case MQTT_PROP_TOPIC_ALIAS:
        return value_kind::two;
    case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL:
    case MQTT_PROP_SESSION_EXPIRY_INTERVAL:
    case MQTT_PROP_WILL_DELAY_INTERVAL:
    case MQTT_PROP_MAXIMUM_PACKET_SIZE:
        return value_kind::four;
    case MQTT_PROP_SUBSCRIPTION_IDENTIFIER:
        return value_kind::varint;
    case MQTT_PROP_CONTENT_TYPE:
    case MQTT_PROP_RESPONSE_TOPIC:
    case MQTT_PROP_ASSIGNED_CLIENT_IDENTIFIER:
    case MQTT_PROP_AUTHENTICATION_METHOD:
    case MQTT_PROP_RESPONSE_INFORMATION:
    case MQTT_PROP_SERVER_REFERENCE:
    case MQTT_PROP_REASON_STRING:
    case MQTT_PROP_AUTHENTICATION_DATA:
    case MQTT_PROP_CORRELATION_DATA:
        return value_kind::counted;
    case MQTT_PROP_USER_PROPERTY:
        return value_kind::pair;
    default:
        return value_kind::unknown;
    }
}

struct verdict_of {
    static mqtt_packet_check more() { return {mqtt_check_verdict::need_more, 0, nullptr}; }
    static mqtt_packet_check refuse(const char *why) { return {mqtt_check_verdict::refuse, 0, why}; }
};

// property__read_all. The library stops safely at any read that fails, but
// its count of the block's bytes left is unsigned and takes one byte per
// identifier whatever its length, so a block shorter than its properties lets
// it read on past the block: anything but a block that adds up exactly is
// refused. nullptr: the block passes; else the verdict.
const mqtt_packet_check *check_properties(packet_reader &r, mqtt_packet_check *out)
{
    std::uint32_t left = 0;
    std::size_t count = 0;
    step s = r.varint(&left, &count);
    while (s == step::ok && left > 0) {
        std::uint32_t id = 0;
        s = r.varint(&id, &count);
        if (s != step::ok) {
            break;
        }
        const value_kind kind = property_kind(id);
        if (kind == value_kind::unknown) {
            *out = verdict_of::refuse("undefined property identifier");
            return out;
        }
        std::uint32_t used = 1;  // what the library counts for the identifier
        std::uint32_t value = 0;
        const std::size_t start = r.pos;
        switch (kind) {
        case value_kind::byte: s = r.take(1); break;
        case value_kind::two: s = r.take(2); break;
        case value_kind::four: s = r.take(4); break;
        case value_kind::varint: s = r.varint(&value, &count); break;
        case value_kind::counted: s = r.counted(&value); break;
        case value_kind::pair:
            s = r.counted(&value);
            if (s == step::ok) {
                s = r.counted(&value);
            }
            break;
        case value_kind::unknown: break;
        }
        if (s != step::ok) {
            break;
        }
        used += static_cast<std::uint32_t>(r.pos - start);
        if (used > left) {
            *out = verdict_of::refuse("property block shorter than its properties");
            return out;
        }
        left -= used;
    }
    if (s == step::more) {
        *out = verdict_of::more();
        return out;
    }
    if (s == step::beyond) {
        *out = verdict_of::refuse("property block past the packet's end");
        return out;
    }
    return nullptr;
}

}  // namespace

mqtt_packet_check mqtt_check_broker_packet(const unsigned char *data, std::size_t len)
{
    // Fixed header: the type and at most four bytes of remaining length.
    std::size_t remaining = 0;
    std::size_t header = 0;
    for (std::size_t i = 1;; ++i) {
        if (i > 4) {
            return verdict_of::refuse("remaining length longer than four bytes");
        }
        if (i >= len) {
            return verdict_of::more();
        }
        remaining |= static_cast<std::size_t>(data[i] & 127u) << (7 * (i - 1));
        if ((data[i] & 128u) == 0) {
            header = i + 1;
            break;
        }
    }
    // The Maximum Packet Size every CONNECT announces: a broker keeps bigger
    // messages back, and one that sends such a packet anyway has the session
    // ended before a byte of it is held for the library.
    if (header + remaining > k_mqtt_max_packet_bytes) {
        static_assert(k_mqtt_max_packet_bytes == 262144, "the reason below names the size");
        return verdict_of::refuse("packet over the 262144 bytes the session announces");
    }
    const mqtt_packet_check pass{mqtt_check_verdict::pass, header + remaining, nullptr};
    packet_reader r{data + header, len - header, remaining};

    // The fields the library reads before the properties. A read it cannot
    // make ends its handling there, before any property: such a packet passes.
    const unsigned type = data[0] & 0xf0u;
    std::uint32_t value = 0;
    step s = step::ok;
    switch (type) {
    case 0x20:  // CONNACK: flags, reason code, properties
        s = r.take(2);
        break;
    case 0x30: {  // PUBLISH: topic (not empty), packet id if QoS > 0, properties
        s = r.counted(&value);
        if (s == step::ok && value == 0) {
            return pass;  // refused by the library before the properties
        }
        if (s == step::ok && (data[0] & 0x06u) != 0) {
            s = r.take(2);
        }
        break;
    }
    case 0x40:  // PUBACK, PUBREC, PUBREL, PUBCOMP: packet id, then with more
    case 0x50:  // than two bytes a reason code, with more than three properties
    case 0x60:
    case 0x70:
        s = r.take(2);
        if (s == step::ok && remaining > 2) {
            s = r.take(1);
            if (s == step::ok && remaining <= 3) {
                return pass;
            }
        } else if (s == step::ok) {
            return pass;
        }
        break;
    case 0x90:  // SUBACK, UNSUBACK: packet id, properties
    case 0xb0:
        s = r.take(2);
        break;
    case 0xe0:  // DISCONNECT: reason code, with more than two bytes properties
        s = r.take(1);
        if (s == step::ok && remaining <= 2) {
            return pass;
        }
        break;
    case 0xf0:  // AUTH: reason code, properties
        s = r.take(1);
        break;
    default:  // no properties read (PINGRESP), or refused by type alone
        return pass;
    }
    // (No packet is longer than the announced maximum, checked above, so what is
    // held back for a verdict is bounded by it.)
    if (s == step::more) {
        return verdict_of::more();
    }
    if (s == step::beyond) {
        return pass;
    }
    mqtt_packet_check out;
    if (const mqtt_packet_check *v = check_properties(r, &out)) {
        return *v;
    }
    return pass;
}

namespace {

// ---------------------------------------------------------------------------
// The relay.

// The library's blocking TCP connect (net__try_connect_tcp): every address of
// the name in turn; the codes it returns.
int connect_tcp(const std::string &host, int port, fd_holder &out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const int s = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (s != 0) {
        errno = s;
        return MOSQ_ERR_EAI;
    }
    int err = ECONNREFUSED;
    for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
        fd_holder fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (fd.get() < 0) {
            err = errno;
            continue;
        }
        if (connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
            out = std::move(fd);
            freeaddrinfo(found);
            return MOSQ_ERR_SUCCESS;
        }
        err = errno;
    }
    freeaddrinfo(found);
    errno = err;
    return MOSQ_ERR_ERRNO;
}

// The broker's end of a session: TCP, then TLS when CAR_MQTT_TLS is on. A
// handshake that fails leaves its reason for the attempt's warning and gives
// the library's code for a TLS failure; nothing falls back to plain TCP.
int connect_broker(const std::string &host, int port, fd_holder &out, std::unique_ptr<tls_link> &tls)
{
    fd_holder fd;
    const int rc = connect_tcp(host, port, fd);
    if (rc != MOSQ_ERR_SUCCESS || !g_settings.mqtt_tls) {
        out = std::move(fd);
        return rc;
    }
    std::string reason;
    tls = tls_link::connect(fd.get(), host, &reason);
    if (!tls) {
        mqtt_session_note_failure(reason);
        return MOSQ_ERR_TLS;
    }
    out = std::move(fd);
    return MOSQ_ERR_SUCCESS;
}

// Asks the kernel to acknowledge what arrives from the broker at once: a
// broker that holds small packets until the last is acknowledged (Nagle's
// algorithm) would otherwise hold the next command up to 40 ms. The kernel
// falls back to delayed acknowledgements by itself, so this follows every read.
void ack_at_once(int fd)
{
#ifdef TCP_QUICKACK
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)fd;
#endif
}

constexpr std::size_t k_chunk = 16 * 1024;
// Unsent bytes held per direction before reading from that side stops.
constexpr std::size_t k_buffer_cap = 2 * std::size_t{k_mqtt_max_packet_bytes};
// What the library is handed in place of a refused packet: the reserved packet
// type 0, which it refuses as a protocol error.
constexpr char k_refusal[] = {0x00, 0x00};
// How long the last bytes may take to go once the session is ending.
constexpr int k_linger_ms = 2000;

// One session: the library's connection and the broker's, until either ends.
class relay {
public:
    relay(fd_holder lib, fd_holder broker, std::unique_ptr<tls_link> tls)
        : lib_(std::move(lib)), broker_(std::move(broker)), tls_(std::move(tls))
    {
        for (int fd : {lib_.get(), broker_.get()}) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        // The hop to the library adds no wait of its own: what the broker sent
        // goes on at once, and what the library sends is acknowledged at once.
        const int on = 1;
        setsockopt(lib_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    void run()
    {
        for (;;) {
            const bool ending = lib_closed_ || broker_closed_;
            if (ending && (to_lib_pending() == 0 || lib_closed_) && (to_broker_.empty() || broker_closed_)) {
                return;
            }
            pollfd fds[2] = {{lib_.get(), 0, 0}, {broker_.get(), 0, 0}};
            if (!ending && to_broker_.size() < k_buffer_cap) {
                fds[0].events |= POLLIN;
            }
            if (!lib_closed_ && checked_ > 0) {
                fds[0].events |= POLLOUT;
            }
            if (!ending && from_broker_.size() < k_buffer_cap) {
                fds[1].events |= POLLIN;
            }
            if (!broker_closed_ && (!to_broker_.empty() || (tls_ && tls_->wants_write()))) {
                fds[1].events |= POLLOUT;
            }
            // Bytes the TLS session has decrypted already: no poll announces them.
            const bool held = tls_ && !ending && tls_->pending() && from_broker_.size() < k_buffer_cap;
            const int n = poll(fds, 2, held ? 0 : ending ? k_linger_ms : -1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (held) {
                fds[1].revents |= POLLIN;
            } else if (n <= 0) {
                return;  // nothing more went in time
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ending) {
                from_library();
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ending) {
                from_broker();
            }
            if (!lib_closed_ && (fds[0].revents & POLLOUT) != 0) {
                to_library();
            }
            if (!broker_closed_ && (fds[1].revents & POLLOUT) != 0) {
                const bool read_waits = tls_ && tls_->wants_write() && to_broker_.empty();
                to_broker();
                if (read_waits && !ending) {
                    from_broker();  // a TLS read that had to wait for the socket to take its write
                }
            }
            // once ending, nothing is read: a side that hung up is done with
            const short gone = POLLERR | POLLNVAL | (ending ? POLLHUP : 0);
            if (!lib_closed_ && (fds[0].revents & gone) != 0) {
                close_library();
            }
            if (!broker_closed_ && (fds[1].revents & gone) != 0) {
                close_broker();
            }
        }
    }

private:
    std::size_t to_lib_pending() const { return checked_; }

    // A side that ended is closed at once: nothing more is read from it, and a
    // closed socket left open would wake every poll.
    void close_library()
    {
        lib_closed_ = true;
        lib_.reset();
    }
    void close_broker()
    {
        broker_closed_ = true;
        tls_.reset();
        broker_.reset();
    }

    void from_library()
    {
        char buf[k_chunk];
        const ssize_t r = read(lib_.get(), buf, sizeof buf);
        if (r > 0) {
            ack_at_once(lib_.get());
            to_broker_.append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            close_library();  // the client closed: what it sent last still goes
        }
    }

    void from_broker()
    {
        char buf[k_chunk];
        const ssize_t r = tls_ ? tls_->read(buf, sizeof buf) : read(broker_.get(), buf, sizeof buf);
        if (r > 0) {
            ack_at_once(broker_.get());
            from_broker_.append(buf, static_cast<std::size_t>(r));
            advance();
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            // What is checked still goes; a packet cut short is dropped.
            from_broker_.resize(checked_);
            close_broker();
        }
    }

    // Clears what may go to the library: the rest of a packet that passed, then
    // packet after packet while each passes.
    void advance()
    {
        for (;;) {
            const std::size_t unchecked = from_broker_.size() - checked_;
            if (rest_ > 0) {
                const std::size_t take = rest_ < unchecked ? rest_ : unchecked;
                checked_ += take;
                rest_ -= take;
                if (rest_ > 0) {
                    return;
                }
                continue;
            }
            if (unchecked == 0) {
                return;
            }
            const auto *head = reinterpret_cast<const unsigned char *>(from_broker_.data()) + checked_;
            const mqtt_packet_check c = mqtt_check_broker_packet(head, unchecked);
            if (c.verdict == mqtt_check_verdict::need_more) {
                return;
            }
            if (c.verdict == mqtt_check_verdict::refuse) {
                my_zlog_warn("MQTT代理发来无法处理的数据包（%s），断开连接", c.reason);
                from_broker_.resize(checked_);
                from_broker_.append(k_refusal, sizeof k_refusal);
                checked_ = from_broker_.size();
                close_broker();
                return;
            }
            rest_ = c.packet_size;
        }
    }

    void to_library()
    {
        const ssize_t w = send(lib_.get(), from_broker_.data(), checked_, MSG_NOSIGNAL);
        if (w > 0) {
            from_broker_.erase(0, static_cast<std::size_t>(w));
            checked_ -= static_cast<std::size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            close_library();
        }
    }

    void to_broker()
    {
        if (to_broker_.empty()) {
            return;  // woken for a TLS read that waited on the socket
        }
        const ssize_t w = tls_ ? tls_->write(to_broker_.data(), to_broker_.size())
                               : send(broker_.get(), to_broker_.data(), to_broker_.size(), MSG_NOSIGNAL);
        if (w > 0) {
            to_broker_.erase(0, static_cast<std::size_t>(w));
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            close_broker();
        }
    }

    fd_holder lib_;
    fd_holder broker_;
    std::unique_ptr<tls_link> tls_;  // on broker_, when the session is TLS
    std::string to_broker_;
    std::string from_broker_;  // its first checked_ bytes may go to the library
    std::size_t checked_ = 0;
    std::size_t rest_ = 0;     // bytes still to come of a packet that passed
    bool lib_closed_ = false;
    bool broker_closed_ = false;
};

// True when the connection from `peer` was made by this process: one of its
// own sockets is bound to that address.
bool made_here(const sockaddr_in &peer)
{
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent *entry = readdir(fds)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) {
            continue;
        }
        sockaddr_in own{};
        socklen_t len = sizeof own;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&own), &len) == 0 &&
            own.sin_family == AF_INET && own.sin_port == peer.sin_port &&
            own.sin_addr.s_addr == peer.sin_addr.s_addr) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

// Sessions being relayed, for mqtt_guard_wait_idle. Never destroyed: detached
// relay threads use it until the process ends.
struct relay_registry {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

relay_registry &relays()
{
    static relay_registry *s_relays = new relay_registry;
    return *s_relays;
}

struct relay_count {
    relay_count()
    {
        std::lock_guard<std::mutex> hold(relays().mutex);
        ++relays().count;
    }
    ~relay_count()
    {
        std::lock_guard<std::mutex> hold(relays().mutex);
        --relays().count;
        relays().changed.notify_all();
    }
    relay_count(const relay_count &) = delete;
    relay_count &operator=(const relay_count &) = delete;
};

class broker_guard {
public:
    static broker_guard &instance()
    {
        // never destroyed: its threads use it until the process ends
        static broker_guard *s_guard = new broker_guard;
        return *s_guard;
    }

    int open(const std::string &host, int port)
    {
        if (!listening()) {
            return MOSQ_ERR_UNKNOWN;
        }
        fd_holder fd;
        std::unique_ptr<tls_link> tls;
        const int rc = connect_broker(host, port, fd, tls);
        const int err = errno;
        std::lock_guard<std::mutex> hold(mutex_);
        host_ = host;
        port_ = port;
        prepared_tls_ = std::move(tls);
        prepared_ = std::move(fd);  // a connection never taken is closed
        errno = err;
        return rc;
    }

    int port() const { return port_here_; }

private:
    bool listening()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (listen_fd_ >= 0) {
            return true;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        fd_holder fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(fd.get(), 4) != 0 || getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            my_zlog_error("MQTT代理连接的本地端口无法建立: %s", std::strerror(errno));
            return false;
        }
        try {
            std::thread([this, listen_fd = fd.get()] { accept_loop(listen_fd); }).detach();
        } catch (const std::system_error &) {
            return false;
        }
        port_here_ = ntohs(addr.sin_port);
        listen_fd_ = fd.release();
        return true;
    }

    void accept_loop(int listen_fd)
    {
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            fd_holder lib(accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC));
            if (lib.get() < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                continue;
            }
            // Only this process's own client is served.
            if (len != sizeof peer || !made_here(peer)) {
                continue;
            }
            fd_holder broker;
            std::unique_ptr<tls_link> tls;
            std::string host;
            int port = 0;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                broker = std::move(prepared_);
                tls = std::move(prepared_tls_);
                host = host_;
                port = port_;
            }
            try {
                std::thread([lib = std::move(lib), broker = std::move(broker), tls = std::move(tls), host,
                             port]() mutable {
                    // A broker gone in the middle of a write must not end the
                    // process: the write fails instead (TLS writes with write(2)).
                    sigset_t pipe;
                    sigemptyset(&pipe);
                    sigaddset(&pipe, SIGPIPE);
                    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                    // The library's own reconnection finds no connection made
                    // for it: the guard makes it, and closes the library's when
                    // the broker cannot be reached (the library tries again).
                    if (broker.get() < 0 && connect_broker(host, port, broker, tls) != MOSQ_ERR_SUCCESS) {
                        return;
                    }
                    relay_count counted;
                    relay(std::move(lib), std::move(broker), std::move(tls)).run();
                }).detach();
            } catch (const std::system_error &) {
                // no thread: both connections close, the library tries again
            }
        }
    }

    std::mutex mutex_;
    int listen_fd_ = -1;
    std::atomic<int> port_here_{0};
    std::string host_;
    int port_ = 0;
    fd_holder prepared_;
    std::unique_ptr<tls_link> prepared_tls_;  // the TLS session on prepared_
};

}  // namespace

int mqtt_guard_open(const std::string &host, int port) { return broker_guard::instance().open(host, port); }

int mqtt_guard_port() { return broker_guard::instance().port(); }

bool mqtt_guard_wait_idle(int timeout_ms)
{
    relay_registry &r = relays();
    std::unique_lock<std::mutex> hold(r.mutex);
    return r.changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&r] { return r.count == 0; });
}
