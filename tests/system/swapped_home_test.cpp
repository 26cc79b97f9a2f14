// The package gives "car" and "master" to the desktop account, so that account
// can move the home folder aside and put a link to a root-only folder in its
// place, before the controller starts or while it runs. The controller, root,
// must then neither create, write nor read anything in that folder: its log,
// its rotations, the logger's configuration, the Wi-Fi file, the id and its
// backups, the version file. It says so once and keeps running. A file or a
// FIFO put where the log folder belongs is replaced by the folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/scratch.h"
#include "system/harness.h"
#include "system/wifi_vehicle.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::Message;
using testsupport::MqttClient;

// Stands for orangepi, the desktop account: no account of this machine's own files.
constexpr uid_t k_desktop_uid = 65534;
constexpr const char *k_id = "LC0101A0000001";
constexpr const char *k_secret = "SECRETab12cd34ef56gh";
// An id of a known model: read, it would put the vehicle on the broker under it.
constexpr const char *k_secret_id = "SE0101SECRET01";
constexpr const char *k_told = "拒绝使用主目录: ";

void write_text(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// The package's ownership: the desktop account owns car/ and master/, and can
// reach them.
void give_home_to_desktop_account(const Vehicle &v)
{
    for (const std::string &folder : {v.root(), v.root() + "/home", v.root() + "/home/orangepi"}) {
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0) << folder;
    }
    for (const std::string &folder : {v.root() + "/home/orangepi/car", v.home()}) {
        ASSERT_EQ(chown(folder.c_str(), k_desktop_uid, k_desktop_uid), 0) << folder;
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0) << folder;
    }
}

// What the desktop account does, in a child process of its own uid:
// mv master master.real; ln -s <target> master (or the way back).
bool as_desktop_account(const std::string &home, const std::string &target, bool swap)
{
    const std::string real = home + ".real";
    const pid_t pid = fork();
    if (pid == 0) {
        // nothing but system calls in the child of a process with threads
        if (setgroups(0, nullptr) != 0 || setresgid(k_desktop_uid, k_desktop_uid, k_desktop_uid) != 0 ||
            setresuid(k_desktop_uid, k_desktop_uid, k_desktop_uid) != 0) {
            _exit(2);
        }
        const bool done = swap ? rename(home.c_str(), real.c_str()) == 0 && symlink(target.c_str(), home.c_str()) == 0
                               : unlink(home.c_str()) == 0 && rename(real.c_str(), home.c_str()) == 0;
        _exit(done ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A root-only folder with the files of a home and old logs, each holding the secret.
std::string root_only_folder(const Vehicle &v)
{
    const std::string folder = v.root() + "/root-only";
    fs::create_directories(folder + "/log");
    chmod(folder.c_str(), 0700);
    chmod((folder + "/log").c_str(), 0700);
    write_text(folder + "/Deviceld.txt", std::string(k_secret_id) + "\n", 0600);
    write_text(folder + "/version.conf", std::string(k_secret) + "\n", 0600);
    write_text(folder + "/log/log.log", std::string(k_secret) + " root's own\n", 0600);
    // over any budget: a logger pruning this folder would remove it
    write_text(folder + "/log/log.log.1", std::string(k_secret) + "\n" + std::string(2 << 20, 'r'), 0600);
    return folder;
}

// Every file below folder, by relative path, with its content.
std::map<std::string, std::string> snapshot(const std::string &folder)
{
    std::map<std::string, std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(e.path(), folder).string();
        files[name] = e.is_regular_file() ? testsupport::read_file(e.path().string()) : "(folder)";
    }
    return files;
}

std::string read_logs(const std::string &folder)
{
    std::string all;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder, ec)) {
        if (e.is_regular_file(ec)) {
            all += testsupport::read_file(e.path().string());
        }
    }
    return all;
}

void expect_nothing_of_it_out(const Vehicle &v, const std::vector<Message> &messages, const std::string &real_home)
{
    for (const Message &m : messages) {
        EXPECT_EQ(m.topic.find(k_secret_id), std::string::npos) << m.topic;
        EXPECT_EQ(m.payload.find(k_secret), std::string::npos) << m.topic << ": " << m.payload;
    }
    EXPECT_EQ(read_logs(real_home + "/log").find(k_secret), std::string::npos);
    EXPECT_EQ(testsupport::read_file(v.stdout_path()).find(k_secret), std::string::npos);
    EXPECT_EQ(testsupport::read_file(v.stderr_path()).find(k_secret), std::string::npos);
}

std::size_t told_count(const Vehicle &v)
{
    return harness::count_containing(testsupport::read_lines(v.stderr_path()), k_told);
}

// Swapped before the start: no log, no configuration, no id is taken from the
// folder behind the link; the vehicle waits for its id, the log on standard
// error, and comes up once the home is back.
TEST(SwappedHomeTest, BeforeTheStartNothingIsMadeOrReadBehindTheLink)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the controller runs as root; a root-only folder needs root";
    }
    Broker broker;
    Options options;
    options.device_id = k_id;
    options.use_broker(broker.port());
    options.env["CAR_LOG_MAX_MB"] = "1";
    Vehicle v(options);
    give_home_to_desktop_account(v);
    const std::string folder = root_only_folder(v);
    const auto before = snapshot(folder);
    MqttClient app(broker.port());
    app.subscribe("#");
    ASSERT_TRUE(as_desktop_account(v.home(), folder, true));

    v.start();
    EXPECT_NE(v.wait_line_in_stderr(k_told + v.home(), 30s), "") << "the swapped home is not told";
    std::this_thread::sleep_for(2s);  // the id is looked for again meanwhile
    ASSERT_TRUE(v.running());
    EXPECT_EQ(told_count(v), 1u);

    ASSERT_TRUE(as_desktop_account(v.home(), folder, false));
    ASSERT_TRUE(app.wait_message(std::string("dev2app/") + k_id, 60s)) << "no heartbeat once the home is back";
    EXPECT_EQ(snapshot(folder), before);
    expect_nothing_of_it_out(v, app.messages(), v.home());
}

// Swapped while the vehicle runs: the heartbeats, an id change, a Wi-Fi change
// and the log's records that follow go nowhere near the folder behind the link.
TEST(SwappedHomeTest, WhileRunningNoHeartbeatIdChangeWifiChangeOrLogRecordGoesThroughTheLink)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the controller runs as root; a root-only folder needs root";
    }
    using namespace wifisystem;
    WifiVehicle w(std::map<std::string, std::string>{{"CAR_LOG_MAX_MB", "1"}});
    w.networks({k_home, {"new", "60", "newpw", "yes"}, k_default});
    w.active("home");
    w.profile("home", "homepw");
    give_home_to_desktop_account(w.v);
    const std::string folder = root_only_folder(w.v);
    const auto before = snapshot(folder);
    const std::string real_home = w.v.home() + ".real";

    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    // a refused reboot: the session goes on, so each command below is handled
    // whatever the one before it did
    w.v.set_fake_reply("sudo", "", 1);
    ASSERT_TRUE(as_desktop_account(w.v.home(), folder, true));
    // each heartbeat reads the version file
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(w.app.wait_message("dev2app/" + wifisystem::k_id, 10s)) << "heartbeat " << i;
    }
    expect_nothing_of_it_out(w.v, w.app.messages(), real_home);
    w.send_change("new", "newpw");
    const auto deadline = std::chrono::steady_clock::now() + k_after_switch;
    while (w.connects().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(w.connects().empty()) << "the Wi-Fi change never joined the new network";
    // The id change, then a scan: once the scan is answered the change has been
    // handled. Sent again while the session comes back from the refused reboot.
    bool answered = false;
    for (int round = 0; round < 20 && !answered; ++round) {
        w.app.publish("app2dev/" + wifisystem::k_id,
                      R"({"head":{"message_type":2002},"body":{"id":"LC0101A0000002","date":"202612210800"}})");
        w.app.publish("app2dev/" + wifisystem::k_id, R"({"head":{"message_type":2003},"body":{}})");
        answered = w.app
                       .wait_message(wifisystem::k_id, 2s,
                                     [](const Message &m) { return wifisystem::message_type(m) == 3003; })
                       .has_value();
    }
    EXPECT_TRUE(answered) << "the id change and the scan after it were never handled";
    EXPECT_TRUE(w.v.running());

    EXPECT_EQ(snapshot(folder), before);
    EXPECT_EQ(told_count(w.v), 1u);
    expect_nothing_of_it_out(w.v, w.app.messages(), real_home);
    // the id stayed where it was, in the real home
    EXPECT_EQ(testsupport::read_file(real_home + "/Deviceld.txt"), std::string(wifisystem::k_id));
    as_desktop_account(w.v.home(), folder, false);
}

// A file or a FIFO where the log folder belongs: replaced by the folder, and the
// vehicle starts as ever (no end at the logger's set-up, no restart loop).
TEST(SwappedHomeTest, AFileOrAFifoNamedLogIsReplacedAndTheVehicleStarts)
{
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a file");
        Broker broker;
        Options options;
        options.device_id = k_id;
        options.use_broker(broker.port());
        Vehicle v(options);
        const std::string plant = v.home() + "/log";
        fs::remove_all(plant);
        if (fifo) {
            ASSERT_EQ(mkfifo(plant.c_str(), 0666), 0);
        } else {
            write_text(plant, "planted\n", 0666);
        }
        MqttClient app(broker.port());
        app.subscribe(std::string("dev2app/") + k_id);
        v.start();
        ASSERT_TRUE(app.wait_message(std::string("dev2app/") + k_id, 60s)) << "no heartbeat";
        ASSERT_TRUE(v.running());
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(plant)));
        EXPECT_NE(v.wait_log("日志初始化成功", 1s), "");
        EXPECT_EQ(harness::count_containing(testsupport::read_lines(v.stderr_path()),
                                            plant + " is not a folder: replaced by a folder"),
                  1u);
    }
}

}  // namespace
