#include <cjson/cJSON.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/delay.h"
#include "identity/device_fileopen.h"
#include "identity/device_id_change.h"
#include "identity/device_identity.h"
#include "support/scratch.h"
#include "support/temp_dir.h"
#include "support/thread_caps.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LogSession;
using testsupport::read_file;
using testsupport::ScratchRoot;

// Paths as the tested code builds them. On disk they lie below the scratch root: id_path() and
// backups() put its path in front, while root.read() and root.write() take them as they stand.
const std::string k_id_file = "/home/orangepi/car/master/Deviceld.txt";
const std::string k_backups = "/home/orangepi/car/master/deviceback";
// Fourteen characters, the greatest length device_id_valid() accepts.
const std::string k_old_id = "AB0101OLDIDXYZ";

// A recording `sudo` first on PATH: it appends its arguments to sudo.log and exits 0.
// Every test of this file runs with it, so no test can reach the real sudo.
class FakeSudo {
public:
    FakeSudo() : dir_("car-id-test", "/tmp")
    {
        const char *path = std::getenv("PATH");
        old_path_ = path ? path : "";
        // If the link cannot be made, PATH is left alone and ready_ stays false. SetUp() then
        // fails before the test body runs, so the real sudo is not reached by accident.
        if (symlink(CAR_SOURCE_DIR "/scripts/fakes/fake-tool", dir_.file("sudo").c_str()) != 0) {
            return;
        }
        // The folder goes in front, so "sudo" is found here first, and the rest of PATH stays so
        // that other commands are still found.
        setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
        setenv("CAR_FAKE_LOG", dir_.path().c_str(), 1);
        ready_ = access(dir_.file("sudo").c_str(), X_OK) == 0;
    }
    // Runs before the members are destroyed, so PATH stops naming the folder before dir_ goes.
    ~FakeSudo()
    {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("CAR_FAKE_LOG");
    }
    bool ready() const { return ready_; }
    // One line per run, the arguments separated by tabs; empty when it never ran.
    std::string calls() const { return read_file(dir_.file("sudo.log")); }

private:
    testsupport::TempDir dir_;
    std::string old_path_;
    bool ready_ = false;
};

// Any wait in these tests is a fault: the hook records it and puts an id file in
// place so that a wrongly waiting start-up still ends.
int s_unexpected_waits = 0;
// The hook receives nothing but a number of seconds, so the path it writes to and the count it
// keeps are globals. SetUp() sets both for each test.
std::string s_id_path_for_waits;
// Stands in for the sleep and returns at once, so a start-up that waits costs no real time. The id
// it writes is used nowhere else, which makes an id obtained by waiting easy to recognise.
void unexpected_wait(int)
{
    ++s_unexpected_waits;
    FILE *fp = std::fopen(s_id_path_for_waits.c_str(), "w");
    if (fp) {
        std::fputs("ZZ0101WAITEDXX", fp);
        std::fclose(fp);
    }
}

// fn on a thread of its own whose file-access overrides of a privileged user
// are cleared, so that file modes hold even for root. False when they could not be.
bool run_without_file_access_overrides(const std::function<void()> &fn)
{
    // Both have to go: CAP_DAC_OVERRIDE passes over read, write and search permissions, and
    // CAP_DAC_READ_SEARCH alone would still let a file of mode 0 be read.
    return testsupport::run_without_capabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}, fn);
}

using cjson_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// The pointer owns the parsed tree and frees it with cJSON_Delete. Text that is not JSON gives an
// empty pointer, so tests that depend on a body check for it.
cjson_ptr parse(const char *text) { return cjson_ptr(cJSON_Parse(text), &cJSON_Delete); }

// The framework builds a new fixture for each test, so each starts with its own scratch root, its
// own log and an empty list of sudo calls.
class IdChangeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, which matters here because
        // a body may ask for a reboot.
        ASSERT_TRUE(sudo.ready()) << "the recording sudo is not in place";
        ASSERT_EQ(log.init_result(), 0);
        s_unexpected_waits = 0;
        s_id_path_for_waits = id_path();
        g_sleep_s = unexpected_wait;
    }
    // The hook is global, so the real delay has to be put back for other tests in the same
    // program.
    void TearDown() override { g_sleep_s = delay_s; }

    std::string id_path() const { return root.path() + k_id_file; }
    std::string backups() const { return root.path() + k_backups; }
    // Also brings the backup folder into being, and replaces the content of a backup that already
    // has this name.
    void put_backup(const std::string &name, const std::string &content) const
    {
        root.write(k_backups + "/" + name, content);
    }
    // Nothing of an id change happened: the old id in place, no backup, no reboot.
    void expect_nothing_changed()
    {
        // Suits tests that have put no backup in place, since the backup folder itself must not
        // exist.
        EXPECT_EQ(root.read(k_id_file), k_old_id);
        EXPECT_FALSE(fs::exists(backups()));
        EXPECT_EQ(sudo.calls(), "");
    }

    FakeSudo sudo;
    ScratchRoot root;
    // Declared after root because it is built from it; members are made in order of declaration
    // and destroyed in reverse.
    LogSession log{root};
};

// ---- Message 2002 ----

TEST_F(IdChangeTest, ChangeMovesTheIdToADatedBackupWritesTheNewIdAndReboots)
{
    root.write(k_id_file, k_old_id);
    cjson_ptr body = parse(R"({"id":"AB0103NEWIDXYZ","date":"202612210800"})");
    ASSERT_EQ(device_mqttchange_name(body.get()), 0);

    // The backup's name is the id file's name, a dot and the date from the message unchanged.
    const std::string backup = backups() + "/Deviceld.txt.202612210800";
    EXPECT_EQ(read_file(backup), k_old_id);
    EXPECT_EQ(root.read(k_id_file), "AB0103NEWIDXYZ");  // no line end
    // Comparing the whole record shows that sudo ran exactly once and with this one argument.
    EXPECT_EQ(sudo.calls(), "reboot\n");

    EXPECT_TRUE(log.has("DEBUG", "设备文件存在，准备备份"));
    EXPECT_TRUE(log.has("DEBUG", "已创建目录: " + backups()));
    EXPECT_TRUE(log.has("DEBUG", "新文件名: Deviceld.txt.202612210800"));
    EXPECT_TRUE(log.has("DEBUG", "尝试移动文件: " + id_path() + " -> " + backup));
    EXPECT_TRUE(log.has("DEBUG", "文件已移动至 " + backup));
    EXPECT_TRUE(log.has("DEBUG", "成功写入设备ID到 " + id_path()));
    EXPECT_TRUE(log.has("DEBUG", "设备ID: AB0103NEWIDXYZ"));
    EXPECT_TRUE(log.has("DEBUG", "日期: 202612210800"));

    // the next start runs under the new id
    EXPECT_STREQ(device_inspect(), "AB0103NEWIDXYZ");
    // No wait means that the id file was found at the first attempt, so the id above was read from
    // it and not supplied by the hook.
    EXPECT_EQ(s_unexpected_waits, 0);
}

TEST_F(IdChangeTest, IdThatCannotFormTopicsIsRefusedAndNothingMoves)
{
    // "+", "#" and "/" have a meaning of their own in MQTT topics. The others are too long, empty,
    // or hold a character other than letters, digits, "-" and "_": a space, a quote, a semicolon,
    // a tab, a dot or a byte outside ASCII.
    const char *refused[] = {
        "AB0101+#CDEFGH", "AB0101/#/CDEFG", "AB0101#", "AB0101+", "AB0101/CDEFGH", "",
        "AB0101CDEFGHIJK",  // 15 characters
        "AB0101 CDEFGH", "AB0101\"CDEF", "AB0101;rm", "AB0101\xc3\xa9", "AB0101\tX", "AB0101.X",
    };
    root.write(k_id_file, k_old_id);
    for (const char *id : refused) {
        SCOPED_TRACE(id);
        EXPECT_EQ(device_changename_back("202612210800", id), -1);
        expect_nothing_changed();
    }
    EXPECT_TRUE(log.has("WARN", "新设备ID无效，已拒绝: AB0101+#CDEFGH"));
    // The id is checked before the id file is looked at: not even the first message of the backup
    // step appears.
    EXPECT_FALSE(log.contains("设备文件存在"));
}

// A 30 KB id or date costs a line of the log, not a rotation: the first 64
// bytes and the full length.
TEST_F(IdChangeTest, LongIdsAndDatesAreLoggedCutWithTheirLength)
{
    root.write(k_id_file, k_old_id);
    const std::string long_id(30000, 'A');
    EXPECT_EQ(device_changename_back("202612210800", long_id.c_str()), -1);
    EXPECT_EQ(device_changename_back(std::string(30000, '9').c_str(), "AB0103NEWIDXYZ"), -1);
    cjson_ptr body = parse(("{\"id\":\"" + long_id + "\",\"date\":\"202612210800\"}").c_str());
    EXPECT_EQ(device_mqttchange_name(body.get()), 0);
    expect_nothing_changed();

    EXPECT_TRUE(log.has("WARN", "新设备ID无效，已拒绝: " + std::string(64, 'A') + "...(已截断，全长30000字节)"));
    EXPECT_TRUE(log.has("WARN", "备份日期无效，已拒绝: " + std::string(64, '9') + "...(已截断，全长30000字节)"));
    EXPECT_TRUE(log.has("DEBUG", "设备ID: " + std::string(64, 'A') + "...(已截断，全长30000字节)"));
    for (const std::string &line : log.lines()) {
        EXPECT_LT(line.size(), 300u) << line.substr(0, 120);
    }
}

TEST_F(IdChangeTest, IdsOfSafeCharactersUpToFourteenAreTaken)
{
    for (const char *id : {"a", "AB0101_CDE-Fgh", "09-_zZ"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(device_id_valid(id));
    }
    root.write(k_id_file, k_old_id);
    ASSERT_EQ(device_changename_back("202612210800", "AB0101_CDE-Fgh"), 0);
    EXPECT_EQ(root.read(k_id_file), "AB0101_CDE-Fgh");
}

TEST_F(IdChangeTest, BodyWithoutStringIdAndDateIsIgnoredWithAWarning)
{
    // Each text is valid JSON, but the id or the date is absent or not a string, or the body is
    // not an object at all. An id of 5 is not turned into "5".
    const char *bodies[] = {
        "{}",
        R"({"id":"AB0103NEWIDXYZ"})",
        R"({"date":"202612210800"})",
        R"({"id":5,"date":"202612210800"})",
        R"({"id":"AB0103NEWIDXYZ","date":202612210800})",
        R"({"id":null,"date":"202612210800"})",
        R"({"id":["AB0103NEWIDXYZ"],"date":"202612210800"})",
        R"("AB0103NEWIDXYZ")",
        "[]",
    };
    root.write(k_id_file, k_old_id);
    for (const char *text : bodies) {
        SCOPED_TRACE(text);
        cjson_ptr body = parse(text);
        ASSERT_NE(body, nullptr);
        // A message that is ignored returns 0, unlike a refused id or date passed to
        // device_changename_back(), which returns -1.
        EXPECT_EQ(device_mqttchange_name(body.get()), 0);
        expect_nothing_changed();
    }
    EXPECT_EQ(device_mqttchange_name(nullptr), 0);
    expect_nothing_changed();
    EXPECT_TRUE(log.has("WARN", "修改设备号消息缺少字符串id或date，已忽略"));
    EXPECT_FALSE(log.contains("设备文件存在"));
}

TEST_F(IdChangeTest, DateMustBeTwelveDigitsOfAnExistingMinute)
{
    // The date becomes part of a file name, so slashes and dots must not get through. The last
    // three entries have twelve characters and fail on the characters alone; a number parser would
    // have accepted the leading space and plus sign. The entries of twelve digits fail on the
    // calendar or the clock.
    const char *refused[] = {
        "notadate", "2026/12/21", "../../../etc/x", "/", "..", "",
        "20261221080",    // 11 digits
        "2026122108000",  // 13 digits
        "202602301200",   // 30 February
        "202613011200",   // month 13
        "202612000800",   // day 0
        "202612212400",   // hour 24
        "202612210860",   // minute 60
        " 20261221080", "+20261221080", "2026122108a0",
    };
    for (const char *date : refused) {
        SCOPED_TRACE(date);
        root.write(k_id_file, k_old_id);
        EXPECT_EQ(device_changename_back(date, "AB0104NEWIDXYZ"), -1);
        expect_nothing_changed();
    }
    EXPECT_TRUE(log.has("WARN", "备份日期无效，已拒绝: notadate"));
    EXPECT_TRUE(log.has("WARN", "设备文件备份失败"));

    // 2024 is a leap year, so 29 February exists; 202612312359 is the last minute of a year.
    for (const char *date : {"202402291200", "202612312359", "200001010000"}) {
        SCOPED_TRACE(date);
        root.write(k_id_file, k_old_id);
        // Without this the backup of 202612312359 would still be there in the last round, and
        // 200001010000 would be refused as older than the newest backup.
        fs::remove_all(backups());
        EXPECT_EQ(device_changename_back(date, "AB0104NEWIDXYZ"), 0);
        EXPECT_EQ(read_file(backups() + "/Deviceld.txt." + date), k_old_id);
        EXPECT_EQ(root.read(k_id_file), "AB0104NEWIDXYZ");
    }
}

// The rollback takes the newest backup: a date that would not make the backup of
// this change the newest, or that would replace a backup, is refused.
TEST_F(IdChangeTest, DateNotLaterThanTheNewestBackupOrOfAnExistingBackupIsRefused)
{
    put_backup("Deviceld.txt.202606011200", "AB0101JUNEXXXX");
    put_backup("Deviceld.txt.202601011200", "AB0101JANUARYX");
    // Its name is later than the other two. If folders counted as backups, the change to
    // 202606011201 at the end would be refused as too early.
    fs::create_directories(backups() + "/Deviceld.txt.202701011200");  // a folder, no stamp of a backup
    struct Case {
        const char *date;
        const char *warning;
    };
    // The order of the checks shows here: 202601011200 is both older than the newest backup and
    // already taken, and the warning is about the taken name. Only 202605011200, later than
    // January but earlier than June and not taken, gets the warning about the order.
    const Case cases[] = {
        {"202605011200", "备份日期不晚于最新备份Deviceld.txt.202606011200，已拒绝: 202605011200"},
        {"202606011200", "备份文件已存在，已拒绝: "},
        {"202601011200", "备份文件已存在，已拒绝: "},
        {"202701011200", "备份文件已存在，已拒绝: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.date);
        root.write(k_id_file, k_old_id);
        EXPECT_EQ(device_changename_back(c.date, "AB0104NEWIDXYZ"), -1);
        EXPECT_TRUE(log.contains(c.warning));
        EXPECT_EQ(root.read(k_id_file), k_old_id);
        EXPECT_EQ(read_file(backups() + "/Deviceld.txt.202606011200"), "AB0101JUNEXXXX");
        EXPECT_EQ(read_file(backups() + "/Deviceld.txt.202601011200"), "AB0101JANUARYX");
    }
    EXPECT_EQ(sudo.calls(), "");

    // one minute later than the newest is enough
    ASSERT_EQ(device_changename_back("202606011201", "AB0104NEWIDXYZ"), 0);
    EXPECT_EQ(read_file(backups() + "/Deviceld.txt.202606011201"), k_old_id);
    // The id replaced by this change is now the newest backup, so a rollback returns to the id in
    // force just before it.
    EXPECT_STREQ(read_device_back_fail(), k_old_id.c_str());
}

TEST_F(IdChangeTest, AbsentIdFileChangesNothing)
{
    cjson_ptr body = parse(R"({"id":"AB0103NEWIDXYZ","date":"202612210800"})");
    // Without an id file there is nothing to back up. The call counts as done with 0, but the new
    // id is not written and no reboot follows.
    EXPECT_EQ(device_changename_back("202612210800", "AB0103NEWIDXYZ"), 0);
    EXPECT_EQ(device_mqttchange_name(body.get()), 0);

    EXPECT_TRUE(log.has("WARN", "设备文件不存在: " + id_path()));
    EXPECT_FALSE(fs::exists(id_path()));
    EXPECT_FALSE(fs::exists(backups()));
    EXPECT_EQ(sudo.calls(), "");
}

TEST_F(IdChangeTest, UnwritableIdFileFailsWithoutReboot)
{
    // write_device_id() does not create missing folders; the failure to open the file is passed on
    // as -1.
    const std::string path = root.path() + "/no/such/folder/Deviceld.txt";
    EXPECT_EQ(write_device_id(path.c_str(), "AB0103NEWIDXYZ"), -1);
    EXPECT_TRUE(log.has("ERROR", "无法写入文件: " + path));
    EXPECT_EQ(sudo.calls(), "");
}

// The service writes as root into folders the desktop account owns: a link put
// in the place of the id file or of a backup copy must not carry the write to
// the file it names, and a FIFO there must not hold the service up.
TEST_F(IdChangeTest, LinkOrFifoInTheWrittenFilesPlaceIsRefusedAndNothingElseChanges)
{
    const std::string victim = root.path() + "/victim";
    root.write("/victim", "keep me");
    const std::string link = root.path() + "/link";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const std::string fifo = root.path() + "/fifo";
    // Opening a FIFO for writing in the ordinary way blocks until a reader comes. None does here,
    // so code that did so would hang this test rather than fail it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    root.write("/src.bin", "backup");
    const std::string src = root.path() + "/src.bin";

    // Both functions that write are tried on both targets, since each opens its file itself.
    for (const std::string &target : {link, fifo}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(write_device_id(target.c_str(), "AB0103NEWIDXYZ"), -1);
        EXPECT_TRUE(log.has("ERROR", "无法写入文件: " + target));
        EXPECT_EQ(copy_file(src.c_str(), target.c_str()), -1);
        EXPECT_TRUE(log.has("WARN", "无法打开目标文件: " + target));
    }
    EXPECT_EQ(read_file(victim), "keep me");
    // The link is still a link: it was not replaced by an ordinary file, and the file it names
    // kept its content.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(sudo.calls(), "");

    // an ordinary file in that place is emptied and written as before
    root.write("/plain", std::string(100, 'x'));
    const std::string plain = root.path() + "/plain";
    // The old content has 100 bytes and the new one 6. Without emptying the file first, 94 of the
    // old bytes would remain behind "backup".
    EXPECT_EQ(copy_file(src.c_str(), plain.c_str()), 0);
    EXPECT_EQ(read_file(plain), "backup");
}

TEST_F(IdChangeTest, BackupFolderNameTakenByAFileLeavesTheIdFile)
{
    root.write(k_id_file, k_old_id);
    root.write(k_backups, "a file where the folder should be");
    EXPECT_EQ(device_changename_back("202612210800", "AB0103NEWIDXYZ"), -1);
    // the folder step passes over the existing name; the move then fails
    EXPECT_TRUE(log.contains("[WARN] rename()失败: " + id_path()));
    // The destination lies below a name that is an ordinary file, so the system reports ENOTDIR.
    // The id file has not moved at that point and stays the valid one.
    EXPECT_TRUE(log.has("WARN", "移动文件失败: " + errno_text(ENOTDIR)));
    EXPECT_TRUE(log.has("WARN", "设备文件备份失败"));
    EXPECT_EQ(root.read(k_id_file), k_old_id);
    EXPECT_EQ(sudo.calls(), "");
}

// A link in the backup folder's place, to a root-only folder: the id file is
// not moved there, and the folder's files are neither listed nor read.
TEST_F(IdChangeTest, BackupFolderLinkedAwayIsNeitherWrittenNorRead)
{
    // Writing the id file also creates the folder that the link is placed in below.
    root.write(k_id_file, k_old_id);
    root.write("/root-only/Deviceld.txt.202601011200", "SECRETab12cd34");
    const std::string outside = root.path() + "/root-only";
    ASSERT_EQ(symlink(outside.c_str(), (root.path() + k_backups).c_str()), 0);

    EXPECT_EQ(device_changename_back("202612210800", "AB0103NEWIDXYZ"), -1);
    EXPECT_TRUE(log.has("WARN", "设备文件备份失败"));
    EXPECT_EQ(root.read(k_id_file), k_old_id);
    EXPECT_FALSE(fs::exists(outside + "/Deviceld.txt.202612210800"));
    EXPECT_EQ(sudo.calls(), "");

    // The linked folder holds a name with a valid stamp, so a null result shows that the folder
    // was refused and not that it had nothing to offer.
    EXPECT_EQ(read_device_back_fail(), nullptr);
    EXPECT_TRUE(log.has("WARN", "拒绝打开文件: " + root.path() + k_backups + " (a symbolic link)"));
    EXPECT_FALSE(log.contains("SECRET"));
}

TEST_F(IdChangeTest, BackupFolderThatCannotBeMadeLeavesTheIdFile)
{
    root.write(k_id_file, k_old_id);
    const std::string home = root.home();
    ASSERT_EQ(chmod(home.c_str(), 0555), 0);
    int rc = 0;
    bool made = false;
    const bool ran = run_without_file_access_overrides([&] {
        // Tries whether the mode takes effect for this user at all. If the trial folder can be
        // made, the change is not attempted and the test is skipped instead of failing for the
        // wrong reason.
        made = mkdir((home + "/probe").c_str(), 0755) == 0;
        if (!made) {
            rc = device_changename_back("202612210800", "AB0103NEWIDXYZ");
        }
    });
    // Restored before the skip and the checks, so that every way out leaves a folder whose content
    // can be removed.
    chmod(home.c_str(), 0755);
    if (!ran || made) {
        GTEST_SKIP() << "cannot make a folder unwritable for this user";
    }
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.contains("[ERROR] 创建目录失败: " + backups() + " ("));
    EXPECT_TRUE(log.has("ERROR", "创建备份目录失败"));
    expect_nothing_changed();
}

// ---- Choosing the newest backup ----

TEST_F(IdChangeTest, FebruaryBeatsJanuaryAndNamesWithoutStampNeverCount)
{
    // January and February differ in the month alone. The next two names have "backup" and "txt"
    // after the last dot, which are no stamps, and the 2099 folder would win if the file type were
    // not checked.
    put_backup("Deviceld.txt.202601011200", "AB0101JANUARYX");
    put_backup("Deviceld.txt.202602011200", "AB0101FEBRUARY");
    put_backup("Deviceld.txt.backup", "AB0101LETTERSX");
    put_backup("Deviceld.txt", "AB0101NODOTXXX");
    fs::create_directories(backups() + "/Deviceld.txt.209901011200");  // not a regular file

    // Returns the bare file name without its folder, in memory that the caller has to free, or
    // null when no name counts.
    char *name = find_latest_file(backups().c_str());
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Deviceld.txt.202602011200");
    std::free(name);

    EXPECT_STREQ(read_device_back_fail(), "AB0101FEBRUARY");
    // The result points to a shared global buffer: the next call overwrites it, and it must not be
    // freed, unlike the name from find_latest_file().
    EXPECT_EQ(read_device_back_fail(), buffer_device_change_fail);
    EXPECT_TRUE(log.has("DEBUG", "回退路径为: " + backups() + "/Deviceld.txt.202602011200"));
    EXPECT_TRUE(log.has("DEBUG", "读取到备份文件内容: AB0101FEBRUARY"));
}

TEST_F(IdChangeTest, TrailingCharactersAfterAValidStampStillCount)
{
    put_backup("Deviceld.txt.202602011200", "AB0101FEBRUARY");
    put_backup("Deviceld.txt.202603011200-old", "AB0101MARCHXXX");
    EXPECT_STREQ(read_device_back_fail(), "AB0101MARCHXXX");
    // The characters after the twelve digits add nothing to the stamp, so both names rank as
    // equal.
    EXPECT_EQ(extract_timestamp("Deviceld.txt.202603011200-old"), extract_timestamp("Deviceld.txt.202603011200"));
}

TEST_F(IdChangeTest, BackupsWhoseIdCannotFormTopicsOrAreEmptyArePassedOver)
{
    // The three later backups are unusable: a wildcard in February, nothing in March, slashes in
    // April. The search goes back past each of them to January.
    put_backup("Deviceld.txt.202601011200", "AB0101JANUARYX");
    put_backup("Deviceld.txt.202602011200", "AB0101+#CDEFGH");
    put_backup("Deviceld.txt.202603011200", "");
    put_backup("Deviceld.txt.202604011200", "AB0101/#/CDEFG");
    EXPECT_STREQ(read_device_back_fail(), "AB0101JANUARYX");
    EXPECT_TRUE(log.has("WARN", "备份文件中的设备ID无法组成主题: " + backups() + "/Deviceld.txt.202604011200"));

    // Now the January backup has a space in its id, so none of the four is left and the result is
    // null.
    put_backup("Deviceld.txt.202601011200", "AB0101 JANUARY");
    EXPECT_EQ(read_device_back_fail(), nullptr);
}

TEST_F(IdChangeTest, OnlyNamesWithoutStampMeansNoBackup)
{
    put_backup("Deviceld.txt.backup", "AB0101LETTERSX");
    put_backup("Deviceld", "AB0101NODOTXXX");
    EXPECT_EQ(find_latest_file(backups().c_str()), nullptr);
    EXPECT_EQ(read_device_back_fail(), nullptr);
    EXPECT_TRUE(log.has("WARN", "未找到任何备份文件"));
}

TEST_F(IdChangeTest, EqualStampsGoToTheFirstListed)
{
    put_backup("Deviceld.txt.202601011200", "AB0101FIRSTXXX");
    // The letters after the digits are ignored, so this second name has the same stamp as the
    // first.
    put_backup("other.202601011200zz", "AB0101SECONDXX");
    // A folder is listed in no fixed order, so the test reads it once itself to learn which name
    // comes first. This holds because the folder does not change before find_latest_file() lists
    // it.
    std::string first_listed;
    DIR *dir = opendir(backups().c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent *e = readdir(dir)) {
        // Skips "." and "..", which are folders.
        if (e->d_type == DT_REG) {
            first_listed = e->d_name;
            break;
        }
    }
    closedir(dir);

    char *name = find_latest_file(backups().c_str());
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), first_listed);
    std::free(name);
}

TEST_F(IdChangeTest, MissingBackupFolderMeansNoBackup)
{
    EXPECT_EQ(read_device_back_fail(), nullptr);
    EXPECT_TRUE(log.has("ERROR", "无法打开目录: " + backups()));
    EXPECT_TRUE(log.has("WARN", "未找到任何备份文件"));
}

TEST_F(IdChangeTest, EmptyBackupReadsAsNone)
{
    put_backup("Deviceld.txt.202601011200", "");
    EXPECT_EQ(read_device_back_fail(), nullptr);
    // The name counts as a backup, so the log reports a failed read here and not that no backup
    // was found.
    EXPECT_TRUE(log.has("DEBUG", "读取备份文件失败"));
}

TEST_F(IdChangeTest, BackupLineIsAtMost39Bytes)
{
    // 50 characters come back as 39. The result is also longer than the 14 characters allowed for
    // a new id, so the length limit of a change does not apply to what is read from a backup.
    put_backup("Deviceld.txt.202601011200", std::string(50, 'k'));
    EXPECT_EQ(std::string(read_device_back_fail()), std::string(39, 'k'));
}

TEST_F(IdChangeTest, UnopenableNewestBackupIsWarnedAndStartUpWaitsForTheIdFile)
{
    put_backup("Deviceld.txt.202601011200", "AB0101JANUARYX");
    put_backup("Deviceld.txt.202602011200", "AB0101FEBRUARY");
    const std::string newest = backups() + "/Deviceld.txt.202602011200";
    // Mode 0 takes all access away, which has an effect on root only without the overrides cleared
    // below.
    ASSERT_EQ(chmod(newest.c_str(), 0), 0);

    bool still_opens = false;
    // Starts out as something other than null, so that the null expected later must have come from
    // the call.
    char *backup = buffer_device_change_fail;
    char *id = nullptr;
    const bool ran = run_without_file_access_overrides([&] {
        // Tries the file in the same thread first. If it still opens, the mode does not hold for
        // this user and the test is skipped.
        if (FILE *probe = std::fopen(newest.c_str(), "r")) {
            still_opens = true;
            std::fclose(probe);
            return;
        }
        backup = read_device_back_fail();
        id = device_inspect();  // no id file yet: the wait hook puts one in place
    });
    if (!ran || still_opens) {
        GTEST_SKIP() << "cannot make a file unreadable for this user";
    }

    EXPECT_EQ(backup, nullptr);
    EXPECT_TRUE(log.contains("[WARN] 无法打开备份文件: " + newest));
    // not the older backup: start-up waits as without one
    EXPECT_STREQ(id, "ZZ0101WAITEDXX");
    // One wait is enough: the hook writes the id file, and the next attempt finds it.
    EXPECT_EQ(s_unexpected_waits, 1);
    EXPECT_TRUE(log.has("DEBUG", "文件 " + id_path() + " 打开失败，等待中..."));
}

// ---- Stamps ----

// Seconds since the epoch of a local time with no daylight-saving adjustment.
int64_t local_standard(int year, int month, int day, int hour, int minute)
{
    // struct tm counts years from 1900 and months from 0, hence the two subtractions below; the
    // zeroed structure leaves the seconds at 0.
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // 0 tells mktime() that the time is standard time, so the expected values match the parser's
    // rule in whatever zone the test runs.
    tm.tm_isdst = 0;
    return static_cast<int64_t>(std::mktime(&tm));
}

TEST(ExtractTimestampTest, StampAfterTheLastDotOrZero)
{
    struct Case {
        const char *name;
        int64_t stamp;
    };
    // A stamp of 0 stands for a name without one. In "x.2026020112001234567890" the first twelve
    // digits count and the rest is ignored, and in "Deviceld.txt.202602011200.bak" the part after
    // the last dot is "bak", so the digits before it do not help.
    const Case cases[] = {
        {"Deviceld.txt.202601011200", local_standard(2026, 1, 1, 12, 0)},
        {"Deviceld.txt.202612312359", local_standard(2026, 12, 31, 23, 59)},
        {"a.b.202602011200", local_standard(2026, 2, 1, 12, 0)},
        {"x.2026020112001234567890", local_standard(2026, 2, 1, 12, 0)},
        {"Deviceld.txt.202602011200.bak", 0},  // the last dot counts
        {"Deviceld", 0},
        {"Deviceld.txt.", 0},
        {"Deviceld.txt.abcdefghijkl", 0},
        {"Deviceld.txt.2026010112", 0},  // no minutes
        {"Deviceld.txt.202613011200", 0},  // month 13
    };
    for (const Case &c : cases) {
        EXPECT_EQ(extract_timestamp(c.name), c.stamp) << c.name;
    }
}

TEST(ExtractTimestampTest, SummerStampIsTakenAsStandardTime)
{
    const char *old_tz = std::getenv("TZ");
    // Copied, because the text getenv() points to may be gone once setenv() has changed the
    // variable.
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    // 12:00 at UTC+1 whatever the season: 11:00 UTC
    const int64_t july = extract_timestamp("Deviceld.txt.202607011200");
    const int64_t january = extract_timestamp("Deviceld.txt.202601011200");
    // The zone belongs to the whole process. An unset TZ is unset again, since an empty one would
    // mean UTC and not the system's zone.
    if (old_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    // Taken as summer time, 12:00 would be 10:00 UTC and the value 3600 less, 1782900000.
    EXPECT_EQ(july, 1782903600);     // 2026-07-01 11:00:00 UTC
    EXPECT_EQ(january, 1767265200);  // 2026-01-01 11:00:00 UTC
}

// ---- File helpers ----

// base followed by segments of at most 201 characters, length characters in all.
std::string path_of_length(const std::string &base, size_t length)
{
    // A single name may have at most 255 bytes on common file systems, so a long path needs
    // several folders. With a base of 40 and a length of 1022, six pieces of 151 leave 76
    // characters, and the last piece is a slash and 75 letters. The base must not be longer than
    // the length, since the subtraction is unsigned.
    std::string path = base;
    while (length - path.size() > 201) {
        path += "/" + std::string(150, 'd');
    }
    const size_t rest = length - path.size();
    // When one character is left, a letter is added to the last name: a slash alone would lengthen
    // the path without naming another folder.
    path += rest >= 2 ? "/" + std::string(rest - 1, 'd') : std::string(rest, 'd');
    return path;
}

TEST_F(IdChangeTest, FoldersAreMadeWithEveryMissingParent)
{
    const std::string deep = root.path() + "/a/b/c";
    EXPECT_EQ(create_directory_if_not_exists(deep.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    for (const char *p : {"/a", "/a/b", "/a/b/c"}) {
        EXPECT_TRUE(log.has("DEBUG", "已创建目录: " + root.path() + p));
    }
    // Counts the lines before the second call, so that an unchanged count proves its silence. That
    // call also has a closing slash, which must not be taken for one more folder.
    const size_t created = log.lines().size();
    EXPECT_EQ(create_directory_if_not_exists((deep + "/").c_str()), 0);
    EXPECT_EQ(log.lines().size(), created) << "existing folders are passed over silently";

    root.write("/file", "x");
    const std::string under_file = root.path() + "/file/sub";
    EXPECT_EQ(create_directory_if_not_exists(under_file.c_str()), -1);
    EXPECT_TRUE(log.contains("[ERROR] 创建目录失败: " + under_file + " ("));

    // the path with its closing "/" and the zero must fit 1024 bytes
    const std::string fits = path_of_length(root.path() + "/long", 1022);
    EXPECT_EQ(create_directory_if_not_exists(fits.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(fits));
    EXPECT_EQ(create_directory_if_not_exists((path_of_length(root.path() + "/long2", 1022) + "/").c_str()), 0);
    // 1023 characters, the closing slash and the zero make 1025 bytes, one too many; the 1022
    // above make exactly 1024. The length is checked before the first folder is made, so not even
    // "long3" appears.
    const std::string too_long = path_of_length(root.path() + "/long3", 1023);
    EXPECT_EQ(create_directory_if_not_exists(too_long.c_str()), -1);
    EXPECT_TRUE(log.has("ERROR", "路径过长: " + too_long));
    EXPECT_FALSE(fs::exists(root.path() + "/long3"));
}

TEST_F(IdChangeTest, CopyIsByteForByte)
{
    std::string content;
    // Runs through all 256 byte values, zero and line ends included, so a copy that treats the
    // content as text would lose some. The target starts out 2000 bytes longer than the source, so
    // leftover bytes would show as well.
    for (int i = 0; i < 3000; ++i) {
        content.push_back(static_cast<char>(i % 256));
    }
    root.write("/src.bin", content);
    root.write("/dst.bin", std::string(5000, 'z'));
    const std::string src = root.path() + "/src.bin";
    const std::string dst = root.path() + "/dst.bin";
    EXPECT_EQ(copy_file(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(read_file(dst), content);

    const std::string missing = root.path() + "/missing";
    EXPECT_EQ(copy_file(missing.c_str(), dst.c_str()), -1);
    EXPECT_TRUE(log.has("WARN", "无法打开源文件: " + missing));
    const std::string bad_dst = root.path() + "/no/dst";
    EXPECT_EQ(copy_file(src.c_str(), bad_dst.c_str()), -1);
    EXPECT_TRUE(log.has("WARN", "无法打开目标文件: " + bad_dst));
}

TEST_F(IdChangeTest, MoveAcrossFileSystemsCopiesAndDeletesTheSource)
{
    // Declared outside the try block so that the folder lasts to the end of the test, yet its
    // creation can fail into a skip.
    std::optional<testsupport::TempDir> shm;
    try {
        shm.emplace("car-id-test", "/dev/shm");
    } catch (const std::runtime_error &) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const std::string &other = shm->path();
    struct stat a {}, b {};
    stat(other.c_str(), &a);
    stat(root.path().c_str(), &b);
    // Between two folders of one file system rename() succeeds, and the copying this test is about
    // would not be reached.
    if (a.st_dev == b.st_dev) {
        GTEST_SKIP() << "/dev/shm and the scratch root share a file system";
    }
    const std::string src = other + "/Deviceld.txt";
    {
        FILE *fp = std::fopen(src.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        std::fputs(k_old_id.c_str(), fp);
        std::fclose(fp);
    }
    const std::string folder = root.path() + "/dest";
    fs::create_directories(folder);
    const int rc = rename_and_move_file(src.c_str(), "Deviceld.txt.202601011200", folder.c_str());
    // The fallback has to delete the source itself; with a plain rename that comes for free.
    const bool source_left = fs::exists(src);

    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(source_left);
    const std::string dest = folder + "/Deviceld.txt.202601011200";
    EXPECT_EQ(read_file(dest), k_old_id);
    // EXDEV is the error rename() gives between two file systems. The warning is expected even
    // though the move as a whole succeeds.
    EXPECT_TRUE(log.has("WARN", "rename()失败: " + src + " -> " + dest + ", 错误: " + errno_text(EXDEV)));
    EXPECT_TRUE(log.has("DEBUG", "跨文件系统移动成功: " + dest));
}

TEST_F(IdChangeTest, MoveOfAMissingSourceFails)
{
    const std::string src = root.path() + "/missing";
    const std::string folder = root.path();
    EXPECT_EQ(rename_and_move_file(src.c_str(), "x", folder.c_str()), -1);
    EXPECT_TRUE(log.has("WARN", "移动文件失败: " + errno_text(ENOENT)));
    // A missing source gives ENOENT, and the absence of a copy error shows that copying was not
    // attempted: the fallback is for EXDEV, not for each failed rename().
    EXPECT_FALSE(log.contains("复制文件失败"));
}

}  // namespace

namespace {

// A small file system of its own, in a mount namespace of this test process
// alone, over a folder; made full on request. ok() false where mounting is not
// allowed (no CAP_SYS_ADMIN).
class SmallFileSystem {
public:
    SmallFileSystem(const std::string &folder, const char *size) : folder_(folder)
    {
        fs::create_directories(folder);
        ok_ = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (ok_) {
            umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    bool ok() const { return ok_; }
    // Writes a filler file until the file system has no room left.
    void fill() const
    {
        FILE *fp = std::fopen((folder_ + "/filler").c_str(), "w");
        const std::string block(4096, 'x');
        while (fp != nullptr && std::fwrite(block.data(), 1, block.size(), fp) == block.size() &&
               std::fflush(fp) == 0) {
        }
        if (fp != nullptr) {
            std::fclose(fp);
        }
    }

private:
    std::string folder_;
    bool ok_ = false;
};

// The id change on a full card: the home on a full file system, the log on one
// with room.
class FullDiskIdChangeTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!home_fs.ok() || !log_fs.ok()) {
            GTEST_SKIP() << "no file system can be mounted here";
        }
        ASSERT_TRUE(sudo.ready());
        ASSERT_EQ(log->init_result(), 0);
        g_sleep_s = unexpected_wait;
    }
    void TearDown() override { g_sleep_s = delay_s; }

    FakeSudo sudo;
    ScratchRoot root;
    SmallFileSystem home_fs{root.path() + "/home/orangepi/car/master", "64k"};
    SmallFileSystem log_fs{root.path() + "/home/orangepi/car/master/log", "4m"};
    std::unique_ptr<LogSession> log{home_fs.ok() && log_fs.ok() ? std::make_unique<LogSession>(root) : nullptr};
};

// The old id goes to its backup, the new one cannot be written: no empty id file
// is left, no reboot is asked for, and the next start comes back under the old id.
TEST_F(FullDiskIdChangeTest, ANewIdThatCannotBeWrittenLeavesNoIdFileAndNoReboot)
{
    root.write(k_id_file, k_old_id);
    fs::create_directories(root.path() + k_backups);
    home_fs.fill();
    const std::string id_path = root.path() + k_id_file;

    EXPECT_EQ(device_changename_back("202612210800", "AB0103NEWIDXYZ"), -1);
    EXPECT_FALSE(fs::exists(id_path)) << "an empty or partial id file was left";
    EXPECT_EQ(read_file(root.path() + k_backups + "/Deviceld.txt.202612210800"), k_old_id);
    EXPECT_TRUE(log->has("ERROR", "无法写入文件: " + id_path));
    EXPECT_FALSE(log->contains("成功写入设备ID"));
    EXPECT_EQ(sudo.calls(), "");
    EXPECT_STREQ(device_inspect(), k_old_id.c_str());
}

}  // namespace
