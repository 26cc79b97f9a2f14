/*
 * Answers each complete HTTP request on a loopback port with the same JSON body and counts the
 * replies it has sent. The constructor opens the socket and the stop pipe before it starts the
 * thread, and run then hands one connection at a time to answer. The waits in both watch the pipe,
 * so the destructor can write to it, join the thread and only then close the descriptors.
 */
#include "support/settings_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace testsupport {

namespace {

// Limits each wait for more data, not the whole request: a client that sends a byte every 4
// seconds is not cut off.
constexpr int k_read_timeout_ms = 5000;

// Waits until fd is readable; false when the stop pipe fired or on a timeout.
bool wait_readable(int fd, int stop_fd, int timeout_ms)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) {
        return false;
    }
    // A hang-up or an error counts as readable, so that the read that follows meets it and the
    // connection is dropped.
    return (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// The Content-Length of a request head, 0 when it has none.
std::size_t content_length(const std::string &head)
{
    // The search starts after the first line end, so the request line is never taken for a header.
    // Upper and lower case are treated alike and strtoul skips the space: "Content-Length: 12"
    // gives 12.
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        static constexpr char k_name[] = "content-length:";
        if (strncasecmp(head.c_str() + at, k_name, sizeof k_name - 1) == 0) {
            return std::strtoul(head.c_str() + at + sizeof k_name - 1, nullptr, 10);
        }
    }
    return 0;
}

}  // namespace

SettingsServer::SettingsServer(std::string body) : body_(std::move(body))
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("settings server set-up failed: ") + std::strerror(errno));
    }
    // getsockname has replaced the 0 in addr with the port the kernel chose. The socket listens by
    // now, so a client can connect as soon as the constructor returns.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

SettingsServer::~SettingsServer()
{
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!write(stop_pipe_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void SettingsServer::run()
{
    while (wait_readable(listen_fd_, stop_pipe_[0], -1)) {
        const int connection = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        answer(connection);
        close(connection);
    }
}

void SettingsServer::answer(int connection)
{
    // The whole request first: its head, then as many body bytes as it announces.
    std::string request;
    std::size_t head_end = std::string::npos;
    char buf[1024];
    for (;;) {
        // With head_end at 30 and a length of 5, the request is whole at 39 bytes: the head, the 4
        // bytes of the blank line and the body.
        if (head_end != std::string::npos && request.size() >= head_end + 4 + content_length(request.substr(0, head_end))) {
            break;
        }
        // A client that falls silent is dropped without a reply, which frees the only thread for
        // the next connection.
        if (!wait_readable(connection, stop_pipe_[0], k_read_timeout_ms)) {
            return;
        }
        const ssize_t n = read(connection, buf, sizeof buf);
        if (n <= 0) {
            return;
        }
        request.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos) {
            head_end = request.find("\r\n\r\n");
        }
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    std::size_t sent = 0;
    while (sent < reply.size()) {
        const ssize_t n = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
    // Counts only replies handed to the kernel in full; requests that broke off earlier have
    // returned above. The client may already hold its reply a moment before the count goes up.
    ++requests_;
}

}  // namespace testsupport
