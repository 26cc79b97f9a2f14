// One controller per board: a second one started on the same CAR_ROOT while the
// first runs ends with status 3 before it logs or calls the board, naming the
// first; car-neutral leaves a live controller's outputs alone (status 4). The
// lock goes with the controller, however it ends, and no child of it keeps it.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "support/broker.h"
#include "support/scratch.h"
#include "system/drive_app.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::count_containing;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::MqttClient;

constexpr const char *k_topic = "app2dev/LC0101A0000001";

TEST(BoardLockTest, ASecondControllerOnTheBoardIsRefusedAndTheFirstDrivesOn)
{
    Broker broker;
    MqttClient app(broker.port());
    Options o;
    o.use_broker(broker.port());
    Vehicle v(o);
    v.start();
    ASSERT_FALSE(v.wait_log("Connected to broker", 40s).empty());

    const Vehicle::Finished second = v.run_beside(CAR_MASTER_PATH, {}, 20s);
    EXPECT_EQ(second.status, 3) << second.err;
    EXPECT_NE(second.err.find("car-master: another controller drives this board (pid " + std::to_string(v.pid())),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find(v.root() + "/run/car-master/lock"), std::string::npos) << second.err;
    const Vehicle::Finished neutral = v.run_beside(CAR_NEUTRAL_PATH, {}, 20s);
    EXPECT_EQ(neutral.status, 4) << neutral.err;
    EXPECT_NE(neutral.err.find("car-neutral: another controller drives this board"), std::string::npos)
        << neutral.err;

    EXPECT_EQ(count_containing(v.trace_lines(), "wiringPiSetup"), 1u) << "the board was set up twice";
    EXPECT_EQ(count_containing(v.log_lines(), "日志初始化成功"), 1u) << "the second one logged";
    // the first still obeys
    testsupport::DriveLoop drive(app, k_topic);
    EXPECT_FALSE(v.wait_trace("pwmWrite 21 68", 20s).empty());
    drive.stop();
    EXPECT_TRUE(v.running());
}

TEST(BoardLockTest, TheLockGoesWithTheControllerNotWithItsChildren)
{
    Vehicle v;
    // the camera page's browser stays open after the controller is killed
    v.write_file("/fakes/su.sleep", "60");
    v.start();
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (v.fake_calls("su").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(v.fake_calls("su").empty()) << "no browser";
    const pid_t first = v.pid();
    v.signal(SIGKILL);  // the controller alone: its browser lives on
    ASSERT_EQ(v.wait_exit(10s), 128 + SIGKILL);
    ASSERT_EQ(kill(-first, 0), 0) << "the browser ended with the controller";

    v.start();
    bool set_up_again = false;
    for (int i = 0; i < 200 && !set_up_again; ++i) {
        set_up_again = count_containing(v.trace_lines(), "wiringPiSetup") == 2;
        std::this_thread::sleep_for(100ms);
    }
    kill(-first, SIGKILL);
    EXPECT_TRUE(set_up_again) << testsupport::read_file(v.stderr_path());
    EXPECT_TRUE(v.running());

    // an orderly stop frees it too
    v.signal(SIGTERM);
    ASSERT_EQ(v.wait_exit(10s), 0);
    const Vehicle::Finished neutral = v.run_beside(CAR_NEUTRAL_PATH, {}, 20s);
    EXPECT_EQ(neutral.status, 0) << neutral.err;
}

}  // namespace
