#include "sensors/ip_reader.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "modules/logger/mylog.h"

char g_ip_address[k_ip_address_len];

int (*g_ipaddr_list_get)(struct ifaddrs **list) = getifaddrs;
void (*g_ipaddr_list_free)(struct ifaddrs *list) = freeifaddrs;

int ipaddr_obtain(void)
{
    // List head and cursor stay on this call's stack, so two callers never share them.
    struct ifaddrs *list = nullptr;
    if (g_ipaddr_list_get(&list) != 0) {
        my_zlog_error("getifaddrs() error");
        return -1;
    }
    for (const struct ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(entry->ifa_addr);
        // Into a scratch buffer first: a failed conversion leaves the last good text.
        char text[k_ip_address_len];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            std::memcpy(g_ip_address, text, sizeof text);
        }
    }
    g_ipaddr_list_free(list);
    return 0;
}
