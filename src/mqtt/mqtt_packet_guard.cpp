#include "mqtt/mqtt_packet_guard.h"

// struct tcp_info with tcpi_bytes_received; glibc's <netinet/tcp.h> lacks it
#include <linux/tcp.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/mqtt_limits.h"

namespace {

// Room for what the two readings of a check can be apart: bytes that arrive
// between them (microseconds) make a packet look that much longer.
constexpr std::uint64_t k_reading_slack_bytes = 16 * 1024;
// However fast the data comes, the socket is looked at no more often than this.
constexpr auto k_check_interval = std::chrono::milliseconds(1);

std::atomic<std::uint64_t> s_packets_done{0};

// The socket as it was when the watch began: its descriptor and inode, so that a
// descriptor the library has closed and the system has handed out again is
// never taken for it.
struct watched_socket {
    int fd = -1;
    ino_t inode = 0;
    unsigned generation = 0;
};

bool same_socket(const watched_socket &s)
{
    struct stat st {};
    return s.fd >= 0 && fstat(s.fd, &st) == 0 && st.st_ino == s.inode;
}

// Bytes the library has read from the socket since it was connected: what the
// kernel received less what still waits in its buffer. Taken in this order, a
// byte that arrives in between counts as unread, never as read.
std::optional<std::uint64_t> bytes_read(const watched_socket &s)
{
    struct tcp_info info {};
    socklen_t len = sizeof info;
    int waiting = 0;
    if (!same_socket(s) || getsockopt(s.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received ||
        ioctl(s.fd, FIONREAD, &waiting) != 0 || waiting < 0) {
        return std::nullopt;
    }
    return info.tcpi_bytes_received - static_cast<std::uint64_t>(waiting);
}

class packet_guard {
public:
    static packet_guard &instance()
    {
        // never destroyed: its thread waits on it until the process ends
        static packet_guard *s_guard = new packet_guard;
        return *s_guard;
    }

    void watch(int fd)
    {
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            forget();
            return;
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            socket_.fd = fd;
            socket_.inode = st.st_ino;
            ++socket_.generation;
        }
        // Edge-triggered: a wake-up for each arrival, none for data left unread.
        struct epoll_event ev {};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.fd = fd;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
            epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
        }
    }

    void forget()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        socket_.fd = -1;
    }

private:
    packet_guard() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC))
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        struct epoll_event ev {};
        for (;;) {
            // Waits for ever: only data on the watched socket wakes it.
            if (epoll_wait(epoll_fd_, &ev, 1, -1) < 0 && errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
            check();
            std::this_thread::sleep_for(k_check_interval);
        }
    }

    // Over the cap when the library has read more than one packet's worth since
    // a check that found a packet finished, and none has finished since: the
    // library reads one packet at a time and says so once it has all of it.
    void check()
    {
        watched_socket s;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            s = socket_;
        }
        if (s.fd < 0) {
            return;
        }
        // the count before the bytes: a packet finished in between shows as
        // finished at the next check, never as part of the one being read
        const std::uint64_t done = s_packets_done.load();
        const std::optional<std::uint64_t> read = bytes_read(s);
        if (!read) {
            return;
        }
        if (s.generation != seen_generation_ || done != seen_done_) {
            seen_generation_ = s.generation;
            seen_done_ = done;
            packet_start_ = *read;
            return;
        }
        if (*read - packet_start_ <= k_mqtt_max_packet_bytes + k_reading_slack_bytes) {
            return;
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (socket_.generation != s.generation) {
                return;  // a new connection meanwhile
            }
            socket_.fd = -1;
        }
        my_zlog_warn("代理发来的数据包超过%u字节，重建会话", k_mqtt_max_packet_bytes);
        mqtt_request_rebuild();
        // Cuts the stream, so the library's read of the packet ends now rather
        // than when the broker stops sending.
        if (same_socket(s)) {
            shutdown(s.fd, SHUT_RDWR);
        }
    }

    const int epoll_fd_;
    std::mutex mutex_;
    watched_socket socket_;
    // the guard thread's own
    unsigned seen_generation_ = 0;
    std::uint64_t seen_done_ = 0;
    std::uint64_t packet_start_ = 0;
};

}  // namespace

void mqtt_packet_guard_watch(struct mosquitto *client)
{
    packet_guard::instance().watch(client != nullptr ? mosquitto_socket(client) : -1);
}

void mqtt_packet_guard_packet_done(void)
{
    s_packets_done.fetch_add(1, std::memory_order_relaxed);
}

void mqtt_packet_guard_forget(void)
{
    packet_guard::instance().forget();
}
