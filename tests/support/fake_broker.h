// A "broker" on 127.0.0.1 that speaks no MQTT: it waits for each connection's
// first packet (the client's CONNECT), sends the bytes chosen for that
// connection and closes it. For the ways a broken or hostile broker answers.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class FakeBroker {
public:
    // The bytes for connection n (0 for the first).
    using answer_fn = std::function<std::string(int connection)>;

    // On a port chosen by the kernel, or on `port` (0: any).
    explicit FakeBroker(answer_fn answer, int port = 0);
    ~FakeBroker();
    FakeBroker(const FakeBroker &) = delete;
    FakeBroker &operator=(const FakeBroker &) = delete;

    int port() const { return port_; }
    // Connections answered so far.
    int answered() const { return answered_.load(); }
    // Closes the listener and ends the serving thread; the port is free after it.
    void stop();

private:
    void run();
    void serve(int conn, int n);

    answer_fn answer_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// Reads one MQTT packet's fixed header and body from the descriptor (waiting
// at most timeout_ms for each part): false on end of stream, error or time-out.
bool read_mqtt_packet(int fd, int timeout_ms, std::string *packet = nullptr);

}  // namespace testsupport
