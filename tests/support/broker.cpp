#include "support/broker.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto k_broker_wait = 10s;
constexpr auto k_client_wait = 10s;

std::string shell_quote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs a shell command and returns its standard output.
std::string run_capture(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen failed: " + command);
    }
    std::string out;
    char buf[256];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    int status = pclose(pipe);
    if (status != 0) {
        throw std::runtime_error("command failed: " + command);
    }
    return out;
}

bool port_answers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// Alive and not a zombie: the broker is not our child, nobody may reap it soon.
bool process_alive(pid_t pid)
{
    if (pid <= 0 || kill(pid, 0) != 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

pid_t read_pid(const std::string &path)
{
    std::ifstream in(path);
    long pid = -1;
    in >> pid;
    return static_cast<pid_t>(pid);
}

void library_once()
{
    // Initialised once for the whole test process and never released, so the
    // controller's own init and cleanup pairs never bring the count to zero.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

long long unix_now() { return static_cast<long long>(std::time(nullptr)); }

Broker::Broker(const std::string &user, const std::string &password) : dir_("car-broker"), folder_(dir_.path())
{
    const std::string script = std::string(CAR_SOURCE_DIR) + "/scripts/broker";
    // The broker goes when this test process goes, even if it dies before the destructor.
    std::string out = run_capture("CAR_BROKER_WATCH_PID=" + std::to_string(getpid()) + " " + shell_quote(script) +
                                  " " + shell_quote(folder_) + " " + shell_quote(user) + " " + shell_quote(password));
    port_ = std::stoi(out);
    pid_ = read_pid(folder_ + "/mosquitto.pid");
}

Broker::~Broker()
{
    if (process_alive(pid_)) {
        kill(pid_, SIGKILL);
    }
}

bool Broker::running() const { return process_alive(pid_); }

void Broker::stop()
{
    if (process_alive(pid_)) {
        kill(pid_, SIGTERM);
        if (!wait_until([this] { return !process_alive(pid_); }, k_broker_wait)) {
            kill(pid_, SIGKILL);
            wait_until([this] { return !process_alive(pid_); }, k_broker_wait);
        }
    }
    wait_until([this] { return !port_answers(port_); }, k_broker_wait);
}

void Broker::restart()
{
    stop();
    // Watched like the first start: the broker ends with this test process.
    const std::string command =
        "bin=$(command -v mosquitto || echo /usr/sbin/mosquitto); \"$bin\" -c " +
        shell_quote(folder_ + "/mosquitto.conf") + " >>" + shell_quote(folder_ + "/mosquitto.log") +
        " 2>&1 & pid=$!; ( while kill -0 " + std::to_string(getpid()) +
        " 2>/dev/null && kill -0 $pid 2>/dev/null; do sleep 1; done; kill $pid 2>/dev/null )"
        " </dev/null >/dev/null 2>&1 & echo $pid";
    pid_ = static_cast<pid_t>(std::stol(run_capture(command)));
    if (!wait_until([this] { return port_answers(port_); }, k_broker_wait)) {
        throw std::runtime_error("broker did not come back on port " + std::to_string(port_));
    }
}

MqttClient::MqttClient(int port, const std::string &user, const std::string &password)
{
    library_once();
    // A named client, so that the broker's log tells the controller's session
    // (an id the broker assigns, "auto-...") from the test's own clients.
    static std::atomic<int> s_clients{0};
    const std::string id = "test-" + std::to_string(getpid()) + "-" + std::to_string(++s_clients);
    client_ = mosquitto_new(id.c_str(), true, this);
    if (client_ == nullptr) {
        throw std::runtime_error("mosquitto_new failed");
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_subscribe_callback_set(client_, on_subscribe);
    mosquitto_publish_callback_set(client_, on_publish);
    mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
    if (mosquitto_connect(client_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(client_);
        throw std::runtime_error("test client cannot connect");
    }
    wait_for([this] { return connect_rc_ == 0; }, "connect");
}

MqttClient::~MqttClient()
{
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
}

void MqttClient::on_connect(struct mosquitto *, void *self, int rc)
{
    auto *me = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> hold(me->mutex_);
    me->connect_rc_ = rc;
    me->changed_.notify_all();
}

void MqttClient::on_message(struct mosquitto *, void *self, const struct mosquitto_message *msg)
{
    auto *me = static_cast<MqttClient *>(self);
    Message m;
    m.topic = msg->topic;
    m.payload.assign(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    m.retain = msg->retain;
    std::lock_guard<std::mutex> hold(me->mutex_);
    me->received_.push_back(std::move(m));
    me->changed_.notify_all();
}

void MqttClient::on_subscribe(struct mosquitto *, void *self, int mid, int, const int *)
{
    auto *me = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> hold(me->mutex_);
    me->acked_.push_back(mid);
    me->changed_.notify_all();
}

void MqttClient::on_publish(struct mosquitto *, void *self, int mid)
{
    auto *me = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> hold(me->mutex_);
    me->acked_.push_back(mid);
    me->changed_.notify_all();
}

void MqttClient::wait_for(const std::function<bool()> &done, const char *what)
{
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, k_client_wait, done)) {
        throw std::runtime_error(std::string("test client: no ") + what);
    }
}

void MqttClient::subscribe(const std::string &topic)
{
    int mid = 0;
    // Retain as published: without it the broker clears the flag of every message
    // it forwards live, and a check that the controller publishes unretained could
    // never fail.
    if (mosquitto_subscribe_v5(client_, &mid, topic.c_str(), 0, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr) !=
        MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("subscribe failed: " + topic);
    }
    wait_for([this, mid] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); }, "suback");
}

void MqttClient::publish(const std::string &topic, const std::string &payload, bool retain)
{
    int mid = 0;
    if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          retain) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("publish failed: " + topic);
    }
    wait_for([this, mid] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); }, "puback");
}

std::string drive_message(int mode, int val, bool with_token)
{
    std::string token;
    if (with_token) {
        token = R"("token":"app-token","token_time":")" + std::to_string(unix_now() + 3600) + "\",";
    }
    return R"({"head":{"message_type":3},"body":{)" + token + R"("pwm_ctrl":{"type":1,"mode":)" +
           std::to_string(mode) + R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

void MqttClient::publish_unacked(const std::string &topic, const std::string &payload)
{
    if (mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                          false) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("publish failed: " + topic);
    }
}

std::optional<Message> MqttClient::wait_message(const std::string &topic, std::chrono::milliseconds timeout,
                                                const std::function<bool(const Message &)> &match)
{
    std::unique_lock<std::mutex> hold(mutex_);
    std::optional<Message> found;
    auto take = [&] {
        for (auto it = received_.begin(); it != received_.end(); ++it) {
            if (it->topic == topic && (!match || match(*it))) {
                found = *it;
                received_.erase(it);
                return true;
            }
        }
        return false;
    };
    changed_.wait_for(hold, timeout, take);
    return found;
}

std::vector<Message> MqttClient::messages() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return {received_.begin(), received_.end()};
}

void MqttClient::clear()
{
    std::lock_guard<std::mutex> hold(mutex_);
    received_.clear();
}

}  // namespace testsupport
