// The device id at start: the id file's first line, the names and first lines
// of the dated backups, the model code and the four topics made from them. Up
// to four backups with names and contents chosen by the input. The topics must
// be terminated within their buffers whatever the files hold; a start without
// any usable id waits, and is ended here by an id file appearing as it would
// on a vehicle.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/delay.h"
#include "core/settings.h"
#include "identity/device_id_change.h"
#include "identity/device_identity.h"
#include "support/fuzz_env.h"

namespace {

std::string s_id_path;
int s_waits = 0;

// The wait for an id: after a few seconds somebody puts an id file in place.
void wait_for_id(int)
{
    if (++s_waits == 3) {
        fuzz_write_file(s_id_path, "AB0101CDEFGHIJ\n");
    }
}

bool terminated(const char *buffer, std::size_t size) { return std::memchr(buffer, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init(true);
    s_id_path = car_home_path("Deviceld.txt");
    g_sleep_s = wait_for_id;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string backups = car_home_path("deviceback");
    fuzz_clear_folder(backups);
    unlink(s_id_path.c_str());

    const int count = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < count; ++i) {
        std::string name = in.ConsumeRandomLengthString(40);
        // a file name: no slash, no zero byte, not empty, not a dot folder
        for (char &c : name) {
            if (c == '/' || c == '\0') {
                c = '_';
            }
        }
        name = "Deviceld.txt." + name;
        const std::string content = in.ConsumeRandomLengthString(64);
        fuzz_write_file(backups + "/" + name, content);
        extract_timestamp(name.c_str());
    }
    if (in.ConsumeBool()) {
        fuzz_write_file(s_id_path, in.ConsumeRemainingBytesAsString());
    }

    s_waits = 0;
    device_id_file_init();
    if (g_device_id == nullptr) {
        std::abort();  // start-up goes on only with an id
    }
    (void)std::strlen(g_device_id);  // terminated within its buffer (the sanitizer checks the read)
    g_sleep_s = [](int) {};
    device_mqtt_topic_init();
    g_sleep_s = wait_for_id;
    if (!terminated(g_app2dev_topic, sizeof g_app2dev_topic) || !terminated(g_pure_topic, sizeof g_pure_topic) ||
        !terminated(g_dev2app_topic, sizeof g_dev2app_topic) || !terminated(g_ser2dev_topic, sizeof g_ser2dev_topic)) {
        std::abort();
    }
    return 0;
}
