/*
 * Serves canned HTTP replies, or a chosen kind of failure, from one background thread that takes
 * one connection at a time. The constructors end in open_socket, which binds a loopback port and,
 * for the modes that accept connections, starts run; run passes each connection to serve, which
 * reads a whole request, records it and then acts as the mode says. The serving thread and the
 * test share the recorded requests under mutex_. A byte in stop_pipe_ wakes the thread's polls, so
 * that stop can join it.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

std::string lower(std::string text)
{
    // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
    // for which it is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Reads errno, so it has to be called straight after the failed system call, before anything else
// can overwrite it.
[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string("loopback server ") + what + ": " + std::strerror(errno));
}

}  // namespace

// Names are compared exactly, which works because record_head stores them in lower case. When a
// header is repeated, the first one wins.
std::optional<std::string> recorded_request::header(const std::string &lower_name) const
{
    for (const auto &[name, value] : headers) {
        if (name == lower_name) {
            return value;
        }
    }
    return std::nullopt;
}

std::string http_answer(int status, const std::string &body, const std::string &extra_headers)
{
    // The length counts the bytes of the body alone: a body of "{}" gives Content-Length: 2.
    return "HTTP/1.1 " + std::to_string(status) + " Canned\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra_headers + "Connection: close\r\n\r\n" + body;
}

LoopbackHttpServer::LoopbackHttpServer(std::string answer) : mode_(mode::answer), answer_(std::move(answer))
{
    open_socket();
}

LoopbackHttpServer::LoopbackHttpServer(mode m) : mode_(m) { open_socket(); }

LoopbackHttpServer::LoopbackHttpServer(mode m, std::string answer) : mode_(m), answer_(std::move(answer))
{
    open_socket();
}

void LoopbackHttpServer::open_socket()
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 the kernel picks one at bind; getsockname then writes it back into addr, which
    // the full_queue branch also connects to.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        fail("set-up failed");
    }
    port_ = ntohs(addr.sin_port);
    if (mode_ == mode::refusing) {
        return;  // the bound socket keeps the port from anyone else meanwhile
    }
    if (mode_ == mode::full_queue) {
        // A queue of one, filled by a connection nobody accepts: the kernel
        // drops further attempts, so the client waits for its connect limit.
        filler_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // listen comes first, or the connect would be refused. The kernel finishes the handshake
        // on its own, so connect returns although accept is never called.
        if (listen(listen_fd_, 0) != 0 || filler_fd_ < 0 ||
            connect(filler_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            fail("could not fill its queue");
        }
        return;
    }
    if (listen(listen_fd_, 8) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        fail("set-up failed");
    }
    // Started last, because run polls the listening socket and the stop pipe at once.
    thread_ = std::thread([this] { run(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // The thread must be gone before its descriptors are closed. Those that the mode never opened
    // are still -1 and are skipped.
    stop();
    for (int fd : {filler_fd_, listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void LoopbackHttpServer::stop()
{
    // False when the mode has no thread or it was joined before, so a second stop, such as the
    // destructor's, does nothing. The byte is never read back: the pipe stays readable and later
    // waits see the stop too.
    if (thread_.joinable()) {
        (void)!write(stop_pipe_[1], "x", 1);
        thread_.join();
    }
}

// Returns a copy, so the caller can go through it while the thread records more. A request appears
// once its head is parsed; until its body is complete, that body shows as empty.
std::vector<recorded_request> LoopbackHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Waits until fd is readable (a negative fd: only for the stop); false once
// the server is told to stop.
bool LoopbackHttpServer::wait_readable(int fd)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // The stop wins when both are ready. An error or hang-up on fd also returns true, and the read
    // or accept that follows finds out about it.
    return (fds[1].revents & POLLIN) == 0;
}

// Sleeps ms unless told to stop meanwhile: false then.
bool LoopbackHttpServer::pause_ms(int ms)
{
    pollfd stop{stop_pipe_[0], POLLIN, 0};
    int rc;
    // An interrupted poll starts again with the full ms, so a signal can lengthen the pause but
    // not shorten it.
    while ((rc = poll(&stop, 1, ms)) < 0 && errno == EINTR) {
    }
    return rc == 0;
}

void LoopbackHttpServer::run()
{
    while (wait_readable(listen_fd_)) {
        int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            continue;
        }
        const bool go_on = serve(conn);
        close(conn);
        if (!go_on) {
            return;
        }
    }
}

// Reads one request and answers it; false when told to stop meanwhile.
bool LoopbackHttpServer::serve(int conn)
{
    std::string data;
    std::size_t head_end = std::string::npos;
    std::size_t body_size = 0;
    // The 4 is the blank line's "\r\n\r\n". With head_end at 40 and a Content-Length of 5, reading
    // goes on until 49 bytes are there.
    while (head_end == std::string::npos || data.size() < head_end + 4 + body_size) {
        if (!wait_readable(conn)) {
            return false;
        }
        char buf[4096];
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) {
            return true;  // the client went away before a whole request
        }
        data.append(buf, static_cast<std::size_t>(n));
        // Searches all the data so far, since the blank line may be split between two reads. Once
        // it is found, the head is not recorded again.
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            record_head(data.substr(0, head_end));
            const auto length = requests().back().header("content-length");
            body_size = length ? std::stoul(*length) : 0;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.back().body = data.substr(head_end + 4, body_size);
    }
    if (mode_ == mode::silent) {
        wait_readable(-1);  // silent until told to stop
        return false;
    }
    const bool drip = mode_ == mode::dripping;
    std::size_t sent = 0;
    while (sent < answer_.size()) {
        // The first byte goes out at once and each later one after a pause: 100 bytes take 99
        // pauses of 250 ms, about 25 seconds.
        if (drip && sent > 0 && !pause_ms(k_drip_interval_ms)) {
            return false;
        }
        const std::size_t chunk = drip ? 1 : answer_.size() - sent;
        // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would by default
        // end the whole test process. send may take less than asked, hence the loop.
        const ssize_t n = send(conn, answer_.data() + sent, chunk, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (mode_ == mode::flooding) {
        const std::string spaces(64 * 1024, ' ');
        // sent still counts the answer, so k_flood_bytes covers answer and spaces together, and
        // min trims the last block to fit.
        while (sent < k_flood_bytes) {
            const ssize_t n = send(conn, spaces.data(), std::min(spaces.size(), k_flood_bytes - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                return true;  // the client gave up
            }
            sent += static_cast<std::size_t>(n);
        }
        wait_readable(-1);
        return false;
    }
    shutdown(conn, SHUT_WR);
    return true;
}

void LoopbackHttpServer::record_head(const std::string &head)
{
    recorded_request request;
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the method "GET" and, from
    // position 4 with length 2, the path "/a".
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.find(' ', sp1 + 1);
    request.method = request_line.substr(0, sp1);
    request.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        // The head was cut before its blank line, so the last header has no "\r\n" after it: it
        // runs to the end of the text, and npos then ends the loop.
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::size_t value_start = line.find_first_not_of(' ', colon + 1);
        request.headers.emplace_back(lower(line.substr(0, colon)),
                                     value_start == std::string::npos ? "" : line.substr(value_start));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
}

}  // namespace testsupport
