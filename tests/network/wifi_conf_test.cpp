// The saved-network file: created and written owner-only, written whole through a
// rename, the saved password looked up in NetworkManager's profiles, read back,
// compared with the active network and deleted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "network/wifi_conf.h"
#include "network/wifi_fakes.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LogSession;
using testsupport::ScratchRoot;
using wifitest::WifiFakes;
using wifitest::WifiState;

// Absolute paths as the program knows them; the tests place them below the scratch root, as
// conf_path does.
const std::string k_conf = "/home/orangepi/car/master/device_wifi.conf";
const std::string k_profiles = "/etc/NetworkManager/system-connections/";

class WifiConfTest : public ::testing::Test {
protected:
    ScratchRoot root;
    LogSession log{root};
    WifiFakes fakes;
    WifiState state;

    std::string conf_path() const { return root.path() + k_conf; }
    // The mask drops the file type and keeps the permission and special bits. A missing file gives
    // 0, which also fails a comparison with 0600.
    unsigned conf_mode() const
    {
        struct stat st {};
        return stat(conf_path().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Names in the home folder other than the log's and the logger's own.
    std::vector<std::string> home_entries() const
    {
        // Folder order is unspecified, so a list with more than one name would need sorting before
        // it is compared.
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(root.home())) {
            const std::string name = entry.path().filename();
            if (name != "log" && name != "zlog.conf") {
                names.push_back(name);
            }
        }
        return names;
    }
};

TEST_F(WifiConfTest, CreateMakesAnEmptyOwnerOnlyFileAndKeepsAnExistingOne)
{
    // The mode is checked as well as the result because the file will hold a password, so group
    // and others must get no access even while it is empty.
    EXPECT_EQ(check_or_create_wifi_conf(), 0);
    EXPECT_EQ(conf_mode(), 0600u);
    EXPECT_EQ(root.read(k_conf), "");

    // Content written before the second call must survive it, so creating may not truncate a file
    // that is already there.
    root.write(k_conf, "SSID=home\nPASSWORD=pw\n");
    EXPECT_EQ(check_or_create_wifi_conf(), 0);
    EXPECT_EQ(root.read(k_conf), "SSID=home\nPASSWORD=pw\n");
}

TEST(WifiConfCreateTest, CreateFailureGoesToStandardError)
{
    // Built without the fixture, whose scratch root comes with a home folder; here the missing
    // folder makes the creation fail.
    ScratchRoot root(false);  // no home folder to create it in
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_or_create_wifi_conf(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create device_wifi.conf: No such file or directory\n");
}

TEST_F(WifiConfTest, WriteSavesTheActiveNetworkWithItsSavedPassword)
{
    fakes.active("home");
    fakes.profile("home", "s3cret-home");
    // A second profile shows that the password is chosen by the active SSID and not just taken
    // from whichever file is found.
    fakes.profile("office", "office-pw");
    root.write(k_conf, "stale and readable\n");
    // Starts from a file others can read: the new one must end up owner-only and not inherit this
    // mode.
    chmod(conf_path().c_str(), 0644);

    EXPECT_EQ(write_wifi_conf(), 0);
    EXPECT_EQ(root.read(k_conf), "SSID=home\nPASSWORD=s3cret-home\n");
    EXPECT_EQ(conf_mode(), 0600u);
    EXPECT_EQ(home_entries(), std::vector<std::string>{"device_wifi.conf"});  // no temporary left
    EXPECT_TRUE(log.contains("[DEBUG] 已写入到配置文件: " + conf_path()));
    // The path may be logged, the password may not.
    EXPECT_FALSE(log.contains("s3cret-home"));
}

TEST_F(WifiConfTest, WriteThatCannotReplaceTheFileFails)
{
    fakes.active("home");
    // A regular file cannot be renamed over a folder, so the final step fails even when the new
    // content could be written.
    fs::create_directories(conf_path());  // a folder in the file's place
    EXPECT_EQ(write_wifi_conf(), -1);
    EXPECT_TRUE(log.has("ERROR", "打开配置文件失败"));
    // The folder is the one entry left, so the temporary file is removed on the failure path too.
    EXPECT_EQ(home_entries(), std::vector<std::string>{"device_wifi.conf"});
}

struct PasswordCase {
    const char *ssid;
    const char *password;
};

// Shows how the lookup matches: the SSID is a pattern tried on the path and the line together, and
// the password is the field after the first '='. For office, the indented and commented lines are
// passed over and "psk=a=b=c" gives "a".
TEST_F(WifiConfTest, SavedPasswordIsTheFirstPskLineWhosePathAndLineMatchTheSsid)
{
    root.write(k_profiles + "office.nmconnection", "[wifi]\nssid=office\n  psk=indented\n#psk=comment\npsk=a=b=c\n");
    root.write(k_profiles + "nested/deep/cellar.nmconnection", "psk=down-here\n");
    root.write(k_profiles + "plain.nmconnection", "[wifi-security]\npsk=plain-pw\n");
    root.write(k_profiles + "long.nmconnection", "psk=" + std::string(200, 'x') + "\n");
    const PasswordCase cases[] = {
        {"office", "a"},          // between the first and the second '='
        {"off.ce", "a"},          // the SSID is a basic regular expression
        {"cellar", "down-here"},  // sub-folders are searched
        {"plain-pw", "plain-pw"}, // the line itself takes part in the match
        {"of\\{2\\}ice", "a"},    // basic syntax: \{ \} is the interval ...
        {"of+ice", ""},           // ... and + an ordinary character
        {"of[", ""},              // not a valid expression: matches nothing
        {"nowhere", ""},
        {"long", nullptr},        // checked below: cut to 127 bytes
    };
    for (const PasswordCase &c : cases) {
        SCOPED_TRACE(c.ssid);
        // Filled with junk so that the rows expecting an empty password prove the buffer is
        // cleared when nothing matches. Finding nothing still returns 0.
        char password[k_wifi_ssid_size] = "junk";
        ASSERT_EQ(find_saved_password(c.ssid, password, sizeof password), 0);
        if (c.password != nullptr) {
            EXPECT_STREQ(password, c.password);
        } else {
            // The 200-character password is cut to 127 bytes, which leaves room for the
            // terminator.
            EXPECT_EQ(std::string(password), std::string(127, 'x'));
        }
    }
    char any[k_wifi_ssid_size] = "";
    ASSERT_EQ(find_saved_password("", any, sizeof any), 0);  // matches every psk line
    // All four profiles match an empty SSID and the order they are visited in is not fixed, so the
    // test asks just for some password.
    EXPECT_NE(std::string(any), "");
}

TEST_F(WifiConfTest, SavedPasswordIsEmptyWithoutProfiles)
{
    char password[k_wifi_ssid_size] = "junk";
    EXPECT_EQ(find_saved_password("home", password, sizeof password), 0);
    EXPECT_STREQ(password, "");
}

TEST_F(WifiConfTest, ExtractTakesTheLastSsidAndPasswordLines)
{
    // The later lines win, and the empty last PASSWORD replaces "one" instead of being skipped.
    // The carriage return on the first line is there to show that both line endings are accepted.
    root.write(k_conf, "SSID=first\r\nPASSWORD=one\nnoise\nSSID=second\nPASSWORD=\n");
    EXPECT_EQ(extract_wifi_file(), 0);
    EXPECT_STREQ(wifi_Last_ssid, "second");
    EXPECT_STREQ(wifi_Last_password, "");
    EXPECT_TRUE(log.has("DEBUG", "SSID: second"));

    // The password comes first this time: the order of the two lines does not matter. The carriage
    // return must not become part of the password, and the 150-character SSID is cut to 127.
    root.write(k_conf, "PASSWORD=hidden-pw\r\nSSID=" + std::string(150, 's') + "\n");
    EXPECT_EQ(extract_wifi_file(), 0);
    EXPECT_EQ(std::string(wifi_Last_ssid), std::string(127, 's'));
    EXPECT_STREQ(wifi_Last_password, "hidden-pw");
    EXPECT_FALSE(log.contains("hidden-pw"));
}

TEST_F(WifiConfTest, ExtractWithoutFile)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(extract_wifi_file(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "无法打开配置文件: No such file or directory\n");
}

// A link in its place, to a root-only file, counts as no saved network.
TEST_F(WifiConfTest, ALinkInPlaceOfTheFileIsNotFollowed)
{
    root.write("/secret", "SSID=rootnet\nPASSWORD=SECRETab12cd34ef56gh\n");
    const std::string secret = root.path() + "/secret";
    ASSERT_EQ(symlink(secret.c_str(), conf_path().c_str()), 0);
    fakes.networks({{"home"}});
    fakes.active("home");
    testing::internal::CaptureStderr();
    EXPECT_EQ(extract_wifi_file(), -1);
    EXPECT_EQ(compare_ssid_with_file(), -1);
    // This is the system's text for ELOOP, the error open gives when told not to follow a link, so
    // both readers refuse the link itself and not the file behind it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "无法打开配置文件: Too many levels of symbolic links\n"
              "Failed to open device_wifi.conf: Too many levels of symbolic links\n");
    // These globals may still hold values from earlier tests, so the check is that the linked
    // file's content did not reach them, not that they are empty.
    EXPECT_STRNE(wifi_Last_ssid, "rootnet");
    EXPECT_STRNE(wifi_Last_password, "SECRETab12cd34ef56gh");
    EXPECT_FALSE(log.contains("rootnet"));
    EXPECT_TRUE(log.has("WARN", "拒绝打开文件: " + conf_path() + " (a symbolic link)"));
}

// The result is -1 when the file cannot be opened, 0 when the saved and active names are equal and
// 1 when they differ. Two empty names count as equal.
struct CompareCase {
    const char *name;
    const char *file;    // null: no file
    const char *active;  // "" : no active network
    int result;
};

TEST_F(WifiConfTest, CompareSavedSsidWithTheActiveNetwork)
{
    const CompareCase cases[] = {
        {"no file", nullptr, "home", -1},
        {"same network", "SSID=home\nPASSWORD=pw\n", "home", 0},
        {"other network", "PASSWORD=pw\nSSID=home\n", "cafe", 1},
        {"first SSID line counts", "SSID=cafe\nSSID=home\n", "home", 1},
        {"empty file, never connected", "", "", 0},
        {"empty file", "", "home", 1},
    };
    for (const CompareCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The current SSID is process-wide and would carry over from the previous row, which would
        // spoil the row that expects never to have been connected.
        current_ssid[0] = '\0';
        fs::remove(conf_path());
        if (c.file != nullptr) {
            root.write(k_conf, c.file);
        }
        fakes.networks({{"home"}, {"cafe"}});
        fakes.active(c.active);
        testing::internal::CaptureStderr();
        EXPECT_EQ(compare_ssid_with_file(), c.result);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.file ? "" : "Failed to open device_wifi.conf: No such file or directory\n");
    }
    // Checked after the loop because the rows share one log; each record has to come from at least
    // one of them.
    EXPECT_TRUE(log.has("DEBUG", "File SSID: home"));
    EXPECT_TRUE(log.has("DEBUG", "Current SSID: cafe"));
    EXPECT_TRUE(log.has("DEBUG", "wifi发生改变或其他问题"));
    EXPECT_TRUE(log.has("DEBUG", "wifi没有发生改变或其他问题"));
}

TEST_F(WifiConfTest, DeleteRemovesTheFileWhenThere)
{
    // With no file there, the call does nothing and must not claim a deletion in the log.
    delete_wifi_conf();
    EXPECT_FALSE(log.contains("Deleted"));
    root.write(k_conf, "SSID=home\n");
    delete_wifi_conf();
    EXPECT_FALSE(fs::exists(conf_path()));
    EXPECT_TRUE(log.contains("[DEBUG] Deleted: " + conf_path()));
}

}  // namespace
