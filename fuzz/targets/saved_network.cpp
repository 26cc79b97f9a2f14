// The saved-password lookup over NetworkManager's profile files and the
// saved-network file of a pending Wi-Fi change: an SSID and up to three
// profiles chosen by the input, then the file written and read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/settings.h"
#include "network/wifi_conf.h"
#include "support/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    // an SSID as iwgetid prints it: one line
    std::string ssid = in.ConsumeRandomLengthString(k_wifi_ssid_size);
    ssid = ssid.substr(0, ssid.find('\n'));
    fuzz_set_tool_output(ssid + "\n");  // iwgetid -r

    const std::string profiles = car_path(k_nm_connections_dir);
    fuzz_clear_folder(profiles);
    const int count = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < count; ++i) {
        const std::string name = "net" + std::to_string(i) + ".nmconnection";
        fuzz_write_file(profiles + name, in.ConsumeRandomLengthString(4096));
    }

    char password[k_wifi_ssid_size];
    std::memset(password, 'x', sizeof password);
    if (find_saved_password(ssid.c_str(), password, sizeof password) == 0 &&
        std::memchr(password, '\0', sizeof password) == nullptr) {
        std::abort();  // the password is always terminated within its buffer
    }

    if (write_wifi_conf() == 0) {
        wifi_Last_ssid[0] = '\0';
        wifi_Last_password[0] = '\0';
        if (extract_wifi_file() != 0) {
            std::abort();  // a file just written reads back
        }
        compare_ssid_with_file();
        delete_wifi_conf();
    }
    return 0;
}
