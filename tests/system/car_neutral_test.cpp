// car-neutral after a controller that no handler could save (SIGKILL while it
// drives): the model's outputs go to neutral; its exit status tells why not when
// they cannot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "system/harness.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::trace_call;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::MqttClient;
using testsupport::unix_now;

// Runs car-neutral on the vehicle's root and board trace; its exit status.
int run_car_neutral(const Vehicle &v, const std::map<std::string, std::string> &extra = {})
{
    std::vector<std::string> entries;
    for (char **e = environ; *e; ++e) {
        if (std::string(*e).rfind("CAR_", 0) != 0) {
            entries.emplace_back(*e);
        }
    }
    std::map<std::string, std::string> env = {{"CAR_ROOT", v.root()}, {"CAR_SIM_TRACE", v.trace_path()}};
    for (const auto &[key, value] : extra) {
        env[key] = value;
    }
    for (const auto &[key, value] : env) {
        entries.push_back(key + "=" + value);
    }
    std::vector<char *> envp;
    for (std::string &entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        char *argv[] = {const_cast<char *>(CAR_NEUTRAL_PATH), nullptr};
        execve(CAR_NEUTRAL_PATH, argv, envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> calls_since(const Vehicle &v, std::size_t from)
{
    std::vector<std::string> calls;
    const std::vector<std::string> lines = v.trace_lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        calls.push_back(trace_call(lines[i]));
    }
    return calls;
}

bool has(const std::vector<std::string> &calls, const std::string &call)
{
    for (const std::string &c : calls) {
        if (c == call) {
            return true;
        }
    }
    return false;
}

TEST(CarNeutralTest, AfterAKilledDriveTheOutputsGoToNeutral)
{
    Broker broker;
    MqttClient app(broker.port());
    Options o;
    o.device_id = "LC0101A0000001";
    o.use_broker(broker.port());
    Vehicle v(o);
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", 40s).empty());
    std::atomic<bool> driving{true};
    std::thread app_thread([&] {
        while (driving) {
            app.publish("app2dev/LC0101A0000001",
                        R"({"head":{"message_type":3},"body":{"token":"app-token","token_time":")" +
                            std::to_string(unix_now() + 3600) +
                            R"(","pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})");
            std::this_thread::sleep_for(50ms);
        }
    });
    const bool moved = !v.wait_trace("pwmWrite 21 68", 30s).empty();
    v.signal(SIGKILL);
    const int status = v.wait_exit(10s);
    driving = false;
    app_thread.join();
    ASSERT_TRUE(moved);
    ASSERT_EQ(status, 128 + SIGKILL);
    ASSERT_EQ(calls_since(v, 0).back().rfind("pwmWrite 21 68", 0), 0u) << "left driving, as the test needs";

    const std::size_t before = v.trace_lines().size();
    EXPECT_EQ(run_car_neutral(v), 0);
    const std::vector<std::string> calls = calls_since(v, before);
    for (const char *call : {"wiringPiSetup", "pinMode 21 2", "pwmSetClock 21 480", "pwmSetRange 21 1000"}) {
        EXPECT_TRUE(has(calls, call)) << call;
    }
    std::string last21, last2;
    for (const std::string &call : calls) {
        if (call.rfind("pwmWrite 21 ", 0) == 0) {
            last21 = call;
        } else if (call.rfind("pwmWrite 2 ", 0) == 0) {
            last2 = call;
        }
    }
    EXPECT_EQ(last21, "pwmWrite 21 75");
    EXPECT_EQ(last2, "pwmWrite 2 75");
    EXPECT_FALSE(v.wait_log("car-neutral: 型号101的输出已回到中位", 1s).empty());
}

TEST(CarNeutralTest, ExitStatusSaysWhyNothingWasWritten)
{
    {
        Options o;
        o.device_id = "";  // no id file, no backup: nothing known, no waiting
        Vehicle v(o);
        EXPECT_EQ(run_car_neutral(v), 1);
        EXPECT_TRUE(v.trace_lines().empty());
    }
    {
        Options o;
        o.device_id = "LC9999A0000001";  // an unknown model
        Vehicle v(o);
        EXPECT_EQ(run_car_neutral(v), 1);
        EXPECT_TRUE(v.trace_lines().empty());
    }
    {
        Options o;
        o.device_id = "LC0101+#000001";  // cannot form topics; the backup's id counts
        Vehicle v(o);
        v.write_file("/home/orangepi/car/master/deviceback/Deviceld.txt.202601011200", "LC0202A0000001");
        EXPECT_EQ(run_car_neutral(v), 0);
        EXPECT_TRUE(has(calls_since(v, 0), "softPwmCreate 27 0 100")) << "the tank's pins";
    }
    Vehicle v;
    EXPECT_EQ(run_car_neutral(v, {{"CAR_MQTT_PORT", "not-a-port"}}), 2);
    EXPECT_EQ(run_car_neutral(v, {{"CAR_SIM_SETUP_FAIL", "1"}}), 3);
    EXPECT_FALSE(has(calls_since(v, 0), "pwmWrite 21 75"));
}

}  // namespace
