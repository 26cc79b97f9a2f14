// What a broker sends, read by the MQTT library the controller is built with
// (third_party/mosquitto), on the controller's own session: a table of packets,
// whole and cut short, each the answer of a fake broker to the session's
// CONNECT (after an accepted CONNACK where the packet comes later in a
// session), which then closes the connection. None may end the process (Debian
// 12's 2.0.11 aborted on every packet marked "refused" below); the library
// must refuse the packets it cannot read before the broker's close, read the
// rest to that close, and end a packet over the announced size on its header.
// The session's sockets are close-on-exec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "core/settings.h"
#include "mqtt/mqtt_init.h"
#include "mqtt/session_thread.h"
#include "support/fake_broker.h"
#include "support/scratch.h"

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

enum class outcome {
    read,     // read whole; the session ends only at the broker's close (or by the packet's own meaning)
    cut,      // cut short by the close: the library waits for the rest, then sees the close
    refused,  // refused by the library as soon as it is read
};

struct packet_case {
    const char *what;
    std::string bytes;
    outcome expected;
};

constexpr outcome read = outcome::read;
constexpr outcome cut = outcome::cut;
constexpr outcome refused = outcome::refused;

const std::vector<packet_case> k_packets = {
    // what brokers send
    {"PINGRESP", bytes({0xd0, 0x00}), read},
    {"CONNACK without properties", bytes({0x20, 0x03, 0x00, 0x00, 0x00}), read},
    {"CONNACK with receive maximum and maximum QoS",
     bytes({0x20, 0x08, 0x00, 0x00, 0x05, 0x21, 0x00, 0x0a, 0x24, 0x01}), read},
    {"CONNACK with a user property",
     bytes({0x20, 0x0b, 0x00, 0x00, 0x08, 0x26, 0x00, 0x01, 'k', 0x00, 0x02, 'v', 'w'}), read},
    {"CONNACK with an assigned client id", bytes({0x20, 0x08, 0x00, 0x00, 0x05, 0x12, 0x00, 0x02, 'i', 'd'}), read},
    {"PUBLISH QoS 0", bytes({0x30, 0x08, 0x00, 0x01, 'a', 0x00, 'x', 'y', 'z', 'w'}), read},
    {"PUBLISH whose payload is still to come", bytes({0x30, 0x08, 0x00, 0x01, 'a', 0x00}), read},
    {"PUBLISH QoS 1 with a subscription identifier",
     bytes({0x32, 0x08, 0x00, 0x01, 'a', 0x00, 0x01, 0x02, 0x0b, 0x05}), read},
    {"PUBACK, packet id only", bytes({0x40, 0x02, 0x00, 0x01}), read},
    {"PUBACK with a reason code", bytes({0x40, 0x03, 0x00, 0x01, 0x10}), read},
    {"SUBACK granting QoS 0", bytes({0x90, 0x04, 0x00, 0x01, 0x00, 0x00}), read},
    {"UNSUBACK", bytes({0xb0, 0x04, 0x00, 0x01, 0x00, 0x00}), read},
    {"DISCONNECT without a reason", bytes({0xe0, 0x00}), read},
    {"DISCONNECT with a reason and a reason string",
     bytes({0xe0, 0x07, 0x8e, 0x05, 0x1f, 0x00, 0x02, 'n', 'o'}), read},
    {"AUTH", bytes({0xf0, 0x02, 0x18, 0x00}), read},
    // what the library refuses by itself, before any property
    {"PUBLISH with an empty topic", bytes({0x30, 0x03, 0x00, 0x00, 0x00}), read},
    {"CONNACK of one byte", bytes({0x20, 0x01, 0x00}), read},
    {"a client's CONNECT", bytes({0x10, 0x02, 0x00, 0x00}), read},
    // not yet decided
    {"a type byte alone", bytes({0x20}), cut},
    {"half a remaining length", bytes({0x30, 0x80}), cut},
    {"a CONNACK cut before its properties", bytes({0x20, 0x04, 0x00}), cut},
    {"a PUBLISH cut in its property block", bytes({0x30, 0x09, 0x00, 0x01, 'a', 0x03, 0x01}), cut},
    // what the library would die of
    {"CONNACK with property 0x00", bytes({0x20, 0x04, 0x00, 0x00, 0x01, 0x00}), refused},
    {"CONNACK with property 0x04", bytes({0x20, 0x05, 0x00, 0x00, 0x02, 0x04, 0x00}), refused},
    {"PUBLISH with property 0x04", bytes({0x30, 0x05, 0x00, 0x01, 'a', 0x01, 0x04}), refused},
    {"PUBLISH with a two-byte property identifier", bytes({0x30, 0x06, 0x00, 0x01, 'a', 0x02, 0x80, 0x01}), refused},
    {"PUBACK with property 0x00", bytes({0x40, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00}), refused},
    {"PUBREL with property 0x7f", bytes({0x62, 0x05, 0x00, 0x01, 0x00, 0x01, 0x7f}), refused},
    {"SUBACK with property 0x00", bytes({0x90, 0x04, 0x00, 0x01, 0x01, 0x00}), refused},
    {"UNSUBACK with property 0x2b", bytes({0xb0, 0x04, 0x00, 0x01, 0x01, 0x2b}), refused},
    {"DISCONNECT with property 0x00", bytes({0xe0, 0x03, 0x00, 0x01, 0x00}), refused},
    {"AUTH with property 0x00", bytes({0xf0, 0x03, 0x00, 0x01, 0x00}), refused},
    {"a property block shorter than its first property (the rest read as properties)",
     bytes({0x20, 0x07, 0x00, 0x00, 0x01, 0x21, 0x00, 0x0a, 0x00}), refused},
    {"a property block that runs past the packet", bytes({0x20, 0x03, 0x00, 0x00, 0x05}), refused},
    {"a reason string that runs past the packet", bytes({0x20, 0x06, 0x00, 0x00, 0x03, 0x1f, 0x00, 0x09}), refused},
    {"an overlong property length", bytes({0x20, 0x04, 0x00, 0x00, 0x80, 0x00}), refused},
    {"a remaining length of five bytes", bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x7f}), refused},
};

const std::string k_connack_ok = bytes({0x20, 0x03, 0x00, 0x00, 0x00});

// Codes of the network loop for a session that the broker's close ended.
bool ended_by_close(int rc) { return rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO; }

class BrokerPacketsTest : public ::testing::Test {
protected:
    BrokerPacketsTest() : log_(root_) {}
    void SetUp() override
    {
        ASSERT_EQ(log_.init_result(), 0);
        testsupport::set_topics("LC0101A0000001");
        g_settings.mqtt_host = "127.0.0.1";
        g_settings.mqtt_tls = false;
    }

    // The session against a broker answering `answer`: the network loop's
    // code when it ended (MOSQ_ERR_SUCCESS: it did not end within 5 s).
    int session_with(const std::string &answer)
    {
        FakeBroker broker([&answer](int) { return answer; });
        g_settings.mqtt_port = broker.port();
        if (mosq == nullptr && mqtt_init() != 0) {
            return -100;
        }
        int rc = mqtt_create(mosq);
        for (int pass = 0; rc == MOSQ_ERR_SUCCESS && pass < 500; ++pass) {
            rc = mosquitto_loop(mosq, 10, 1);
        }
        mqtt_destroy_client();
        return rc;
    }

    testsupport::ScratchRoot root_;
    testsupport::LogSession log_;
};

TEST_F(BrokerPacketsTest, TheLibraryRefusesWhatItCannotReadAndReadsTheRestWithoutEndingTheProcess)
{
    for (const packet_case &c : k_packets) {
        const unsigned char type = static_cast<unsigned char>(c.bytes[0]) & 0xf0;
        // CONNACK, AUTH and a CONNECT come first; every other packet after an accepted session
        const std::string answer = (type == 0x20 || type == 0xf0 || type == 0x10) ? c.bytes : k_connack_ok + c.bytes;
        const int rc = session_with(answer);
        SCOPED_TRACE(std::string(c.what) + ": " + mosquitto_strerror(rc) + " (" + std::to_string(rc) + ")");
        switch (c.expected) {
        case outcome::refused:
            EXPECT_FALSE(ended_by_close(rc));
            EXPECT_NE(rc, MOSQ_ERR_SUCCESS);
            break;
        case outcome::cut:
            EXPECT_TRUE(ended_by_close(rc));
            break;
        case outcome::read:
            EXPECT_NE(rc, MOSQ_ERR_SUCCESS) << "the close was not seen";
            break;
        }
    }
}

// The Maximum Packet Size the session announces (262,144 bytes) holds for what
// the broker sends: a packet declared larger ends the session on its fixed
// header; one at the limit is waited for as any other.
TEST_F(BrokerPacketsTest, APacketDeclaredOverTheAnnouncedSizeEndsTheSessionOnItsHeader)
{
    // PUBLISH of the longest remaining length MQTT can say (268,435,455 bytes)
    EXPECT_EQ(session_with(k_connack_ok + bytes({0x30, 0xff, 0xff, 0xff, 0x7f})), MOSQ_ERR_OVERSIZE_PACKET);
    // one byte over: remaining length 262,141 after a 4-byte header
    EXPECT_EQ(session_with(k_connack_ok + bytes({0x30, 0xfd, 0xff, 0x0f})), MOSQ_ERR_OVERSIZE_PACKET);
    // exactly 262,144 with the header: cut short by the close, not refused
    EXPECT_TRUE(ended_by_close(session_with(k_connack_ok + bytes({0x30, 0xfc, 0xff, 0x0f, 0x00, 0x01, 'a'}))));
}

std::set<int> open_descriptors()
{
    std::set<int> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d)) {
                fds.insert(std::atoi(e->d_name));
            }
        }
        closedir(d);
    }
    return fds;
}

// Every descriptor the session opens (the library's socket to the broker and
// its own socket pair) is closed on exec: no program the controller starts
// holds the vehicle's session.
TEST_F(BrokerPacketsTest, TheSessionsDescriptorsAreClosedOnExec)
{
    FakeBroker broker([](int) { return k_connack_ok; });
    g_settings.mqtt_port = broker.port();
    const std::set<int> before = open_descriptors();
    ASSERT_EQ(mqtt_init(), 0);
    ASSERT_EQ(mqtt_create(mosq), MOSQ_ERR_SUCCESS);
    const std::set<int> during = open_descriptors();
    int added = 0;
    for (int fd : during) {
        if (before.count(fd) != 0) {
            continue;
        }
        const int flags = fcntl(fd, F_GETFD);
        ++added;
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    EXPECT_GE(added, 3) << "the broker's socket and the library's socket pair";
    mqtt_destroy_client();
}

}  // namespace
