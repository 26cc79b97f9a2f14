// The log folder of a running vehicle: a flood of drive commands stays within
// the disk budget and leaves the idle stop on time; a folder found over its
// budget, or a log that cannot be written at all, never stops the vehicle
// obeying.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/broker.h"
#include "system/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Options;
using harness::trace_call;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::drive_message;
using testsupport::MqttClient;

constexpr const char *k_device_id = "LC0101A0000001";
const std::string k_app2dev = std::string("app2dev/") + k_device_id;
constexpr auto k_start_wait = 60s;
constexpr uintmax_t k_one_mib = 1024 * 1024;

uintmax_t folder_bytes(const std::string &dir)
{
    uintmax_t sum = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        if (e.is_regular_file(ec)) {
            sum += e.file_size(ec);
        }
    }
    return sum;
}

double trace_time(const std::string &line) { return std::stod(line.substr(0, line.find(' '))); }

Options budget_options(const Broker &broker, const char *budget_mb)
{
    Options o;
    o.device_id = k_device_id;
    o.use_broker(broker.port());
    o.env["CAR_LOG_MAX_MB"] = budget_mb;
    return o;
}

// Sends drive commands until the car moves: from then on it is subscribed and obeys.
bool drives(Vehicle &v, MqttClient &app, std::chrono::seconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        app.publish(k_app2dev, drive_message(1, 100));
        if (!v.wait_trace("pwmWrite 21 68", 500ms).empty()) {
            return true;
        }
    }
    return false;
}

TEST(LogDiskTest, AFloodOfDriveCommandsKeepsTheLogWithinItsBudgetAndTheIdleStopOnTime)
{
    Broker broker;
    MqttClient app(broker.port());
    Vehicle v(budget_options(broker, "1"));
    v.start();
    ASSERT_TRUE(drives(v, app, k_start_wait));
    const std::string log_dir = v.home() + "/log";

    // 10,000 commands a second for 10 s, about 40 MB of records for a 1 MiB folder.
    const std::string command = drive_message(1, 100);
    const auto start = std::chrono::steady_clock::now();
    uintmax_t most = 0;
    for (int ms = 0; ms < 10000; ++ms) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        for (int i = 0; i < 10; ++i) {
            app.publish_unacked(k_app2dev, command);
        }
        if (ms % 250 == 0) {
            most = std::max(most, folder_bytes(log_dir));
        }
    }
    // Neutral on the fifth idle tick after the last command handled (a slow
    // build may still be working through the commands the broker holds).
    double last_drive = -1;
    double neutral = -1;
    size_t drives_seen = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (neutral < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
        most = std::max(most, folder_bytes(log_dir));
        last_drive = neutral = -1;
        drives_seen = 0;
        for (const std::string &line : v.trace_lines()) {
            const std::string call = trace_call(line);
            if (call == "pwmWrite 21 68") {
                last_drive = trace_time(line);
                neutral = -1;
                ++drives_seen;
            } else if (call == "pwmWrite 21 75" && last_drive > 0 && neutral < 0) {
                neutral = trace_time(line);
            }
        }
    }
    ASSERT_GT(neutral, 0) << "no neutral after the flood";
    EXPECT_GE(neutral - last_drive, 0.39);
    EXPECT_LE(neutral - last_drive, 1.5);  // 0.5 s on an idle machine
    EXPECT_GE(drives_seen, 1000u) << "the vehicle went on handling the flood";
    EXPECT_LE(most, k_one_mib);
    ASSERT_TRUE(v.running());

    size_t rotated = 0;
    for (const auto &e : fs::directory_iterator(log_dir)) {
        rotated += e.path().filename().string().rfind("log.log.", 0) == 0;
    }
    EXPECT_GE(rotated, 2u) << "the flood went through the budget more than once";

    // It still obeys, and its log still takes records.
    app.publish(k_app2dev, drive_message(2, 100));
    EXPECT_FALSE(v.wait_log("modeTemp:2", 10s).empty());
}

TEST(LogDiskTest, AFolderOverItsBudgetIsBroughtWithinItAndTheVehicleObeys)
{
    Broker broker;
    MqttClient app(broker.port());
    Vehicle v(budget_options(broker, "1"));
    const std::string log = "/home/orangepi/car/master/log/log.log";
    v.write_file(log + ".2026-01-01", std::string(3 * k_one_mib, 'a') + "\n");
    v.write_file(log + ".2026-01-02", std::string(k_one_mib, 'b') + "\n");
    v.write_file(log, std::string(2 * k_one_mib, 'c') + "\n");
    v.start();
    ASSERT_TRUE(drives(v, app, k_start_wait));
    EXPECT_LE(folder_bytes(v.home() + "/log"), k_one_mib);
    EXPECT_FALSE(v.wait_log("[INFO] 日志初始化成功", 1s).empty());
    EXPECT_TRUE(v.running());
}

TEST(LogDiskTest, ALogThatCannotBeWrittenLeavesTheVehicleObeying)
{
    Broker broker;
    MqttClient app(broker.port());
    Vehicle v(budget_options(broker, "1"));
    fs::create_directories(v.log_path());  // a folder where the file should be
    v.start();
    ASSERT_TRUE(drives(v, app, k_start_wait));
    EXPECT_FALSE(v.wait_line_in_stderr("zlog: cannot open " + v.log_path(), 1s).empty());
    EXPECT_TRUE(v.running());
}

}  // namespace
