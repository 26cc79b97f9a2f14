// An id change cut off at each of its steps, as a power cut or the OOM killer
// would: the restart comes up at once under the old id or the new one, never an
// older one and never waiting for an id file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/broker.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::MqttClient;

constexpr const char *k_old_id = "LC0101OLDID001";
constexpr const char *k_new_id = "LC0103NEWID002";
// A backup of an earlier change: a restart that took it would run under a third id.
constexpr const char *k_stale_id = "LC0102STALE003";
constexpr auto k_start_wait = 40s;

struct KillCase {
    const char *step;     // what the preloaded shim kills at; "reboot": while "sudo reboot" runs
    const char *id_file;  // the id file as the kill left it; null: absent
    const char *id_after;
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.step; }

const KillCase k_cases[] = {
    {"before_rename", k_old_id, k_old_id}, {"after_rename", nullptr, k_old_id},
    {"after_create", "", k_old_id},        {"after_write", k_new_id, k_new_id},
    {"after_fsync", k_new_id, k_new_id},   {"reboot", k_new_id, k_new_id},
};

class IdChangeKillTest : public testing::TestWithParam<KillCase> {};

// The id of the last start's topic line, or "" when none came in time.
std::string topics_id(Vehicle &v, std::size_t nth, std::chrono::milliseconds timeout)
{
    const std::string marker = "[INFO] 1:app2dev/";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t seen = 0;
        for (const std::string &line : v.log_lines()) {
            const std::size_t at = line.find(marker);
            if (at != std::string::npos && ++seen == nth) {
                const std::size_t start = at + marker.size();
                return line.substr(start, line.find(',', start) - start);
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return "";
        }
        std::this_thread::sleep_for(100ms);
    }
}

TEST_P(IdChangeKillTest, RestartComesUpUnderTheOldOrTheNewIdAtOnce)
{
    const KillCase &c = GetParam();
    Broker broker;
    MqttClient app(broker.port());
    Options o;
    o.device_id = k_old_id;
    o.use_broker(broker.port());
    o.env["LD_PRELOAD"] = CAR_ID_CHANGE_KILL_SHIM;
    const char *asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    Vehicle v(o);
    v.write_file("/home/orangepi/car/master/deviceback/Deviceld.txt.202001011200", k_stale_id);
    if (std::string(c.step) == "reboot") {
        v.write_file("/fakes/sudo.sleep", "30");  // the reboot takes its time; the process dies during it
    } else {
        v.write_file("/kill_at", std::string(c.step) + "\n");
    }
    v.start();
    ASSERT_EQ(topics_id(v, 1, k_start_wait), k_old_id);

    // The change is sent until it has been taken (the topics are subscribed a
    // moment after the topic line).
    const std::string change = std::string(R"({"head":{"message_type":2002},"body":{"id":")") + k_new_id +
                               R"(","date":"202612210800"}})";
    bool cut = false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!cut && std::chrono::steady_clock::now() < deadline) {
        app.publish(std::string("app2dev/") + k_old_id, change);
        if (std::string(c.step) == "reboot") {
            cut = !v.wait_log("成功写入设备ID到", 500ms).empty() && !v.fake_calls("sudo").empty();
        } else {
            cut = v.wait_exit(500ms) == 128 + SIGKILL;
        }
    }
    ASSERT_TRUE(cut) << "the change never reached the kill point";
    const std::string id_path = v.home() + "/Deviceld.txt";
    if (c.id_file == nullptr) {
        EXPECT_FALSE(std::filesystem::exists(id_path));
    } else {
        EXPECT_EQ(v.read_file("/home/orangepi/car/master/Deviceld.txt"), c.id_file);
    }

    v.restart();  // what the power coming back does
    EXPECT_EQ(topics_id(v, 2, k_start_wait), c.id_after);
    for (const std::string &line : v.log_lines()) {
        EXPECT_EQ(line.find("等待中..."), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, IdChangeKillTest, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<KillCase> &info) { return info.param.step; });

}  // namespace
