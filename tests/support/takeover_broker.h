// A minimal MQTT 5 broker in the test process for the one behaviour Debian's
// mosquitto (2.0.11) lacks: when a client connects with the id of a client that
// is connected, the older session is ended with DISCONNECT 0x8E ("session taken
// over"), as MQTT 5 prescribes and mosquitto does from 2.0.15 on; 2.0.11 only
// closes the old connection. It takes any credentials, grants every
// subscription at QoS 0, answers pings and QoS 1 publishes, and routes nothing.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TakeoverBroker {
public:
    // Listens on a free loopback port at once; its thread ends with the object.
    TakeoverBroker();
    ~TakeoverBroker();
    TakeoverBroker(const TakeoverBroker &) = delete;
    TakeoverBroker &operator=(const TakeoverBroker &) = delete;

    int port() const { return port_; }
    // How many sessions were ended with 0x8E so far.
    int takeovers() const { return takeovers_; }

private:
    struct Connection {
        int fd;
        std::string client_id;  // empty until its CONNECT
        std::string in;         // bytes not yet parsed
    };
    void run();
    // Handles every whole packet in the connection's buffer; false to close it.
    bool take_packets(Connection &c);
    void connected(Connection &c, const std::string &client_id);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> takeovers_{0};
    std::vector<Connection> connections_;  // the broker's thread alone
    std::thread thread_;
};

}  // namespace testsupport
