/*
 * Plays a broker with prepared bytes, on one thread that serves connections one after another. The
 * constructor opens the listener before it starts the thread; run() accepts, and serve() reads the
 * first packet, sends the chosen answer and drains the socket. stop() writes a byte to a pipe that
 * nobody reads, so the pipe stays readable and ends both the accept loop and the draining.
 */
#include "support/fake_broker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {

// Waits until fd is readable (or the stop pipe is): false at the deadline.
bool readable(int fd, int timeout_ms, int stop_fd = -1)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = poll(fds, stop_fd >= 0 ? 2 : 1, timeout_ms);
    // The stop pipe wins when both are ready. A hang-up counts as readable too, so that the
    // following read reports the end.
    return n > 0 && (fds[0].revents != 0) && (stop_fd < 0 || fds[1].revents == 0);
}

bool read_exact(int fd, unsigned char *buf, std::size_t n, int timeout_ms)
{
    for (std::size_t got = 0; got < n;) {
        if (!readable(fd, timeout_ms)) {
            return false;
        }
        // A stream may deliver fewer bytes than asked for, so reading goes on until n are in.
        const ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

bool read_mqtt_packet(int fd, int timeout_ms, std::string *packet)
{
    unsigned char head = 0;
    if (!read_exact(fd, &head, 1, timeout_ms)) {
        return false;
    }
    std::string bytes(1, static_cast<char>(head));
    std::size_t len = 0;
    // The length comes in up to four bytes, seven bits each, lowest first, with the top bit set
    // when another follows: 0xC1 0x02 gives 65 + (2 << 7) = 321.
    for (int shift = 0; shift <= 21; shift += 7) {
        unsigned char b = 0;
        if (!read_exact(fd, &b, 1, timeout_ms)) {
            return false;
        }
        bytes += static_cast<char>(b);
        len |= static_cast<std::size_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) {
            break;
        }
    }
    std::string body(len, '\0');
    if (len > 0 && !read_exact(fd, reinterpret_cast<unsigned char *>(body.data()), len, timeout_ms)) {
        return false;
    }
    if (packet != nullptr) {
        *packet = bytes + body;
    }
    return true;
}

FakeBroker::FakeBroker(answer_fn answer, int port) : answer_(std::move(answer))
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a fixed port be bound again while old connections on it linger.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("fake broker: no listener");
    }
    // getsockname has put the kernel's choice into addr when port was 0.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

FakeBroker::~FakeBroker() { stop(); }

void FakeBroker::stop()
{
    // A second call, such as the destructor's after an explicit stop(), must not close the
    // descriptors again.
    if (!thread_.joinable()) {
        return;
    }
    (void)!write(stop_pipe_[1], "x", 1);
    // Joined before the closes, because the thread still polls these descriptors.
    thread_.join();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

void FakeBroker::run()
{
    for (int n = 0;; ++n) {
        if (!readable(listen_fd_, -1, stop_pipe_[0])) {
            return;
        }
        const int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            continue;
        }
        serve(conn, n);
        close(conn);
    }
}

void FakeBroker::serve(int conn, int n)
{
    if (!read_mqtt_packet(conn, 5000)) {
        return;  // the client went before its CONNECT
    }
    const std::string bytes = answer_(n);
    for (std::size_t done = 0; done < bytes.size();) {
        // Without MSG_NOSIGNAL, a client that has gone would kill the test process with SIGPIPE.
        const ssize_t w = send(conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w <= 0) {
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    ++answered_;
    // Everything sent is read before the connection goes (a close with unread
    // input would reset it and could lose the answer): until the client closes,
    // or two seconds.
    shutdown(conn, SHUT_WR);
    char sink[4096];
    while (readable(conn, 2000, stop_pipe_[0]) && read(conn, sink, sizeof sink) > 0) {
    }
}

}  // namespace testsupport
