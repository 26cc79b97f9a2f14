/*
 * Turns the shipped broker configuration into one that runs in a temporary folder, and manages the
 * mosquitto process using it. The constructor makes the certificates once, then picks ports and
 * calls start(), which rewrites the configuration, ACL and password file from options_ before
 * launching. A restart takes the same path with new options but keeps the folder, ports and
 * certificates. Failures surface as exceptions; a failed start carries the broker's log in its
 * message.
 */
#include "support/fleet_broker.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/local_process.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

constexpr auto k_broker_wait = 10s;
constexpr const char *k_deployed_folder = "/etc/mosquitto/car-master/";

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void spill(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Flushing here brings a write error out while it can still be thrown; the stream's destructor
    // would swallow it.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool starts_with(const std::string &line, const std::string &prefix) { return line.rfind(prefix, 0) == 0; }

}  // namespace

// folder_ is read from dir_, so dir_ must stay declared before it in the class.
FleetBroker::FleetBroker(FleetBrokerOptions options)
    : dir_("car-fleet-broker"), folder_(dir_.path()), options_(std::move(options))
{
    run_capture(shell_quote(std::string(CAR_SOURCE_DIR) + "/tests/support/make-test-pki") + " " +
                shell_quote(folder_ + "/pki"));
    // The folder is the broker's working place: it may drop root for its own account.
    chmod(folder_.c_str(), 0755);
    // Nothing holds a port between free_port() and the broker's own bind, so another process may
    // take it, and both calls may even return the same number. Each round draws a new pair; a
    // failed start is rethrown from the fifth round (attempt 4) on.
    for (int attempt = 0;; ++attempt) {
        tls_port_ = free_port();
        plain_port_ = free_port();
        if (tls_port_ == plain_port_) {
            continue;
        }
        try {
            start();
            return;
        } catch (const std::exception &) {
            if (attempt >= 4) {
                throw;  // not a port taken in between: something else is wrong
            }
        }
    }
}

FleetBroker::~FleetBroker()
{
    end_process(pid_);
}

// The shipped drop-in, line by line, with the test's ports and files in place of
// the deployed ones, everything else exactly as shipped, included as on Debian
// by a main file like Debian's own (pid file, persistence, log, include_dir).
void FleetBroker::write_files() const
{
    using Cert = FleetBrokerOptions::Cert;
    const std::string shipped = std::string(CAR_SOURCE_DIR) + "/deploy/broker/";
    std::istringstream in(slurp(shipped + "mosquitto.conf"));
    std::ostringstream conf;
    bool in_tls_listener = false;
    for (std::string line; std::getline(in, line);) {
        if (starts_with(line, "listener ")) {
            in_tls_listener = line == "listener 8883";
            line = "listener " + std::to_string(in_tls_listener ? tls_port_ : plain_port_) + " 127.0.0.1";
        } else if (in_tls_listener && options_.cert == Cert::plain &&
                   (starts_with(line, "certfile ") || starts_with(line, "keyfile ") ||
                    starts_with(line, "cafile ") || starts_with(line, "tls_version ") ||
                    starts_with(line, "require_certificate "))) {
            // Dropping these lines leaves the listener without TLS. This branch must come before
            // the ones below, which would rewrite the lines and keep them.
            continue;
        } else if (starts_with(line, "require_certificate ")) {
            line = std::string("require_certificate ") + (options_.require_client_cert ? "true" : "false");
        } else if (starts_with(line, "certfile ") || starts_with(line, "keyfile ")) {
            const char *variant = options_.cert == Cert::expired      ? "broker-expired"
                                  : options_.cert == Cert::wrong_host ? "broker-wronghost"
                                                                      : "broker";
            // Certificate and key share a stem so that they match: for Cert::expired,
            // pki/broker-expired.pem and pki/broker-expired.key.
            const bool cert = starts_with(line, "certfile ");
            line = std::string(cert ? "certfile " : "keyfile ") + folder_ + "/pki/" + variant + (cert ? ".pem" : ".key");
        } else if (starts_with(line, "cafile ")) {
            line = "cafile " + folder_ + "/pki/ca.pem";
        }
        // Catches deployed paths that no branch above rewrote: /etc/mosquitto/car-master/acl
        // becomes acl in the test's folder. Only the first occurrence in a line is replaced.
        const auto deployed = line.find(k_deployed_folder);
        if (deployed != std::string::npos) {
            line.replace(deployed, std::string(k_deployed_folder).size(), folder_ + "/");
        }
        conf << line << "\n";
    }
    std::string me = run_capture("id -un");
    while (!me.empty() && (me.back() == '\n' || me.back() == ' ')) {
        me.pop_back();
    }
    // On a restart the folder already exists and mkdir fails harmlessly; if it could not be made
    // at all, the spill below throws.
    mkdir((folder_ + "/conf.d").c_str(), 0700);
    spill(folder_ + "/conf.d/car-master.conf", conf.str());
    // Debian's main file with the test's folder; its log unbuffered on standard
    // error, so that log() sees each line at once. Subscriptions logged too, so
    // a test can tell when a client listens; the broker keeps the test's own
    // account instead of dropping to "mosquitto".
    spill(folder_ + "/mosquitto.conf", "pid_file " + folder_ + "/mosquitto.pid\npersistence true\n"
                                       "persistence_location " + folder_ + "/\nlog_dest stderr\n"
                                       "log_type subscribe\nuser " + me +
                                       "\ninclude_dir " + folder_ + "/conf.d\n");

    spill(folder_ + "/acl", slurp(shipped + "acl") + "\n" + options_.acl_extra + "\n");
    // Emptied first, so accounts from earlier options vanish on a restart, and because
    // mosquitto_passwd without -c expects an existing file.
    spill(folder_ + "/passwd", "");
    chmod((folder_ + "/passwd").c_str(), 0600);
    for (const auto &[user, password] : options_.accounts) {
        run_capture("mosquitto_passwd -b " + shell_quote(folder_ + "/passwd") + " " + shell_quote(user) + " " +
                    shell_quote(password) + " 2>&1");
    }
}

void FleetBroker::start()
{
    write_files();
    pid_ = start_watched("\"$(command -v mosquitto || echo /usr/sbin/mosquitto)\" -c " +
                             shell_quote(folder_ + "/mosquitto.conf"),
                         folder_ + "/mosquitto.log");
    // A dead process ends the wait early. It is checked again afterwards because the ports may be
    // answered by some other program while this broker has exited.
    if (!wait_until([this] { return !process_alive(pid_) || (port_answers(tls_port_) && port_answers(plain_port_)); },
                    k_broker_wait) ||
        !process_alive(pid_)) {
        // Needed before the throw: when the constructor fails, the destructor does not run, and a
        // retry overwrites pid_.
        end_process(pid_);
        throw std::runtime_error("fleet broker did not start: " + log());
    }
}

std::string FleetBroker::log() const
{
    try {
        return slurp(folder_ + "/mosquitto.log");
    } catch (const std::exception &) {
        // An unreadable log gives an empty text, so start() can still throw its own message.
        return "";
    }
}

bool FleetBroker::running() const { return process_alive(pid_); }

// Only sends the signal: it rewrites no files and returns without waiting for the broker to read
// them again.
void FleetBroker::reload()
{
    if (kill(pid_, SIGHUP) != 0) {
        throw std::runtime_error("fleet broker is not running");
    }
}

void FleetBroker::stop()
{
    end_process(pid_);
    // The next start() binds the same ports and takes an answer on them as a sign of readiness, so
    // the old listeners should be gone first.
    wait_until([this] { return !port_answers(tls_port_) && !port_answers(plain_port_); }, k_broker_wait);
}

void FleetBroker::restart(FleetBrokerOptions options)
{
    stop();
    // Taken by value, so restart() can pass options_ itself: the move is from a copy.
    options_ = std::move(options);
    start();
}

}  // namespace testsupport
