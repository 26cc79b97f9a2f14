// Every connection attempt is bounded: a first broker that black-holes the TCP
// connect (its SYNs dropped) or trickles its TLS handshake (one byte every few
// seconds) costs one deadline of 10 s, logged with what happened, and the
// vehicle connects to the second broker of CAR_MQTT_HOST and obeys it; and the
// connected controller listens on no socket at all.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/fleet_broker.h"
#include "system/drive_app.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::FleetBroker;
using testsupport::FleetBrokerOptions;
using testsupport::MqttClient;

constexpr const char *k_id = "LC0101A0000041";
constexpr const char *k_forward_call = "pwmWrite 21 68";
constexpr auto k_start_wait = 40s;
// From the first attempt at the bad broker to the session on the good one.
constexpr long long k_through_second_ms = 20000;

int loopback_listener(int backlog, int *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

int connect_to(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? fd : -1;
}

// A port whose SYNs go unanswered: a listener that accepts nothing, its queue
// (of one) filled by a connection of our own, so the kernel drops the rest.
struct BlackHole {
    int listener = -1;
    int filler = -1;
    int port = 0;
    BlackHole()
    {
        listener = loopback_listener(0, &port);
        filler = connect_to(port);
    }
    ~BlackHole()
    {
        close(filler);
        close(listener);
    }
};

// A "TLS broker" that accepts and then sends one byte every 3 s, never a
// whole handshake.
class Trickle {
public:
    Trickle() : listener_(loopback_listener(8, &port_)), thread_([this] { run(); }) {}
    ~Trickle()
    {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void run()
    {
        std::vector<int> conns;
        std::vector<std::thread> senders;
        while (!stop_) {
            const int conn = accept(listener_, nullptr, nullptr);
            if (conn < 0) {
                break;
            }
            ++accepted_;
            conns.push_back(conn);
            senders.emplace_back([conn, this] {
                const char bytes[] = {0x16, 0x03, 0x03, 0x00};
                for (int i = 0; !stop_ && i < 40; ++i) {
                    if (send(conn, &bytes[i % 4], 1, MSG_NOSIGNAL) != 1) {
                        break;
                    }
                    for (int w = 0; !stop_ && w < 30; ++w) {
                        std::this_thread::sleep_for(100ms);
                    }
                }
            });
        }
        for (std::thread &t : senders) {
            t.join();  // each sees stop_ within 100 ms
        }
        for (int c : conns) {
            close(c);
        }
    }

    int port_ = 0;
    int listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

long long first_stamp(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &line : lines) {
        if (line.find(text) != std::string::npos) {
            return harness::log_stamp_ms(line);
        }
    }
    return -1;
}

// The first attempt at `bad` to the session on `good`, from the vehicle's log.
void expect_through_second(Vehicle &v, const std::string &bad, const std::string &good)
{
    const bool up = !v.wait_log("[INFO] 已连接代理 " + good, k_start_wait + 20s).empty();
    const std::vector<std::string> lines = v.log_lines();
    std::string all;
    for (const std::string &line : lines) {
        all += line + "\n";
    }
    ASSERT_TRUE(up) << all;
    const long long tried = first_stamp(lines, "正在连接代理 " + bad);
    const long long connected = first_stamp(lines, "[INFO] 已连接代理 " + good);
    ASSERT_GE(tried, 0);
    EXPECT_LE(connected - tried, k_through_second_ms) << "from the first attempt to the second broker's session";
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find("Success"), std::string::npos) << line;
        EXPECT_EQ(line.find("Unknown error"), std::string::npos) << line;
    }
}

// The sockets of the process that listen (TCP, v4 and v6): their inodes in
// /proc/net/tcp*, in state 0A, that are among the process's descriptors.
std::vector<std::string> listening_sockets(pid_t pid)
{
    std::set<std::string> own;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &e : std::filesystem::directory_iterator(fd_dir)) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) {
            own.insert(target.substr(8, target.size() - 9));
        }
    }
    std::vector<std::string> found;
    for (const char *table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (state == "0A" && own.count(inode) != 0) {
                found.push_back(std::string(table) + " " + local);
            }
        }
    }
    return found;
}

TEST(ConnectDeadlineTest, ABlackHoledFirstBrokerCostsOneDeadlineAndTheSecondIsObeyed)
{
    BlackHole hole;
    ASSERT_GE(hole.filler, 0);
    Broker good;
    const std::string bad = "127.0.0.1:" + std::to_string(hole.port);
    const std::string second = "127.0.0.1:" + std::to_string(good.port());
    Options o;
    o.device_id = k_id;
    o.env["CAR_MQTT_HOST"] = bad + "," + second;
    Vehicle v(o);
    v.start();
    expect_through_second(v, bad, second);
    EXPECT_NE(v.wait_log("Failed to connect to broker: TCP connect: no answer within 10 s", 1s), "");
    MqttClient app(good.port());
    testsupport::DriveLoop drive(app, std::string("app2dev/") + k_id);
    EXPECT_NE(v.wait_trace(k_forward_call, 10s), "");

    const std::vector<std::string> listening = listening_sockets(v.pid());
    EXPECT_TRUE(listening.empty()) << "the controller listens on " << listening.front();
}

TEST(ConnectDeadlineTest, ATricklingTlsHandshakeCostsOneDeadlineAndTheSecondIsObeyed)
{
    Trickle trickle;
    FleetBrokerOptions options;
    options.accounts = {{k_id, "pw-car"}, {"app", "pw-app"}};
    options.acl_extra = std::string("user app\ntopic write app2dev/") + k_id + "\n";
    FleetBroker good(options);
    const std::string bad = "127.0.0.1:" + std::to_string(trickle.port());
    const std::string second = "127.0.0.1:" + std::to_string(good.tls_port());
    Options o;
    o.device_id = k_id;
    o.env["CAR_MQTT_HOST"] = bad + "," + second;
    o.env["CAR_MQTT_TLS"] = "on";
    o.env["CAR_MQTT_CA_FILE"] = good.pki_file("ca.pem");
    o.env["CAR_MQTT_USERNAME"] = "{id}";
    o.env["CAR_MQTT_PASSWORD"] = "pw-car";
    Vehicle v(o);
    v.start();
    expect_through_second(v, bad, second);
    EXPECT_GE(trickle.accepted(), 1);
    EXPECT_NE(v.wait_log("[WARN] 与代理的TLS握手失败: " + bad + ": handshake failed: not finished within 10 s", 1s),
              "");

    testsupport::ClientOptions c;
    c.port = good.plain_port();
    c.user = "app";
    c.password = "pw-app";
    MqttClient app(c);
    testsupport::DriveLoop drive(app, std::string("app2dev/") + k_id);
    EXPECT_NE(v.wait_trace(k_forward_call, 10s), "");
    const std::vector<std::string> listening = listening_sockets(v.pid());
    EXPECT_TRUE(listening.empty()) << "the controller listens on " << listening.front();
}

}  // namespace
