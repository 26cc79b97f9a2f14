/*
 * Starts, stops and restarts a mosquitto broker for tests, and wraps libmosquitto's asynchronous
 * client in calls that block until the broker has answered. The library's network thread runs the
 * callbacks, which store connect results, acknowledgements by message id and received messages
 * under one mutex and then signal a condition variable. The test's thread sends a request and
 * sleeps on that variable until its answer is there or the time is up. Failures to send or to get
 * an answer surface as exceptions, while the calls ending in _reason hand the broker's code back
 * to the test.
 */
#include "support/broker.h"

#include "support/local_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

// A file that cannot be opened leaves the result at -1.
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
    // The script's output must begin with the port: stoi skips leading white space, stops at the
    // first non-digit, so "18830\n" gives 18830, and throws if there is no number.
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
    end_process(pid_);
    // The port has to fall silent before restart() goes on, or its check for an answer could be
    // met by the old process.
    wait_until([this] { return !port_answers(port_); }, k_broker_wait);
}

void Broker::restart()
{
    // The new process reads the same configuration from the folder and is expected on the same
    // port, so clients can reconnect with the settings they have. pid_ is replaced, which lets
    // stop() and the destructor act on the new process.
    stop();
    // Watched like the first start: the broker ends with this test process.
    pid_ = start_watched("\"$(command -v mosquitto || echo /usr/sbin/mosquitto)\" -c " +
                             shell_quote(folder_ + "/mosquitto.conf"),
                         folder_ + "/mosquitto.log");
    if (!wait_until([this] { return port_answers(port_); }, k_broker_wait)) {
        throw std::runtime_error("broker did not come back on port " + std::to_string(port_));
    }
}

MqttClient::MqttClient(int port, const std::string &user, const std::string &password)
    : MqttClient(ClientOptions{port, user, password, "", "", "", ""})
{
}

MqttClient::MqttClient(const ClientOptions &options)
{
    library_once();
    // A named client, so that the broker's log tells the controller's session
    // from the test's own clients.
    static std::atomic<int> s_clients{0};
    // The process id keeps names apart between test processes, the counter within one: the third
    // unnamed client of process 4711 is "test-4711-3". Names must differ because a broker drops an
    // existing session when another client connects under its name.
    const std::string id = options.client_id.empty()
                               ? "test-" + std::to_string(getpid()) + "-" + std::to_string(++s_clients)
                               : options.client_id;
    // The last argument comes back as the self pointer of every callback, so the object must stay
    // at its address while the client lives.
    client_ = mosquitto_new(id.c_str(), true, this);
    if (client_ == nullptr) {
        throw std::runtime_error("mosquitto_new failed");
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Callbacks are set before the network loop starts, so the answer to the connect cannot arrive
    // unnoticed.
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_disconnect_callback_set(client_, on_disconnect);
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_subscribe_callback_set(client_, on_subscribe);
    mosquitto_publish_v5_callback_set(client_, on_publish);
    if (!options.user.empty()) {
        mosquitto_username_pw_set(client_, options.user.c_str(), options.password.c_str());
    }
    // TLS is used only when a CA file is named; empty certificate and key names are passed as
    // null, which means the client presents no certificate.
    if (!options.ca_file.empty() &&
        mosquitto_tls_set(client_, options.ca_file.c_str(), nullptr,
                          options.cert_file.empty() ? nullptr : options.cert_file.c_str(),
                          options.key_file.empty() ? nullptr : options.key_file.c_str(), nullptr) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(client_);
        throw std::runtime_error("test client: TLS settings refused");
    }
    if (mosquitto_connect(client_, "127.0.0.1", options.port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
        // The destructor does not run for an object whose constructor throws, so each failing path
        // has to free the client itself.
        mosquitto_destroy(client_);
        throw std::runtime_error("test client cannot connect");
    }
    // -1 in connect_rc_ means no answer yet and 0 means accepted. A timeout is caught and turned
    // into -1 here, so that it takes the same clean-up path as a refusal.
    int refused = 0;
    try {
        wait_for([this] { return connect_rc_ != -1; }, "connect");
        std::lock_guard<std::mutex> hold(mutex_);
        refused = connect_rc_;
    } catch (...) {
        refused = -1;
    }
    if (refused != 0) {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
        throw std::runtime_error("test client: connection refused (" + std::to_string(refused) + ")");
    }
}

MqttClient::~MqttClient()
{
    // The order matters: the disconnect lets the network loop end, the unforced stop waits for its
    // thread, and only then is the client freed. After that no callback can reach the members
    // being destroyed.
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

// A connection that ends before the broker's answer (a failed TLS handshake, a
// broker that hangs up) counts as refused, so the constructor need not wait.
void MqttClient::on_disconnect(struct mosquitto *, void *self, int rc)
{
    auto *me = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> hold(me->mutex_);
    // Only a connection still waiting for its answer is marked; losing an established one leaves
    // the stored result alone. The offset keeps library errors apart from the broker's one-byte
    // codes: an rc of 7 is reported as 1007.
    if (me->connect_rc_ == -1 && rc != 0) {
        me->connect_rc_ = 1000 + rc;
        me->changed_.notify_all();
    }
}

namespace {

std::string hex_of(const std::string &bytes)
{
    static const char k_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps bytes above 0x7f from becoming negative indexes: 0xe7 gives 14 and
    // 7, hence "e7".
    for (const unsigned char c : bytes) {
        out += k_digits[c >> 4];
        out += k_digits[c & 0xf];
    }
    return out;
}

// With CAR_WIRE_RECORD naming a file, every message a test client receives is
// appended to it as one JSON line (topic and payload in hex), so that the whole
// suite's traffic can be checked against docs/asyncapi.yaml after it has run
// (tests/emulator/wire_record_check.py). One write per line on an O_APPEND
// file: the test processes running side by side never mix their lines.
void record_wire(const Message &m)
{
    // The variable is read once, at the first message; later changes to the environment have no
    // effect in this process.
    static const char *const path = std::getenv("CAR_WIRE_RECORD");
    if (path == nullptr || *path == '\0') {
        return;
    }
    const std::string line = "{\"topic\":\"" + hex_of(m.topic) + "\",\"retain\":" + (m.retain ? "true" : "false") +
                             ",\"payload\":\"" + hex_of(m.payload) + "\"}\n";
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

}  // namespace

void MqttClient::on_message(struct mosquitto *, void *self, const struct mosquitto_message *msg)
{
    auto *me = static_cast<MqttClient *>(self);
    Message m;
    m.topic = msg->topic;
    m.payload.assign(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    m.retain = msg->retain;
    // Recorded before the lock is taken, so file access does not hold up a waiting test, and a
    // message a test can see has already been through the recorder.
    record_wire(m);
    std::lock_guard<std::mutex> hold(me->mutex_);
    me->received_.push_back(std::move(m));
    me->changed_.notify_all();
}

void MqttClient::on_subscribe(struct mosquitto *, void *self, int mid, int count, const int *granted)
{
    auto *me = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> hold(me->mutex_);
    // A subscribe request here carries a single topic filter, so the first entry is its whole
    // answer.
    me->acked_[mid] = count > 0 ? granted[0] : -1;
    me->changed_.notify_all();
}

void MqttClient::on_publish(struct mosquitto *, void *self, int mid, int reason, const struct mqtt5__property *)
{
    auto *me = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> hold(me->mutex_);
    // Shares the map with subscription answers, which works because the library numbers both kinds
    // of request from one sequence per client.
    me->acked_[mid] = reason;
    me->changed_.notify_all();
}

// The condition is evaluated with mutex_ held, so it must not lock it again. It is also tested
// before the first sleep, so an answer that came early is not missed.
void MqttClient::wait_for(const std::function<bool()> &done, const char *what)
{
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, k_client_wait, done)) {
        throw std::runtime_error(std::string("test client: no ") + what);
    }
}

// The lock is released between the wait and the read, but callbacks only add or overwrite entries,
// so the answer is still there. It is erased because message ids are 16 bits wide and come round
// again; a leftover would answer a later request at once.
int MqttClient::wait_ack(int mid, const char *what)
{
    wait_for([this, mid] { return acked_.count(mid) != 0; }, what);
    std::lock_guard<std::mutex> hold(mutex_);
    const int reason = acked_[mid];
    acked_.erase(mid);
    return reason;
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
    // MQTT 5 codes from 0x80 up are refusals, lower ones are the granted QoS: 0x87 (not
    // authorised) throws, 0x00 passes.
    if (wait_ack(mid, "suback") >= 0x80) {
        throw std::runtime_error("subscription refused: " + topic);
    }
}

// Returns the code even when it is a refusal, for tests that expect one. On success it is the
// granted QoS, so it may be 1 and not 0.
int MqttClient::subscribe_reason(const std::string &topic)
{
    int mid = 0;
    if (mosquitto_subscribe_v5(client_, &mid, topic.c_str(), 1, 0, nullptr) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("subscribe failed: " + topic);
    }
    return wait_ack(mid, "suback");
}

// Sent with QoS 1 because only then does the broker return an acknowledgement with a reason code.
int MqttClient::publish_reason(const std::string &topic, const std::string &payload, bool retain)
{
    int mid = 0;
    if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          retain) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("publish failed: " + topic);
    }
    return wait_ack(mid, "puback");
}

void MqttClient::publish(const std::string &topic, const std::string &payload, bool retain)
{
    int mid = 0;
    if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          retain) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("publish failed: " + topic);
    }
    // Codes below 0x80 count as success, among them 0x10, with which a broker may say that nobody
    // subscribes to the topic.
    if (wait_ack(mid, "puback") >= 0x80) {
        throw std::runtime_error("publish refused: " + topic);
    }
}

// With mode 1, val 50 and no token the result is
// {"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":50},"pin_setctrl":{}}}.
std::string drive_message(int mode, int val, bool with_token)
{
    std::string token;
    if (with_token) {
        // The fragment brings its own trailing comma, so the body is valid JSON with or without
        // it.
        token = R"("token":"app-token","token_time":")" + std::to_string(unix_now() + 3600) + "\",";
    }
    return R"({"head":{"message_type":3},"body":{)" + token + R"("pwm_ctrl":{"type":1,"mode":)" +
           std::to_string(mode) + R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

void MqttClient::publish_unacked(const std::string &topic, const std::string &payload)
{
    // QoS 0 without a wait: success means only that the library took the message, not that the
    // broker accepted it.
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
    // Takes the oldest match out of the queue and leaves the others for later calls. Topics are
    // compared as plain text, so a wildcard matches nothing but itself. The caller's match runs
    // under mutex_ and must not call back into this client's locking methods.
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
    // The result is not needed, since found stays empty on a timeout. Messages already queued are
    // searched first, even with a timeout of zero.
    changed_.wait_for(hold, timeout, take);
    return found;
}

std::vector<Message> MqttClient::messages() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    // A copy in order of arrival; the queue keeps its messages, so wait_message() can still take
    // them.
    return {received_.begin(), received_.end()};
}

void MqttClient::clear()
{
    std::lock_guard<std::mutex> hold(mutex_);
    // Drops messages only; stored acknowledgements stay.
    received_.clear();
}

}  // namespace testsupport
