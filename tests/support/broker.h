// A real mosquitto broker for one test, on a free loopback port with a password
// file (anonymous clients refused), and a small MQTT client for the test's side
// of the conversation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace testsupport {

// Runs scripts/broker in a fresh temporary folder; the broker is killed when the
// object goes away.
class Broker {
public:
    explicit Broker(const std::string &user = "admin", const std::string &password = "qorvu");
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    int port() const { return port_; }
    const std::string &folder() const { return folder_; }
    bool running() const;
    // Ends the broker and waits until it is gone and the port is closed.
    void stop();
    // Starts it again on the same port with the same configuration; waits until
    // the port answers.
    void restart();

private:
    TempDir dir_;
    std::string folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
};

// How a test client reaches its broker: MQTT 5 on 127.0.0.1, TLS when ca_file is
// set (the broker's certificate checked against it, and its host name), with a
// client certificate when cert_file and key_file are set.
struct ClientOptions {
    int port = 0;
    std::string user = "admin";  // empty: no user name at all (anonymous)
    std::string password = "qorvu";
    std::string client_id;  // empty: a name of the test's own
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};

// A client of the test, with its own network thread. Each call waits for the
// broker's acknowledgement where there is one; failures throw.
class MqttClient {
public:
    MqttClient(int port, const std::string &user = "admin", const std::string &password = "qorvu");
    explicit MqttClient(const ClientOptions &options);
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Messages arrive with the retain flag they were published with.
    void subscribe(const std::string &topic);
    // QoS 1 so that the broker has the message when the call returns.
    void publish(const std::string &topic, const std::string &payload, bool retain = false);
    // QoS 0, as the app sends drive commands: queued for the network thread and
    // not waited for, so that a test can send thousands a second.
    void publish_unacked(const std::string &topic, const std::string &payload);
    // What the broker answered: the granted QoS of a subscription (0..2) or its
    // MQTT 5 refusal (0x80 and above, e.g. 0x87 not authorised); the reason code
    // of a QoS 1 publish's acknowledgement (0 accepted, 0x87 refused).
    int subscribe_reason(const std::string &topic);
    int publish_reason(const std::string &topic, const std::string &payload, bool retain = false);

    // The first message received on the topic that satisfies the predicate (any
    // message when it is empty), taken out of the queue; nullopt at the deadline.
    std::optional<Message> wait_message(const std::string &topic, std::chrono::milliseconds timeout,
                                        const std::function<bool(const Message &)> &match = {});
    // Everything received and not yet taken, oldest first.
    std::vector<Message> messages() const;
    void clear();

private:
    static void on_message(struct mosquitto *, void *self, const struct mosquitto_message *msg);
    static void on_connect(struct mosquitto *, void *self, int rc);
    static void on_disconnect(struct mosquitto *, void *self, int rc);
    static void on_subscribe(struct mosquitto *, void *self, int mid, int count, const int *granted);
    static void on_publish(struct mosquitto *, void *self, int mid, int reason, const struct mqtt5__property *);
    void wait_for(const std::function<bool()> &done, const char *what);
    int wait_ack(int mid, const char *what);

    struct mosquitto *client_ = nullptr;
    // The library's loop runs on this thread of the client's own, always joined:
    // a thread of mosquitto_loop_start that ends by itself (a refused login, a
    // disconnect) marks itself unthreaded, and mosquitto_loop_stop and
    // mosquitto_destroy then never join it.
    std::thread loop_;
    void stop_loop();
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Message> received_;
    int connect_rc_ = -1;
    std::map<int, int> acked_;  // message id -> reason code
};

// Unix time in seconds, for token expiry times.
long long unix_now();

// A drive command (message type 3) as the app sends it, with a token valid for
// an hour unless with_token is false.
std::string drive_message(int mode, int val, bool with_token = true);

}  // namespace testsupport
