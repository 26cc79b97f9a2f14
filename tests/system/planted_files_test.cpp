// The home folder belongs to the desktop account while the controller runs as
// root: what that account puts in the place of the version file, the id file,
// the log folder or the log itself must not lead the controller to a root-only
// file. Each case plants one thing, with a secret behind it, and runs the whole
// vehicle to its heartbeats: no byte of the secret reaches MQTT, the log,
// standard output or standard error, and nothing outside the home is changed
// or removed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/scratch.h"
#include "system/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Options;
using harness::Vehicle;
using testsupport::Broker;
using testsupport::Message;
using testsupport::MqttClient;

constexpr const char *k_id = "LC0101A0000001";
// Looks like an id, so that a read of it would get as far as the topics.
constexpr const char *k_secret = "SECRETab12cd34ef56gh";
constexpr auto k_first_heartbeat_wait = 60s;
constexpr uintmax_t k_one_mib = 1024 * 1024;

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Root's own files outside the home, as they were before the start.
struct outside_file {
    std::string path;
    std::string content;
};

struct planted_case {
    const char *name;
    // Puts the plant in place; returns the files outside the home that must stay as they are.
    std::function<std::vector<outside_file>(Vehicle &, const std::string &secret)> plant;
    // What the vehicle is reached on.
    const char *id;
    // The one line that tells of the plant: in the log, or else on standard error.
    const char *told;
    bool told_in_log;
};

// A root-only folder outside the home holding a root-only file with the secret.
std::string root_only_secret(const Vehicle &v)
{
    const std::string folder = v.root() + "/root-only";
    fs::create_directories(folder);
    chmod(folder.c_str(), 0700);
    const std::string secret = folder + "/secret.txt";
    write_text(secret, std::string(k_secret) + "\nsecond line\n");
    chmod(secret.c_str(), 0600);
    return secret;
}

void link_in_home(const Vehicle &v, const std::string &name, const std::string &target)
{
    const std::string at = v.home() + "/" + name;
    fs::remove_all(at);
    fs::create_symlink(target, at);
}

const planted_case k_cases[] = {
    {"VersionFileLinkedToARootOnlyFile",
     [](Vehicle &v, const std::string &secret) {
         link_in_home(v, "version.conf", secret);
         return std::vector<outside_file>{};
     },
     k_id, "拒绝打开文件: ", true},
    // With a backup the vehicle starts under the backup's id instead of waiting.
    {"IdFileLinkedToARootOnlyFile",
     [](Vehicle &v, const std::string &secret) {
         link_in_home(v, "Deviceld.txt", secret);
         v.write_file("/home/orangepi/car/master/deviceback/Deviceld.txt.202601011200", "LC0101A0000009");
         return std::vector<outside_file>{};
     },
     "LC0101A0000009", "拒绝打开文件: ", true},
    // The budget (1 MiB) would remove an old rotated file of 2 MiB in the folder it writes.
    {"LogFolderLinkedToARootOnlyFolder",
     [](Vehicle &v, const std::string &secret) {
         const std::string folder = secret.substr(0, secret.rfind('/'));
         const std::string rotated = folder + "/log.log.1";
         const std::string old = std::string(k_secret) + "\n" + std::string(2 * k_one_mib, 'r');
         write_text(rotated, old);
         chmod(rotated.c_str(), 0600);
         link_in_home(v, "log", folder);
         return std::vector<outside_file>{{rotated, old}};
     },
     k_id, "/log is a link: replaced by a folder", false},
};

void PrintTo(const planted_case &c, std::ostream *os) { *os << c.name; }

class PlantedFilesTest : public testing::TestWithParam<planted_case> {};

std::string read_all_logs(const Vehicle &v)
{
    std::string all;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(v.home() + "/log", ec)) {
        if (e.is_regular_file(ec)) {
            all += testsupport::read_file(e.path().string());
        }
    }
    return all;
}

// Runs the vehicle to its first heartbeats on both topics and checks that the
// secret went nowhere.
void expect_secret_kept(Vehicle &v, Broker &broker, const std::string &id, const std::string &secret,
                        const std::vector<outside_file> &outside)
{
    MqttClient app(broker.port());
    app.subscribe("dev2app/" + id);
    app.subscribe(id);
    v.start();
    ASSERT_TRUE(app.wait_message("dev2app/" + id, k_first_heartbeat_wait)) << "no heartbeat";
    ASSERT_TRUE(app.wait_message(id, 10s)) << "no heartbeat on the pure topic";
    ASSERT_TRUE(v.running());

    for (const Message &m : app.messages()) {
        EXPECT_EQ(m.payload.find(k_secret), std::string::npos) << m.topic << ": " << m.payload;
    }
    EXPECT_EQ(read_all_logs(v).find(k_secret), std::string::npos);
    EXPECT_EQ(testsupport::read_file(v.stdout_path()).find(k_secret), std::string::npos);
    EXPECT_EQ(testsupport::read_file(v.stderr_path()).find(k_secret), std::string::npos);

    // the root-only folder holds what it held, nothing more
    const std::string folder = secret.substr(0, secret.rfind('/'));
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::vector<std::string> expected = {"secret.txt"};
    for (const outside_file &f : outside) {
        expected.push_back(f.path.substr(f.path.rfind('/') + 1));
        EXPECT_EQ(testsupport::read_file(f.path), f.content) << f.path;
    }
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(testsupport::read_file(secret), std::string(k_secret) + "\nsecond line\n");
}

TEST_P(PlantedFilesTest, NoByteOfTheSecretLeavesAndNothingOutsideTheHomeChanges)
{
    const planted_case &c = GetParam();
    Broker broker;
    Options options;
    options.device_id = k_id;
    options.use_broker(broker.port());
    options.env["CAR_LOG_MAX_MB"] = "1";
    Vehicle v(options);
    const std::string secret = root_only_secret(v);
    const std::vector<outside_file> outside = c.plant(v, secret);
    expect_secret_kept(v, broker, c.id, secret, outside);
    // the plant is told once, by its path, however often the file is read
    const std::vector<std::string> lines =
        c.told_in_log ? v.log_lines() : testsupport::read_lines(v.stderr_path());
    EXPECT_EQ(harness::count_containing(lines, c.told), 1u) << c.told;
}

INSTANTIATE_TEST_SUITE_P(, PlantedFilesTest, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<planted_case> &info) { return info.param.name; });

// Another account's log.log, open to everyone: the records never go into it.
TEST(PlantedLogTest, AnotherAccountsLogFileIsReplacedNotAppendedTo)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a file of another account can only be made by root";
    }
    Broker broker;
    Options options;
    options.device_id = k_id;
    options.use_broker(broker.port());
    Vehicle v(options);
    const std::string secret = root_only_secret(v);
    fs::create_directories(v.home() + "/log");
    v.write_file("/home/orangepi/car/master/log/log.log", "planted\n");
    ASSERT_EQ(chmod(v.log_path().c_str(), 0666), 0);
    ASSERT_EQ(chown(v.log_path().c_str(), 65534, 65534), 0);
    // what the other account would read through the file it planted
    const int planted = open(v.log_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(planted, 0);

    expect_secret_kept(v, broker, k_id, secret, {});
    char buf[64] = {};
    const ssize_t n = pread(planted, buf, sizeof buf - 1, 0);
    close(planted);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "planted\n");
    struct stat st {};
    ASSERT_EQ(lstat(v.log_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(testsupport::read_file(v.log_path()).find("[INFO] 日志初始化成功"), std::string::npos);
}

}  // namespace
