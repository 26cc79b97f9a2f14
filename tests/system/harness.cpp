#include "system/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "build_emulator.h"
#include "support/broker.h"
#include "support/scratch.h"

extern char **environ;

namespace harness {

namespace fs = std::filesystem;

const std::vector<std::string> k_fake_tools = {"sudo", "nmcli", "ffplay", "pactl", "su",
                                               "chromium-browser", "xdotool", "ping", "iwgetid",
                                               "systemctl"};

namespace {

constexpr const char *k_emulator_argv[] = CAR_EMULATOR_ARGV;  // ends with nullptr

// Replaces the whole file and creates missing parent folders first, so callers may name a path
// whose folders do not exist yet.
void write_text(const std::string &path, const std::string &content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Empty fields are kept, so "a\t\tb" gives "a", "", "b" and a trailing tab gives a last empty
// field. An empty line gives no fields at all, not one empty field.
std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> fields;
    if (line.empty()) {
        return fields;
    }
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        // Without a further tab, tab is npos and the length becomes huge; substr cuts it at the
        // line end, which yields the last field.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) {
            break;
        }
        start = tab + 1;
    }
    return fields;
}

}  // namespace

std::vector<std::string> read_lines(const std::string &path)
{
    return testsupport::read_lines(path);
}

long proc_kib(pid_t pid, const std::string &file, const std::string &name)
{
    // The colon belongs to the key, so a name does not match a longer name that merely begins with
    // it.
    const std::string key = name + ":";
    for (const std::string &line : read_lines("/proc/" + std::to_string(pid) + "/" + file)) {
        if (line.rfind(key, 0) == 0) {
            // stol skips the blanks before the number and stops at the unit: from "   1234 kB" it
            // returns 1234.
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

// Cuts at the first space only, so the call keeps its own spaces: "17 pwmWrite 21 75" gives
// "pwmWrite 21 75". A line without a space gives an empty string.
std::string trace_call(const std::string &line)
{
    size_t space = line.find(' ');
    return space == std::string::npos ? std::string() : line.substr(space + 1);
}

// The prefix is compared as plain text from the start of the call. End it with a space to fix a
// pin number: "pwmWrite 2" would also match calls on pin 21.
std::string last_call(const std::vector<std::string> &trace_lines, const std::string &prefix)
{
    std::string last;
    for (const std::string &line : trace_lines) {
        std::string call = trace_call(line);
        if (call.rfind(prefix, 0) == 0) {
            last = std::move(call);
        }
    }
    return last;
}

int unused_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("no loopback port");
    }
    int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// root_ is initialised from scratch_, so scratch_ has to stay declared before it. The path helpers
// used in the body all build on root_.
Vehicle::Vehicle(Options options) : options_(std::move(options)), scratch_("car-system"), root_(scratch_.path())
{
    fs::create_directories(home());
    fs::create_directories(root_ + "/sim");
    fs::create_directories(fake_dir());
    fs::create_directories(root_ + "/fakebin");
    const std::string fake = std::string(CAR_SOURCE_DIR) + "/scripts/fakes/fake-tool";
    for (const std::string &tool : k_fake_tools) {
        // All tool names link to the same script, and environment() puts this folder in front of
        // PATH so that they are found before the real tools.
        fs::create_symlink(fake, root_ + "/fakebin/" + tool);
    }
    if (!options_.device_id.empty()) {
        write_file("/home/orangepi/car/master/Deviceld.txt", options_.device_id);
    }
    if (!options_.version.empty()) {
        write_file("/home/orangepi/car/master/version.conf", options_.version);
    }
    write_text(sensors_path(), "{}\n");
}

Vehicle::~Vehicle()
{
    // Stopping comes first, so the controller has ended before its standard error is read.
    stop();
    // A sanitizer build of the controller reports on its standard error; such a
    // report fails the test that ran it, whatever else the test saw.
    const std::string err = testsupport::read_file(stderr_path());
    for (const char *marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                               "runtime error:"}) {
        if (err.find(marker) != std::string::npos) {
            ADD_FAILURE() << "the controller reported: " << marker << "\n" << err;
            // One failure per vehicle is enough, because its message already holds the whole error
            // text.
            break;
        }
    }
    // This has to happen in the destructor body: scratch_ is destroyed only after the body has
    // finished.
    if (std::getenv("CAR_KEEP_TEST_ROOT")) {
        scratch_.keep();
    }
}

namespace {

// The entries as an exec list, ended by a null pointer (they must outlive it).
std::vector<char *> null_ended(std::vector<std::string> &entries)
{
    // The pointers lead into the strings' own buffers, so entries must not grow, shrink or change
    // while the list is in use.
    std::vector<char *> list;
    for (std::string &entry : entries) {
        list.push_back(entry.data());
    }
    list.push_back(nullptr);
    return list;
}

// A program of the build as an exec list: in a cross build it runs through the
// build's emulator.
std::vector<char *> emulated_command(const char *program)
{
    std::vector<char *> argv;
    // The emulator words come first and the program last; the list ends with a null pointer that
    // callers remove before they append arguments.
    for (const char *const *arg = k_emulator_argv; *arg; ++arg) {
        argv.push_back(const_cast<char *>(*arg));
    }
    argv.push_back(const_cast<char *>(program));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

// Later assignments win: inherited variables, then the vehicle's defaults, then the options, then
// extra. The map keeps one value per name, so an override replaces the earlier entry instead of
// standing beside it.
std::vector<std::string> Vehicle::environment(const std::map<std::string, std::string> &extra) const
{
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == std::string::npos || entry.rfind("CAR_", 0) == 0 || entry.rfind("NOTIFY_SOCKET=", 0) == 0 ||
            entry.rfind("WATCHDOG_", 0) == 0 || entry.rfind("JOURNAL_STREAM=", 0) == 0) {
            continue;  // the vehicle sees only the settings this test gives it, and no service manager
        }
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The right side is evaluated before the left side creates the entry, so count() still tells
    // whether PATH was inherited.
    env["PATH"] = root_ + "/fakebin:" + (env.count("PATH") ? env["PATH"] : "/usr/bin:/bin");
    // The executable asks for libwiringPi.so by name: the simulated board's comes first.
    env["LD_LIBRARY_PATH"] =
        std::string(CAR_SIM_BOARD_DIR) + (env.count("LD_LIBRARY_PATH") ? ":" + env["LD_LIBRARY_PATH"] : "");
    env["CAR_ROOT"] = root_;
    env["CAR_SIM_TRACE"] = trace_path();
    env["CAR_SIM_SENSORS"] = sensors_path();
    env["CAR_FAKE_LOG"] = fake_dir();
    env["CAR_FAKE_ROOT"] = root_;
    // Nothing answers on these unless the test says otherwise: no stray broker or
    // settings service of the machine is ever reached.
    env["CAR_MQTT_PORT"] = std::to_string(unused_port());
    env["CAR_SETTINGS_SERVER"] = "127.0.0.1:" + std::to_string(unused_port());
    env["CAR_INTERNET_CHECK_HOST"] = "127.0.0.1";
    // Runs after the defaults, which is how use_broker() replaces the unused MQTT port set above.
    for (const auto &[key, value] : options_.env) {
        env[key] = value;
    }
    for (const auto &[key, value] : extra) {
        env[key] = value;
    }
    std::vector<std::string> entries;
    for (const auto &[key, value] : env) {
        entries.push_back(key + "=" + value);
    }
    return entries;
}

// Output is passed on only after the program has ended or been killed at two minutes; in the
// latter case the status is -1.
int Vehicle::run_beside(const std::string &program, const std::map<std::string, std::string> &extra_env)
{
    const Finished done = run_beside(program, {}, std::chrono::minutes(2), extra_env);
    std::fputs(done.out.c_str(), stdout);
    std::fputs(done.err.c_str(), stderr);
    return done.status;
}

Vehicle::Finished Vehicle::run_beside(const std::string &program, const std::vector<std::string> &args,
                                      std::chrono::milliseconds timeout,
                                      const std::map<std::string, std::string> &extra_env)
{
    std::vector<std::string> entries = environment(extra_env);
    std::vector<char *> envp = null_ended(entries);
    // A copy, because execve takes pointers to non-const characters and args is const. Like
    // entries, it must live until the fork has been made.
    std::vector<std::string> words = args;
    std::vector<char *> argv = emulated_command(program.c_str());
    argv.pop_back();
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // Both files are truncated by each call, so a result holds the output of its own run only.
    const std::string out_path = root_ + "/beside-stdout.txt";
    const std::string err_path = root_ + "/beside-stderr.txt";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no death signal would come.
        // A changed parent id shows that case.
        if (getppid() != parent) {
            _exit(127);
        }
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails; the caller then sees exit status 127.
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first, and
    // kill(-pid) can reach it.
    setpgid(pid, pid);
    Finished done{-1, "", ""};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // The exit is checked before the deadline, so a program found finished on the last pass
        // still reports its real status.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // An exit code is passed through as it is; death by a signal becomes 128 plus its
            // number, so SIGKILL (9) gives 137.
            done.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            // Reaps the killed child; done.status keeps its initial -1, which marks the timeout.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    kill(-pid, SIGKILL);  // whatever it started
    done.out = testsupport::read_file(out_path);
    done.err = testsupport::read_file(err_path);
    return done;
}

// Returns right after the fork, without waiting for the controller to be ready; use the wait
// functions for that. No controller may be running yet, because pid_ is overwritten, which is why
// restart() calls stop() first.
void Vehicle::start()
{
    std::vector<std::string> entries = environment();
    std::vector<char *> envp = null_ended(entries);
    std::vector<char *> argv = emulated_command(CAR_MASTER_PATH);
    argv.pop_back();
    for (std::string &arg : options_.args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // The paths are built before the fork, so the child has no strings left to put together.
    const std::string out_path = stdout_path();
    const std::string err_path = stderr_path();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // kept across restarts, so a sanitizer report of an earlier run is still seen
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Relative paths used by the controller resolve inside the scratch root.
        if (chdir(root_.c_str()) != 0) {
            _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    pid_ = pid;
    // Clears the status of an earlier run, so that wait_exit() cannot return it for this one.
    status_ = -1;
}

void Vehicle::restart()
{
    stop();
    start();
}

// Also collects the exit: the call that finds the child ended stores its status and resets pid_,
// so signal() and stop() no longer act on a number the system may reuse.
bool Vehicle::running()
{
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }
    return true;
}

// Reaches the controller alone, not its group, unlike stop().
void Vehicle::signal(int sig)
{
    if (pid_ > 0) {
        kill(pid_, sig);
    }
}

// Relies on running() to fill status_. After stop() the result is -1 too, as stop() reaps the
// child without recording a status.
int Vehicle::wait_exit(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

void Vehicle::stop()
{
    if (pid_ > 0) {
        // the whole group: the controller and anything it started
        kill(-pid_, SIGKILL);
        int status = 0;
        // Blocks until the child is gone, so a following start() does not overlap with the old
        // controller.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

// Reads the file from its beginning on each pass and returns the first match, so a line written
// before the call counts as well. To wait for a repeated event, compare counts instead. The file
// is read at least once, even with a zero timeout.
std::string Vehicle::wait_line(const std::string &path, const std::string &text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const std::string &line : read_lines(path)) {
            if (line.find(text) != std::string::npos) {
                return line;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return "";
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::string Vehicle::wait_log(const std::string &text, std::chrono::milliseconds timeout)
{
    return wait_line(log_path(), text, timeout);
}

std::string Vehicle::wait_trace(const std::string &text, std::chrono::milliseconds timeout)
{
    return wait_line(trace_path(), text, timeout);
}

std::string Vehicle::wait_stdout(const std::string &text, std::chrono::milliseconds timeout)
{
    return wait_line(stdout_path(), text, timeout);
}

std::string Vehicle::wait_line_in_stderr(const std::string &text, std::chrono::milliseconds timeout)
{
    return wait_line(stderr_path(), text, timeout);
}

std::vector<std::string> Vehicle::log_lines() const { return read_lines(log_path()); }

std::vector<std::string> Vehicle::trace_lines() const { return read_lines(trace_path()); }

// Each line of the tool's log is one call with its arguments separated by tabs; an empty line is a
// call without arguments.
std::vector<std::vector<std::string>> Vehicle::fake_calls(const std::string &tool) const
{
    std::vector<std::vector<std::string>> calls;
    for (const std::string &line : read_lines(fake_dir() + "/" + tool + ".log")) {
        calls.push_back(split_tabs(line));
    }
    return calls;
}

// The reply consists of two files, text and exit status, which stay in place until the next call
// for the same tool replaces them.
void Vehicle::set_fake_reply(const std::string &tool, const std::string &stdout_text, int status)
{
    write_text(fake_dir() + "/" + tool + ".stdout", stdout_text);
    write_text(fake_dir() + "/" + tool + ".status", std::to_string(status));
}

void Vehicle::write_sensors(const std::string &json)
{
    // written aside and renamed, so the board never reads half a file
    write_text(sensors_path() + ".new", json);
    // The temporary file lies in the same folder, so the rename replaces the old one in a single
    // step.
    fs::rename(sensors_path() + ".new", sensors_path());
}

void Vehicle::write_file(const std::string &absolute_path, const std::string &content)
{
    // Plain joining of text, so the path has to begin with a slash. Joining with fs::path's slash
    // operator would drop root_ in front of an absolute path.
    write_text(root_ + absolute_path, content);
}

std::string Vehicle::read_file(const std::string &absolute_path) const
{
    return testsupport::read_file(root_ + absolute_path);
}

// Counts lines, not occurrences: a line holding the text twice adds one.
std::size_t count_containing(const std::vector<std::string> &lines, const std::string &text)
{
    std::size_t n = 0;
    for (const std::string &line : lines) {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

long long log_stamp_ms(const std::string &line)
{
    int h = 0, m = 0, sec = 0, ms = 0;
    // The date fields are matched but neither stored nor counted, hence 4 and not 7 for a full
    // match.
    if (std::sscanf(line.c_str(), "%*d-%*d-%*d %d:%d:%d.%d", &h, &m, &sec, &ms) != 4) {
        return -1;
    }
    // For example 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004. The value
    // starts again at 0 at midnight, so differences hold only within one day.
    return ((h * 60LL + m) * 60 + sec) * 1000 + ms;
}

// The log is searched from its start, so probe_type must be a number not logged before on this
// vehicle; an old record would end the wait at once. The match is by text, so 99 would also be
// found in a record of type 990.
bool wait_subscribed(Vehicle &v, testsupport::MqttClient &app, const std::string &topic, int probe_type,
                     std::chrono::milliseconds timeout)
{
    const std::string probe = R"({"head":{"message_type":)" + std::to_string(probe_type) + R"(},"body":{}})";
    const std::string seen = "message_type: " + std::to_string(probe_type);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Published anew on each pass, because a message sent before the controller has subscribed
        // may never reach it. The 500 ms wait spaces the attempts and can carry the last one past
        // the deadline.
        app.publish(topic, probe);
        if (!v.wait_log(seen, 500ms).empty()) {
            return true;
        }
    }
    return false;
}

}  // namespace harness
