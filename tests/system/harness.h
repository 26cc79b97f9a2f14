// Whole-process test harness: runs build/car-master in a scratch CAR_ROOT with
// recording stand-ins for every system tool in front of PATH, a trace file and a
// sensor file, and stops it (and everything it started) when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {
class MqttClient;
}

namespace harness {

using namespace std::chrono_literals;

// The tools the controller runs; each gets the recording stand-in.
extern const std::vector<std::string> k_fake_tools;

struct Options {
    // First line of Deviceld.txt; empty leaves the file absent.
    std::string device_id = "LC0101A0000001";
    std::string version = "v1.0.0\n";  // version.conf; empty leaves it absent
    // Extra environment for the controller (e.g. CAR_MQTT_PORT); applied last.
    std::map<std::string, std::string> env;
    // Its command-line arguments (it takes none but --help and --version).
    std::vector<std::string> args;

    // Points the controller at a broker on this machine.
    void use_broker(int port)
    {
        env["CAR_MQTT_HOST"] = "127.0.0.1";
        env["CAR_MQTT_PORT"] = std::to_string(port);
    }
};

class Vehicle {
public:
    explicit Vehicle(Options options = {});
    ~Vehicle();
    Vehicle(const Vehicle &) = delete;
    Vehicle &operator=(const Vehicle &) = delete;

    // Starts the controller; the child dies with the test process.
    void start();
    // Runs another program of the build (car-neutral) to its end on this vehicle's
    // root, board trace and settings, plus extra_env; its exit status.
    int run_beside(const std::string &program, const std::map<std::string, std::string> &extra_env = {});
    // The same with arguments, its standard output and error kept; one still
    // running at the deadline is killed, with everything it started.
    struct Finished {
        int status;  // as wait_exit gives it; -1 when it was still running at the deadline
        std::string out;
        std::string err;
    };
    Finished run_beside(const std::string &program, const std::vector<std::string> &args,
                        std::chrono::milliseconds timeout,
                        const std::map<std::string, std::string> &extra_env = {});
    // What a reboot does to the controller: it and everything it started are
    // killed, then it starts again on the same CAR_ROOT (files, fake answers and
    // call records kept; standard output and error start afresh).
    void restart();
    bool running();
    void signal(int sig);
    // Exit status (0..255), 128 + n for signal n, or -1 if still running at the deadline.
    int wait_exit(std::chrono::milliseconds timeout);

    // Waits until a line containing `text` shows in the log / trace; returns that line or "".
    std::string wait_log(const std::string &text, std::chrono::milliseconds timeout);
    std::string wait_trace(const std::string &text, std::chrono::milliseconds timeout);
    std::string wait_stdout(const std::string &text, std::chrono::milliseconds timeout);
    std::string wait_line_in_stderr(const std::string &text, std::chrono::milliseconds timeout);

    std::vector<std::string> log_lines() const;
    std::vector<std::string> trace_lines() const;
    // Each call of a stand-in: its arguments.
    std::vector<std::vector<std::string>> fake_calls(const std::string &tool) const;
    // How a stand-in answers from now on.
    void set_fake_reply(const std::string &tool, const std::string &stdout_text, int status = 0);

    void write_sensors(const std::string &json);
    // A file below CAR_ROOT, e.g. "/home/orangepi/car/master/Deviceld.txt".
    void write_file(const std::string &absolute_path, const std::string &content);
    std::string read_file(const std::string &absolute_path) const;

    const std::string &root() const { return root_; }
    std::string home() const { return root_ + "/home/orangepi/car/master"; }
    std::string log_path() const { return home() + "/log/log.log"; }
    std::string trace_path() const { return root_ + "/sim/trace.log"; }
    std::string sensors_path() const { return root_ + "/sim/sensors.json"; }
    std::string fake_dir() const { return root_ + "/fakes"; }
    std::string stdout_path() const { return root_ + "/stdout.txt"; }
    std::string stderr_path() const { return root_ + "/stderr.txt"; }
    pid_t pid() const { return pid_; }

private:
    // The controller's environment: the test's own without CAR_*, then the
    // vehicle's settings, the options' and extra.
    std::vector<std::string> environment(const std::map<std::string, std::string> &extra = {}) const;
    std::string wait_line(const std::string &path, const std::string &text, std::chrono::milliseconds timeout);
    void stop();

    Options options_;
    testsupport::TempDir scratch_;
    std::string root_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Sends the envelope of an unknown type (probe_type) on the topic until the
// controller logs it: from then on the topic is subscribed and single messages
// arrive. False when that has not happened within the timeout (a start-up's
// 10 s hold and the connection included by default).
bool wait_subscribed(Vehicle &v, testsupport::MqttClient &app, const std::string &topic, int probe_type,
                     std::chrono::milliseconds timeout = 40s);

// A loopback TCP port that nothing listens on (just freed by the kernel).
int unused_port();
std::vector<std::string> read_lines(const std::string &path);
// The text between the time stamp and the line end of a trace line: "pwmWrite 21 75".
std::string trace_call(const std::string &line);
// How many of the lines contain the text.
std::size_t count_containing(const std::vector<std::string> &lines, const std::string &text);
// The time of day of a log record in milliseconds since midnight; -1 when the
// line does not start with a record's date and time.
long long log_stamp_ms(const std::string &line);

// A "Name:  value kB" line of a file in /proc/PID/ ("status", "smaps_rollup"):
// the value in KiB, or -1 when the process or the line is not there.
long proc_kib(pid_t pid, const std::string &file, const std::string &name);

// The last call of the trace lines that begins with prefix ("pwmWrite 21 "), or "".
std::string last_call(const std::vector<std::string> &trace_lines, const std::string &prefix);

}  // namespace harness
