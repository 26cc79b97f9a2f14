// The guard in front of the MQTT library: which broker packets it lets through
// (a table of packets, whole and in part), that the ones it refuses are those
// the installed library really dies of, and that it serves no other process.
#include "mqtt/mqtt_guard.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/emulation.h"
#include "support/fake_broker.h"

namespace {

using testsupport::FakeBroker;

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

mqtt_packet_check check(const std::string &b)
{
    return mqtt_check_broker_packet(reinterpret_cast<const unsigned char *>(b.data()), b.size());
}

const char *name(mqtt_check_verdict v)
{
    switch (v) {
    case mqtt_check_verdict::pass: return "pass";
    case mqtt_check_verdict::need_more: return "need_more";
    case mqtt_check_verdict::refuse: return "refuse";
    }
    return "?";
}

struct packet_case {
    const char *what;
    std::string bytes;  // what has arrived of the packet
    mqtt_check_verdict verdict;
    std::size_t packet_size;  // for pass
};

const mqtt_check_verdict pass = mqtt_check_verdict::pass;
const mqtt_check_verdict more = mqtt_check_verdict::need_more;
const mqtt_check_verdict refuse = mqtt_check_verdict::refuse;

const std::vector<packet_case> k_packets = {
    // what brokers send
    {"PINGRESP", bytes({0xd0, 0x00}), pass, 2},
    {"CONNACK without properties", bytes({0x20, 0x03, 0x00, 0x00, 0x00}), pass, 5},
    {"CONNACK with receive maximum and maximum QoS",
     bytes({0x20, 0x08, 0x00, 0x00, 0x05, 0x21, 0x00, 0x0a, 0x24, 0x01}), pass, 10},
    {"CONNACK with a user property",
     bytes({0x20, 0x0b, 0x00, 0x00, 0x08, 0x26, 0x00, 0x01, 'k', 0x00, 0x02, 'v', 'w'}), pass, 13},
    {"CONNACK with an assigned client id", bytes({0x20, 0x08, 0x00, 0x00, 0x05, 0x12, 0x00, 0x02, 'i', 'd'}), pass, 10},
    {"PUBLISH QoS 0", bytes({0x30, 0x08, 0x00, 0x01, 'a', 0x00, 'x', 'y', 'z', 'w'}), pass, 10},
    {"PUBLISH whose payload is still to come", bytes({0x30, 0x08, 0x00, 0x01, 'a', 0x00}), pass, 10},
    {"PUBLISH QoS 1 with a subscription identifier",
     bytes({0x32, 0x08, 0x00, 0x01, 'a', 0x00, 0x01, 0x02, 0x0b, 0x05}), pass, 10},
    {"PUBACK, packet id only", bytes({0x40, 0x02, 0x00, 0x01}), pass, 4},
    {"PUBACK with a reason code", bytes({0x40, 0x03, 0x00, 0x01, 0x10}), pass, 5},
    {"SUBACK granting QoS 0", bytes({0x90, 0x04, 0x00, 0x01, 0x00, 0x00}), pass, 6},
    {"UNSUBACK", bytes({0xb0, 0x04, 0x00, 0x01, 0x00, 0x00}), pass, 6},
    {"DISCONNECT without a reason", bytes({0xe0, 0x00}), pass, 2},
    {"DISCONNECT with a reason and a reason string",
     bytes({0xe0, 0x07, 0x8e, 0x05, 0x1f, 0x00, 0x02, 'n', 'o'}), pass, 9},
    {"AUTH", bytes({0xf0, 0x02, 0x18, 0x00}), pass, 4},
    // what the library refuses by itself, before any property
    {"PUBLISH with an empty topic", bytes({0x30, 0x03, 0x00, 0x00, 0x00}), pass, 5},
    {"CONNACK of one byte", bytes({0x20, 0x01, 0x00}), pass, 3},
    {"a client's CONNECT", bytes({0x10, 0x02, 0x00, 0x00}), pass, 4},
    // not yet decided
    {"a type byte alone", bytes({0x20}), more, 0},
    {"half a remaining length", bytes({0x30, 0x80}), more, 0},
    {"a CONNACK cut before its properties", bytes({0x20, 0x04, 0x00}), more, 0},
    {"a PUBLISH cut in its property block", bytes({0x30, 0x09, 0x00, 0x01, 'a', 0x03, 0x01}), more, 0},
    // what the library would die of
    {"CONNACK with property 0x00", bytes({0x20, 0x04, 0x00, 0x00, 0x01, 0x00}), refuse, 0},
    {"CONNACK with property 0x04", bytes({0x20, 0x05, 0x00, 0x00, 0x02, 0x04, 0x00}), refuse, 0},
    {"PUBLISH with property 0x04", bytes({0x30, 0x05, 0x00, 0x01, 'a', 0x01, 0x04}), refuse, 0},
    {"PUBLISH with a two-byte property identifier", bytes({0x30, 0x06, 0x00, 0x01, 'a', 0x02, 0x80, 0x01}), refuse, 0},
    {"PUBACK with property 0x00", bytes({0x40, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00}), refuse, 0},
    {"PUBREL with property 0x7f", bytes({0x62, 0x05, 0x00, 0x01, 0x00, 0x01, 0x7f}), refuse, 0},
    {"SUBACK with property 0x00", bytes({0x90, 0x04, 0x00, 0x01, 0x01, 0x00}), refuse, 0},
    {"UNSUBACK with property 0x2b", bytes({0xb0, 0x04, 0x00, 0x01, 0x01, 0x2b}), refuse, 0},
    {"DISCONNECT with property 0x00", bytes({0xe0, 0x03, 0x00, 0x01, 0x00}), refuse, 0},
    {"AUTH with property 0x00", bytes({0xf0, 0x03, 0x00, 0x01, 0x00}), refuse, 0},
    {"a property block shorter than its first property (the rest read as properties)",
     bytes({0x20, 0x07, 0x00, 0x00, 0x01, 0x21, 0x00, 0x0a, 0x00}), refuse, 0},
    {"a property block that runs past the packet", bytes({0x20, 0x03, 0x00, 0x00, 0x05}), refuse, 0},
    {"a reason string that runs past the packet", bytes({0x20, 0x06, 0x00, 0x00, 0x03, 0x1f, 0x00, 0x09}), refuse, 0},
    {"an overlong property length", bytes({0x20, 0x04, 0x00, 0x00, 0x80, 0x00}), refuse, 0},
    {"a remaining length of five bytes", bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x7f}), refuse, 0},
};

TEST(BrokerPacketCheckTest, PassesWhatTheLibraryReadsSafelyAndRefusesWhatItWouldAbortOn)
{
    for (const packet_case &c : k_packets) {
        const mqtt_packet_check got = check(c.bytes);
        EXPECT_EQ(name(got.verdict), std::string(name(c.verdict))) << c.what;
        if (c.verdict == pass) {
            EXPECT_EQ(got.packet_size, c.packet_size) << c.what;
        }
        if (got.verdict == refuse) {
            EXPECT_NE(got.reason, nullptr) << c.what;
        }
    }
}

// The Maximum Packet Size the session announces holds for what the broker
// sends: a packet declared larger is refused on its fixed header alone, before
// any of it is held; one at the limit is read as any other.
TEST(BrokerPacketCheckTest, APacketDeclaredOverTheAnnouncedSizeIsRefusedOnItsHeader)
{
    // PUBLISH of the longest remaining length MQTT can say (268,435,455 bytes)
    EXPECT_EQ(name(check(bytes({0x30, 0xff, 0xff, 0xff, 0x7f})).verdict), std::string("refuse"));
    // one byte over the 262,144: remaining length 262,141 after a 4-byte header
    EXPECT_EQ(name(check(bytes({0x30, 0xfd, 0xff, 0x0f})).verdict), std::string("refuse"));
    // exactly 262,144 with the header: its properties are still to come
    EXPECT_EQ(name(check(bytes({0x30, 0xfc, 0xff, 0x0f, 0x00, 0x01, 'a'})).verdict), std::string("need_more"));
}

// The packets refused above, sent to a bare client of the installed library
// (MQTT 5, no guard): it dies of each. When this fails for one, the library
// no longer needs the guard for it.
class LibraryWithoutGuardTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, testsupport::death_test_style()); }
};

[[noreturn]] void run_bare_client(int port)
{
    mosquitto_lib_init();
    struct mosquitto *client = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (mosquitto_connect(client, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS) {
        for (int i = 0; i < 200; ++i) {  // the library's own reading, bounded
            if (mosquitto_loop(client, 20, 1) != MOSQ_ERR_SUCCESS) {
                break;
            }
        }
    }
    std::_Exit(0);
}

TEST_F(LibraryWithoutGuardTest, DiesOfAnUndefinedPropertyBeforeAndAfterTheSession)
{
    const std::string connack_ok = bytes({0x20, 0x03, 0x00, 0x00, 0x00});
    for (const std::string &answer :
         {bytes({0x20, 0x04, 0x00, 0x00, 0x01, 0x00}), bytes({0xf0, 0x03, 0x00, 0x01, 0x00}),
          bytes({0x20, 0x07, 0x00, 0x00, 0x01, 0x21, 0x00, 0x0a, 0x00}),
          connack_ok + bytes({0x30, 0x05, 0x00, 0x01, 'a', 0x01, 0x04}),
          connack_ok + bytes({0x90, 0x04, 0x00, 0x01, 0x01, 0x00})}) {
        FakeBroker broker([&answer](int) { return answer; });
        EXPECT_DEATH(run_bare_client(broker.port()), "Assertion .mosq. failed") << "answer of " << answer.size() << " bytes";
    }
}

TEST(BrokerGuardTest, AConnectionFromAnotherProcessIsClosedWithoutReachingTheBroker)
{
    FakeBroker broker([](int) { return bytes({0x20, 0x03, 0x00, 0x00, 0x00}); });
    ASSERT_EQ(mqtt_guard_open("127.0.0.1", broker.port()), MOSQ_ERR_SUCCESS);
    const int guard_port = mqtt_guard_port();
    ASSERT_GT(guard_port, 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // connect, send a CONNECT, and report whether anything came back
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(guard_port));
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            _exit(2);
        }
        const char connect_packet[] = {0x10, 0x0d, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x3c, 0x00, 0x00, 0x00};
        (void)!write(fd, connect_packet, sizeof connect_packet);
        pollfd p{fd, POLLIN, 0};
        char b = 0;
        const bool answered = poll(&p, 1, 5000) > 0 && read(fd, &b, 1) > 0;
        _exit(answered ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the guard relayed a foreign connection; 2: no connection";
    EXPECT_EQ(broker.answered(), 0);
}

}  // namespace
