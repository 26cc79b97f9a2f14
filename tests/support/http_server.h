// A small HTTP/1.1 server on 127.0.0.1, on a port chosen by the kernel, for the
// tests of the settings request. It records every request it reads and answers
// each with the same canned bytes; or it stays silent, drips its answer a byte
// at a time, never takes a connection at all, or refuses them: the ways a
// settings service can fail.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct recorded_request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(const std::string &lower_name) const;
};

// A whole answer: the status line, Content-Type JSON, the length, any extra
// header lines (each ending in "\r\n"), "Connection: close" and the body.
std::string http_answer(int status, const std::string &body, const std::string &extra_headers = "");

class LoopbackHttpServer {
public:
    enum class mode {
        answer,      // reads each request and sends the canned answer
        silent,      // reads the request and holds the connection without a word until stopped
        dripping,    // reads the request and sends the canned answer one byte every drip_interval
        flooding,    // reads the request, sends the canned answer and then spaces as fast as the
                     // client takes them, k_flood_bytes in all, then holds the connection silently
        full_queue,  // listens with a full accept queue: a new connection is never established
        refusing,    // bound but not listening: every connection is refused
    };

    // Answers every request with `answer`, e.g. http_answer(200, "{...}").
    explicit LoopbackHttpServer(std::string answer);
    explicit LoopbackHttpServer(mode m);
    // mode::dripping or mode::flooding with the answer to send.
    LoopbackHttpServer(mode m, std::string answer);
    static constexpr int k_drip_interval_ms = 250;
    static constexpr std::size_t k_flood_bytes = std::size_t{256} << 20;
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>", the value for the settings-server setting.
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    // Ends the serving thread; the recorded requests stay.
    void stop();
    std::vector<recorded_request> requests() const;

private:
    void open_socket();
    bool wait_readable(int fd);
    bool pause_ms(int ms);
    void run();
    bool serve(int conn);
    void record_head(const std::string &head);

    mode mode_;
    std::string answer_;
    int listen_fd_ = -1;
    int filler_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<recorded_request> requests_;
    std::thread thread_;
};

}  // namespace testsupport
