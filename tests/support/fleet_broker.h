// The fleet's broker as shipped (deploy/broker/): a real mosquitto started from
// that very configuration and ACL, with free loopback ports, this test's folder
// and a test CA's certificates put in place of the deployed ones.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

struct FleetBrokerOptions {
    // The certificate the TLS listener presents; plain: no TLS on that port at
    // all (a broker someone forgot to configure).
    enum class Cert { good, expired, wrong_host, plain };
    Cert cert = Cert::good;
    // Every client must also show a certificate signed by the test CA.
    bool require_client_cert = false;
    // user, password: the password file holds these accounts only.
    std::vector<std::pair<std::string, std::string>> accounts;
    // Lines appended to the shipped ACL (e.g. an app account's grants).
    std::string acl_extra;
};

class FleetBroker {
public:
    explicit FleetBroker(FleetBrokerOptions options = {});
    ~FleetBroker();
    FleetBroker(const FleetBroker &) = delete;
    FleetBroker &operator=(const FleetBroker &) = delete;

    int tls_port() const { return tls_port_; }
    int plain_port() const { return plain_port_; }
    const std::string &folder() const { return folder_; }
    // A file made by tests/support/make-test-pki, e.g. pki_file("ca.pem").
    std::string pki_file(const std::string &name) const { return folder_ + "/pki/" + name; }
    // What the broker has logged so far (connections, refusals, subscriptions).
    std::string log() const;

    bool running() const;
    // The broker reads its password and ACL files again (SIGHUP), as after
    // `systemctl reload mosquitto`.
    void reload();
    // Ends the broker and waits until both ports are closed.
    void stop();
    // Starts it again on the same ports, with new options; waits until both answer.
    void restart(FleetBrokerOptions options);
    void restart() { restart(options_); }

private:
    void write_files() const;
    void start();

    TempDir dir_;
    std::string folder_;
    FleetBrokerOptions options_;
    int tls_port_ = 0;
    int plain_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testsupport
