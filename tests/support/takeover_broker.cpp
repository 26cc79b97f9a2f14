/*
 * A single thread does all the socket work: it polls the listener and the clients, gathers what
 * each client sends in its own buffer and cuts whole packets from it, so a packet may arrive in
 * pieces or several at once. Replies go out directly from the packet handling. Only the stop flag
 * and the takeover count are atomic, because they are what the test's thread and the broker's
 * thread share while both run.
 */
#include "support/takeover_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr int k_poll_ms = 100;  // how soon the thread sees that it must end

// MQTT control packet types (MQTT 5, 2.1.2) and the replies sent here.
constexpr unsigned k_connect = 1, k_publish = 3, k_subscribe = 8, k_pingreq = 12, k_disconnect = 14;
constexpr char k_connack_ok[] = {0x20, 0x03, 0x00, 0x00, 0x00};  // no session present, success, no properties
constexpr char k_pingresp[] = {static_cast<char>(0xD0), 0x00};
constexpr char k_taken_over[] = {static_cast<char>(0xE0), 0x01, static_cast<char>(0x8E)};

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error return; otherwise SIGPIPE could end the whole test process.
void send_all(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;  // the peer is gone: it finds out by itself
        }
        done += static_cast<std::size_t>(n);
    }
}

// A variable byte integer (1.5.5) at text[at]; false when incomplete or too long.
bool read_varint(const std::string &text, std::size_t &at, std::size_t &value)
{
    value = 0;
    // Seven bits per byte, lowest group first, in at most four bytes (shifts 0 to 21). For example
    // 0xC1 0x02 gives 65 + (2 << 7) = 321.
    for (int shift = 0; shift < 28; shift += 7) {
        if (at >= text.size()) {
            return false;
        }
        const auto byte = static_cast<unsigned char>(text[at++]);
        value |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

// Big-endian, so 0x01 0x2C gives 300. The caller must have checked that at + 1 is inside the text;
// the casts keep bytes from 0x80 up from turning negative.
std::size_t read_u16(const std::string &text, std::size_t at)
{
    return (static_cast<unsigned char>(text[at]) << 8) | static_cast<unsigned char>(text[at + 1]);
}

// The client id of a CONNECT's body: protocol name, version, flags, keepalive and
// properties come first (3.1.2), then the id (3.1.3.1); "" when malformed.
std::string connect_client_id(const std::string &body)
{
    if (body.size() < 2) {
        return "";
    }
    // For the name "MQTT" this is 2 + 4 + 1 + 1 + 2 = 10. A name length that points past the end
    // is caught by read_varint, which refuses such a position.
    std::size_t at = 2 + read_u16(body, 0) + 1 + 1 + 2;
    std::size_t properties = 0;
    // The extra 2 reserves room for the id's own length field, so that read_u16 below stays inside
    // the body.
    if (!read_varint(body, at, properties) || at + properties + 2 > body.size()) {
        return "";
    }
    at += properties;
    const std::size_t len = read_u16(body, at);
    return at + 2 + len <= body.size() ? body.substr(at + 2, len) : "";
}

}  // namespace

TakeoverBroker::TakeoverBroker()
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname writes it
    // back into addr. On failure the descriptor is closed here, since a throwing constructor gets
    // no destructor call.
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (listen_fd_ >= 0) {
            close(listen_fd_);
        }
        throw std::runtime_error("takeover broker: no loopback listener");
    }
    port_ = ntohs(addr.sin_port);
    // Started last: run() uses the listener at once, and clients can already connect when the
    // constructor returns.
    thread_ = std::thread([this] { run(); });
}

TakeoverBroker::~TakeoverBroker()
{
    // The join must come before the closing, as the thread uses these descriptors until it sees
    // the flag, after one poll timeout at the latest if nothing arrives.
    stop_ = true;
    thread_.join();
    for (const Connection &c : connections_) {
        close(c.fd);
    }
    close(listen_fd_);
}

void TakeoverBroker::run()
{
    while (!stop_) {
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
        for (const Connection &c : connections_) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), k_poll_ms) <= 0) {
            continue;
        }
        // connections_ changes below: walk the poll results by fd
        std::vector<int> closing;
        // Index 0 is the listener, handled last: accepting appends to connections_, which may move
        // its elements while a reference to one is in use.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            for (Connection &c : connections_) {
                if (c.fd != fds[i].fd) {
                    continue;
                }
                char buf[4096];
                const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    // Only noted here, because erasing would upset the loop over connections_.
                    // Zero means that the peer closed or that connected() shut the socket down.
                    closing.push_back(c.fd);
                } else {
                    c.in.append(buf, static_cast<std::size_t>(n));
                    if (!take_packets(c)) {
                        closing.push_back(c.fd);
                    }
                }
                break;
            }
        }
        for (int fd : closing) {
            for (auto it = connections_.begin(); it != connections_.end(); ++it) {
                if (it->fd == fd) {
                    close(fd);
                    connections_.erase(it);
                    break;
                }
            }
        }
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                connections_.push_back({fd, "", ""});
            }
        }
    }
}

bool TakeoverBroker::take_packets(Connection &c)
{
    for (;;) {
        // The length field starts after the type byte. A ping, 0xC0 0x00, gives length 0 and at 2,
        // so two bytes are removed below.
        std::size_t at = 1;
        std::size_t length = 0;
        if (c.in.empty() || !read_varint(c.in, at, length) || at + length > c.in.size()) {
            return true;  // wait for the rest
        }
        // The upper four bits are the type and bits 1 and 2 the QoS: 0x32 is a PUBLISH with QoS 1.
        const unsigned type = static_cast<unsigned char>(c.in[0]) >> 4;
        const unsigned qos = (static_cast<unsigned char>(c.in[0]) >> 1) & 3;
        const std::string body = c.in.substr(at, length);
        c.in.erase(0, at + length);
        if (type == k_connect) {
            connected(c, connect_client_id(body));
        } else if (type == k_subscribe && body.size() >= 2) {
            // packet id, no properties, QoS 0 granted for each filter
            std::size_t filters = 0;
            std::size_t pos = 2;
            std::size_t properties = 0;
            if (!read_varint(body, pos, properties)) {
                return false;
            }
            // Each filter is a two-byte length, its text and one options byte, so "a/b" advances
            // pos by 6.
            for (pos += properties; pos + 2 <= body.size(); pos += 2 + read_u16(body, pos) + 1) {
                ++filters;
            }
            // The remaining length counts the packet id (2), the empty property block (1) and one
            // result byte per filter: 5 for two filters.
            std::string suback = {static_cast<char>(0x90), static_cast<char>(3 + filters), body[0], body[1], 0x00};
            suback.append(filters, '\0');
            send_all(c.fd, suback);
        } else if (type == k_publish && qos == 1 && body.size() >= 2) {
            const std::size_t topic_len = read_u16(body, 0);
            // The packet id follows the topic. With topic "a" it is in body[3] and body[4], and
            // the PUBACK returns those two bytes.
            if (body.size() >= 2 + topic_len + 2) {
                send_all(c.fd, {0x40, 0x02, body[2 + topic_len], body[3 + topic_len]});
            }
        } else if (type == k_pingreq) {
            send_all(c.fd, std::string(k_pingresp, sizeof k_pingresp));
        } else if (type == k_disconnect) {
            return false;
        }
    }
}

void TakeoverBroker::connected(Connection &c, const std::string &client_id)
{
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->fd != c.fd && !client_id.empty() && it->client_id == client_id) {
            send_all(it->fd, std::string(k_taken_over, sizeof k_taken_over));
            ++takeovers_;
            // closed with the next poll's results would be too late for the
            // reference c: mark it as gone instead of erasing here
            shutdown(it->fd, SHUT_RDWR);
            // Without an id the ended entry cannot match again and be counted twice before run()
            // reads its end of stream and removes it.
            it->client_id.clear();
        }
    }
    c.client_id = client_id;
    send_all(c.fd, std::string(k_connack_ok, sizeof k_connack_ok));
}

}  // namespace testsupport
