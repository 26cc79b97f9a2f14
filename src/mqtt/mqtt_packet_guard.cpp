#include "mqtt/mqtt_packet_guard.h"

// struct tcp_info with tcpi_bytes_received; glibc's <netinet/tcp.h> lacks it
#include <linux/tcp.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

// However fast the data comes, the socket is looked at no more often than this.
constexpr auto k_check_interval = std::chrono::milliseconds(1);

std::atomic<std::uint64_t> s_packets_done{0};

// Bytes the library has read from the socket since it was connected: what the
// kernel received less what still waits in its buffer. Taken in this order, a
// byte that arrives in between counts as unread, never as read: the result is
// never above the truth, but may be below an earlier one.
std::optional<std::uint64_t> bytes_read(int fd)
{
    struct tcp_info info {};
    socklen_t len = sizeof info;
    int waiting = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received ||
        ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) {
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

    // The guard works on a descriptor of its own for the socket, taken here on
    // the library's thread: the library may close and reuse its own at any time.
    void watch(int library_fd)
    {
        const int fd = library_fd >= 0 ? fcntl(library_fd, F_DUPFD_CLOEXEC, 0) : -1;
        std::lock_guard<std::mutex> hold(mutex_);
        drop_locked();
        if (fd < 0) {
            return;
        }
        fd_ = fd;
        ++generation_;
        // Edge-triggered: a wake-up for each arrival, none for data left unread.
        struct epoll_event ev {};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.fd = fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }

    // Its own descriptor is closed with the library's: until then the socket,
    // and the connection, would stay open.
    void forget()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        drop_locked();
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

    void drop_locked()
    {
        if (fd_ >= 0) {
            epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr);
            close(fd_);
            fd_ = -1;
        }
    }

    void check()
    {
        unsigned generation = 0;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (fd_ < 0 || tripped_ == generation_) {
                return;
            }
            // the count before the bytes: a packet finished in between shows
            // as finished at the next check, never as part of the one being read
            const std::uint64_t done = s_packets_done.load();
            const std::optional<std::uint64_t> read = bytes_read(fd_);
            if (!read) {
                return;
            }
            if (generation_ != seen_generation_) {
                seen_generation_ = generation_;
                progress_ = mqtt_packet_progress{};
            }
            if (!progress_.over_cap(done, *read)) {
                return;
            }
            tripped_ = generation = generation_;
        }
        my_zlog_warn("代理发来的数据包超过%u字节，重建会话", k_mqtt_max_packet_bytes);
        mqtt_request_rebuild();
        // Cuts the stream, so the library's read of the packet ends now rather
        // than when the broker stops sending.
        std::lock_guard<std::mutex> hold(mutex_);
        if (fd_ >= 0 && generation_ == generation) {
            shutdown(fd_, SHUT_RDWR);
        }
    }

    const int epoll_fd_;
    std::mutex mutex_;  // held for every use of fd_, so it is never closed under a check
    int fd_ = -1;
    unsigned generation_ = 0;  // one more for each watched connection
    unsigned tripped_ = 0;     // the connection found over the cap
    // the guard thread's own
    unsigned seen_generation_ = 0;
    mqtt_packet_progress progress_;
};

}  // namespace

bool mqtt_packet_progress::over_cap(std::uint64_t packets_done, std::uint64_t bytes_read)
{
    if (!started_ || packets_done != packets_done_) {
        started_ = true;
        packets_done_ = packets_done;
        packet_start_ = bytes_read;
        return false;
    }
    // a reading that came out lower than the one before is no progress
    return bytes_read > packet_start_ && bytes_read - packet_start_ > k_mqtt_max_packet_bytes + k_mqtt_reading_slack_bytes;
}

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
