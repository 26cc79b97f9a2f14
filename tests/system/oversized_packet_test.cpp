// A broker that takes the vehicle's session and then sends a PUBLISH declaring
// the largest length MQTT can say (268,435,455 bytes), streaming bytes as fast as
// the vehicle takes them: the vehicle ends that session long before the packet is
// whole, its own memory stays small, and once a real broker is back on the port
// it obeys a drive command again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/emulation.h"
#include "system/drive_app.h"
#include "system/fleet_vehicles.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;

constexpr const char *k_device_id = "LC0101A0000031";
constexpr std::size_t k_mib = 1024 * 1024;
constexpr std::size_t k_stream_limit_bytes = 256 * k_mib;
constexpr auto k_stream_limit_time = 20s;

// The pages the process wrote (Private_Dirty), in bytes.
std::size_t own_memory(pid_t pid)
{
    return static_cast<std::size_t>(std::max(0L, harness::proc_kib(pid, "smaps_rollup", "Private_Dirty"))) * 1024;
}

// What the vehicle's own memory must stay under while the packet streams in. A
// sanitizer build starts with tens of MiB of its own: there the growth counts.
std::size_t own_memory_limit(std::size_t at_start)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return at_start + 14 * k_mib;
#else
    (void)at_start;
    return 16 * k_mib;
#endif
}

// A listening socket on the loopback port, for one connection at a time.
class RawListener {
public:
    explicit RawListener(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
    }
    ~RawListener() { close(fd_); }
    bool ok() const { return ok_; }
    // The next connection, or -1 at the deadline.
    int accept_within(std::chrono::milliseconds timeout) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return -1;
        }
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// What arrives on the connection within the time (the client's CONNECT comes in one piece).
std::string read_some(int conn, std::chrono::milliseconds timeout)
{
    pollfd p{conn, POLLIN, 0};
    std::string got;
    char buf[4096];
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        const ssize_t n = read(conn, buf, sizeof buf);
        got.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return got;
}

struct Stream {
    std::size_t sent = 0;
    std::size_t peak_own = 0;
};

// Sends the PUBLISH header declaring 268,435,455 bytes, then bytes until the
// vehicle stops taking them or the limits are reached, sampling its memory.
Stream stream_huge_publish(int conn, pid_t vehicle)
{
    const timeval send_timeout{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // PUBLISH QoS 0, remaining length 0xFF 0xFF 0xFF 0x7F, topic "app2dev/x", no properties
    const std::string header = std::string("\x30\xff\xff\xff\x7f\x00\x09", 7) + "app2dev/x" + std::string(1, '\0');
    Stream s;
    if (send(conn, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size())) {
        return s;
    }
    const std::vector<char> chunk(64 * 1024, 'x');
    const auto end = Clock::now() + k_stream_limit_time;
    std::size_t sampled_at = 0;
    while (s.sent < k_stream_limit_bytes && Clock::now() < end) {
        const ssize_t n = send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            break;  // the vehicle ended the connection, or stopped reading for a second
        }
        s.sent += static_cast<std::size_t>(n);
        if (s.sent - sampled_at >= k_mib) {
            sampled_at = s.sent;
            s.peak_own = std::max(s.peak_own, own_memory(vehicle));
        }
    }
    s.peak_own = std::max(s.peak_own, own_memory(vehicle));
    return s;
}

TEST(OversizedPacketTest, DeclaredHugePublishEndsTheSessionEarlyAndTheVehicleObeysAfterReconnecting)
{
    if (testsupport::under_emulator()) {
        GTEST_SKIP() << "the emulator's own memory is counted with the vehicle's, and it does not pass the "
                        "socket's TCP_INFO through";
    }
    Broker broker;  // its port, for the fake now and the real broker later
    broker.stop();
    Options o;
    o.device_id = k_device_id;
    o.use_broker(broker.port());
    Vehicle v(o);
    {
        RawListener fake(broker.port());
        ASSERT_TRUE(fake.ok());
        v.start();
        const int conn = fake.accept_within(40s);
        ASSERT_GE(conn, 0) << "the vehicle never connected";
        const std::string connect = read_some(conn, 10s);
        // Maximum Packet Size (0x27) = 262,144
        EXPECT_NE(connect.find(std::string("\x27\x00\x04\x00\x00", 5)), std::string::npos)
            << "the CONNECT does not announce the packet size";
        const unsigned char connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
        ASSERT_EQ(write(conn, connack, sizeof connack), static_cast<ssize_t>(sizeof connack));
        ASSERT_NE(v.wait_log("Connected to broker", 10s), "");
        const std::size_t before = own_memory(v.pid());

        const Stream s = stream_huge_publish(conn, v.pid());
        close(conn);
        RecordProperty("own_memory_before_kib", static_cast<int>(before / 1024));
        RecordProperty("own_memory_peak_kib", static_cast<int>(s.peak_own / 1024));
        RecordProperty("bytes_taken_kib", static_cast<int>(s.sent / 1024));
        EXPECT_LT(s.peak_own, own_memory_limit(before)) << "own memory while the packet streamed in, from " << before;
        EXPECT_LT(s.sent, k_stream_limit_bytes) << "the vehicle kept reading the whole time";
        EXPECT_NE(v.wait_log("的连接中断: packet over the 262144 bytes the session announces", 5s), "");
    }

    broker.restart();
    EXPECT_GE(harness::obey_time(v, k_device_id, broker.port(), 30s).count(), 0)
        << "no drive after reconnecting to a real broker";
    EXPECT_TRUE(v.running());
}

}  // namespace
