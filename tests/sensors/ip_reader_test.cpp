/*
 * Runs ipaddr_obtain() over fabricated interface lists and compares the address text it leaves in
 * g_ip_address. The fixture points the reader's two list hooks at fake_get and fake_free, which
 * share the global s_list: a test fills it, makes the call, then checks the text and the release
 * count. TearDown puts getifaddrs and freeifaddrs back, so no later test sees the fabricated list.
 * The final test restores the real functions itself and reads the machine's own interfaces.
 */
#include "sensors/ip_reader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace {

using testsupport::LogSession;
using testsupport::ScratchRoot;

// A fabricated interface list, handed out by the list seam of ip_reader.
struct fake_entry {
    const char *name;
    int family;  // AF_INET, AF_INET6, or 0 for an entry without an address
    const char *address;
};

struct fake_list {
    // A deque keeps references to its elements valid across emplace_back. The nodes hold pointers
    // into this storage, and a growing vector would move it under them.
    std::deque<sockaddr_storage> addresses;
    std::vector<ifaddrs> nodes;
    bool fail = false;
    int handed_out = 0;
    int freed = 0;

    void set(const std::vector<fake_entry> &entries)
    {
        addresses.clear();
        // All nodes exist before the loop links them, so taking the address of nodes[i + 1] is
        // valid and no later growth moves them.
        nodes.assign(entries.size(), ifaddrs{});
        for (std::size_t i = 0; i < entries.size(); ++i) {
            ifaddrs &node = nodes[i];
            node.ifa_name = const_cast<char *>(entries[i].name);
            node.ifa_next = i + 1 < entries.size() ? &nodes[i + 1] : nullptr;
            // The node is already linked at this point, so an entry without an address stays in
            // the chain with the null ifa_addr it got from ifaddrs{}.
            if (entries[i].family == 0) {
                continue;
            }
            sockaddr_storage &storage = addresses.emplace_back();
            std::memset(&storage, 0, sizeof storage);
            if (entries[i].family == AF_INET) {
                auto *in = reinterpret_cast<sockaddr_in *>(&storage);
                in->sin_family = AF_INET;
                inet_pton(AF_INET, entries[i].address, &in->sin_addr);
            } else {
                auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
                in6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, entries[i].address, &in6->sin6_addr);
            }
            node.ifa_addr = reinterpret_cast<sockaddr *>(&storage);
        }
    }
};

fake_list s_list;

int fake_get(ifaddrs **out)
{
    if (s_list.fail) {
        return -1;
    }
    ++s_list.handed_out;
    *out = s_list.nodes.empty() ? nullptr : &s_list.nodes[0];
    return 0;
}

void fake_free(ifaddrs *list)
{
    EXPECT_EQ(list, s_list.nodes.empty() ? nullptr : &s_list.nodes[0]);
    ++s_list.freed;
}

class IpReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_list = fake_list{};
        g_ipaddr_list_get = fake_get;
        g_ipaddr_list_free = fake_free;
        // A recognisable old text lets a test tell "left alone" from "written again".
        std::strcpy(g_ip_address, "10.9.8.7");
    }
    void TearDown() override
    {
        g_ipaddr_list_get = getifaddrs;
        g_ipaddr_list_free = freeifaddrs;
        g_ip_address[0] = '\0';
    }
    ScratchRoot root;
    LogSession log{root};
};

struct ip_case {
    const char *name;
    std::vector<fake_entry> entries;
    const char *expected;
};

TEST_F(IpReaderTest, LastIpv4EntryOfTheListWins)
{
    const ip_case cases[] = {
        {"loopback first, wireless after",
         {{"lo", AF_INET, "127.0.0.1"}, {"wlan0", AF_INET, "192.168.1.23"}, {"wlan0", AF_INET6, "fe80::1"}},
         "192.168.1.23"},
        {"only loopback", {{"lo", AF_INET, "127.0.0.1"}, {"lo", AF_INET6, "::1"}}, "127.0.0.1"},
        // No filter by name: a loopback entry listed last wins.
        {"loopback last", {{"eth0", AF_INET, "10.0.0.5"}, {"lo", AF_INET, "127.0.0.1"}}, "127.0.0.1"},
        {"entries without address skipped",
         {{"wlan0", AF_INET, "255.255.255.255"}, {"tun0", 0, nullptr}}, "255.255.255.255"},
        {"no IPv4 entry keeps the text", {{"lo", AF_INET6, "::1"}, {"wlan0", 0, nullptr}}, "255.255.255.255"},
        {"empty list keeps the text", {}, "255.255.255.255"},
    };
    int calls = 0;
    for (const ip_case &c : cases) {
        SCOPED_TRACE(c.name);
        s_list.set(c.entries);
        EXPECT_EQ(ipaddr_obtain(), 0);
        ++calls;
        EXPECT_STREQ(g_ip_address, c.expected);
        // The count also rises for the empty list, so the release hook is expected to be called
        // there too, with a null pointer.
        EXPECT_EQ(s_list.freed, calls);  // the list is released every time
    }
}

TEST_F(IpReaderTest, UnreadableListIsReportedAndKeepsTheText)
{
    s_list.fail = true;
    EXPECT_EQ(ipaddr_obtain(), -1);
    EXPECT_STREQ(g_ip_address, "10.9.8.7");
    EXPECT_TRUE(log.has("ERROR", "getifaddrs() error"));
    // A failed get hands out no list, so there is nothing to release.
    EXPECT_EQ(s_list.freed, 0);
}

// The machine's own list: whatever it holds, the text is a dotted IPv4 address.
TEST_F(IpReaderTest, RealInterfaceListGivesADottedAddress)
{
    g_ipaddr_list_get = getifaddrs;
    g_ipaddr_list_free = freeifaddrs;
    g_ip_address[0] = '\0';
    ASSERT_EQ(ipaddr_obtain(), 0);
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, g_ip_address, &parsed), 1) << g_ip_address;
}

}  // namespace
