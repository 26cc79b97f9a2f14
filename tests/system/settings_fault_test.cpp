// The whole controller against a settings service that fails in each of the ways
// one can: it refuses the connection, never accepts it, accepts and stays
// silent, drips its answer a byte at a time, sends megabytes, or sends something
// that is not the answer. Each time the vehicle starts within the request's
// limits and runs with the built-in settings: on the pan-tilt head a switched-on
// soft-PWM output takes the default duty of 50 (a good answer's 0.8 gives 80).
// An endless answer is cut off without taking the vehicle's memory.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "network/http_request.h"
#include "support/broker.h"
#include "support/http_server.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::http_answer;
using testsupport::LoopbackHttpServer;
using testsupport::MqttClient;
using Mode = LoopbackHttpServer::mode;

constexpr const char *k_good_body =
    R"({"errCode":0,"errMsg":"ok","data":{"warn_voltage":11.1,"err_voltage":10.2,"shot_speed":0.8}})";

struct ServiceCase {
    const char *name;
    Mode mode;
    std::string answer;  // for answer and dripping
    int expected_duty;   // on pin 27 after a switch-on command
    long long max_request_ms;  // from the request's first log line to the broker session
};

void PrintTo(const ServiceCase &c, std::ostream *os) { *os << c.name; }

// Generous: the machine runs the whole suite at once.
constexpr long long k_slack_ms = 6000;
constexpr long long k_request_limit_ms = k_settings_total_timeout_s * 1000 + k_slack_ms;

std::string huge_answer()
{
    // 12 MiB of an errMsg that never closes: the whole text must be read and refused
    return http_answer(200, R"({"errCode":0,"data":{"shot_speed":0.8},"errMsg":")" + std::string(12u << 20, 'x'));
}

std::string pin_27_on()
{
    return R"({"head":{"message_type":4},"body":{"token":"app-token","token_time":")" +
           std::to_string(testsupport::unix_now() + 3600) +
           R"(","pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":1}}})";
}

// The peak resident memory of a process in MiB; -1 when it cannot be read.
long peak_memory_mib(pid_t pid)
{
    const long kib = harness::proc_kib(pid, "status", "VmHWM");
    return kib < 0 ? -1 : kib / 1024;
}

class SettingsServiceFaultTest : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(SettingsServiceFaultTest, TheVehicleStartsInTimeWithTheSettingsItShould)
{
    const ServiceCase &c = GetParam();
    auto service = c.mode == Mode::answer     ? std::make_unique<LoopbackHttpServer>(c.answer)
                   : c.mode == Mode::dripping ? std::make_unique<LoopbackHttpServer>(c.mode, c.answer)
                                              : std::make_unique<LoopbackHttpServer>(c.mode);
    Broker broker;
    Options o;
    o.device_id = "LC0401A0000001";
    o.use_broker(broker.port());
    o.env["CAR_SETTINGS_SERVER"] = service->authority();
    Vehicle v(o);
    v.start();

    const std::string asked = v.wait_log("HTTP Mode 1: 执行代码A", 40s);
    ASSERT_NE(asked, "");
    const std::string connected = v.wait_log("Connected to broker", std::chrono::milliseconds(c.max_request_ms) + 10s);
    ASSERT_NE(connected, "") << "start-up did not go on after the settings request";
    EXPECT_LE(harness::log_stamp_ms(connected) - harness::log_stamp_ms(asked), c.max_request_ms)
        << asked << "\n" << connected;

    // the pin command, until the topics are subscribed and it arrives
    MqttClient app(broker.port());
    const std::string duty = "softPwmWrite 27 " + std::to_string(c.expected_duty);
    bool seen = false;
    for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
        app.publish("app2dev/LC0401A0000001", pin_27_on());
        seen = !v.wait_trace(duty, 500ms).empty();
    }
    EXPECT_TRUE(seen) << "no " << duty;
    EXPECT_EQ(harness::count_containing(v.trace_lines(), "softPwmWrite 27 80") > 0, c.expected_duty == 80);
    EXPECT_TRUE(v.running());
}

// 256 MiB of an answer that never ends: the controller stops reading at its
// limit, at once, and its memory stays far below what it was sent.
TEST(SettingsServiceFloodTest, AnEndlessAnswerIsCutOffWithoutTakingTheMemory)
{
    LoopbackHttpServer service(Mode::flooding, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                               "Connection: close\r\n\r\n{\"errCode\":0,\"data\":{}}");
    Broker broker;
    Options o;
    o.use_broker(broker.port());
    o.env["CAR_SETTINGS_SERVER"] = service.authority();
    Vehicle v(o);
    v.start();
    const std::string asked = v.wait_log("HTTP Mode 1: 执行代码A", 40s);
    ASSERT_NE(asked, "");
    const std::string connected = v.wait_log("Connected to broker", 30s);
    ASSERT_NE(connected, "");
    EXPECT_LE(harness::log_stamp_ms(connected) - harness::log_stamp_ms(asked), k_slack_ms);
    const long peak = peak_memory_mib(v.pid());
    ASSERT_GE(peak, 0);
    RecordProperty("peak_mib", static_cast<int>(peak));
    // a sanitizer build starts with tens of MiB of its own; the flood is 256 MiB
    EXPECT_LT(peak, static_cast<long>(LoopbackHttpServer::k_flood_bytes >> 20) / 2) << "MiB at the peak";
}

INSTANTIATE_TEST_SUITE_P(
    Services, SettingsServiceFaultTest,
    ::testing::Values(
        ServiceCase{"good_answer", Mode::answer, http_answer(200, k_good_body), 80, k_slack_ms},
        ServiceCase{"refusing", Mode::refusing, "", 50, k_slack_ms},
        ServiceCase{"never_accepting", Mode::full_queue, "", 50, k_request_limit_ms},
        ServiceCase{"silent", Mode::silent, "", 50, k_request_limit_ms},
        // the whole answer would take a minute at four bytes a second
        ServiceCase{"dripping", Mode::dripping, http_answer(200, k_good_body), 50, k_request_limit_ms},
        ServiceCase{"huge", Mode::answer, huge_answer(), 50, k_request_limit_ms},
        ServiceCase{"not_json", Mode::answer, http_answer(200, "<html><body>502 Bad Gateway</body></html>"), 50,
                    k_slack_ms},
        ServiceCase{"error_status", Mode::answer, http_answer(500, R"({"errCode":1,"data":{"shot_speed":0.8}})"), 50,
                    k_slack_ms},
        ServiceCase{"binary", Mode::answer, http_answer(200, std::string("\0\xff\xfe{\"data\":", 11)), 50,
                    k_slack_ms}),
    [](const ::testing::TestParamInfo<ServiceCase> &info) { return std::string(info.param.name); });

}  // namespace
