#include "identity/device_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "control/device_init.h"
#include "core/delay.h"
#include "identity/device_id_change.h"
#include "sim_board.h"
#include "support/scratch.h"

namespace {

using testsupport::LogSession;
using testsupport::ScratchRoot;

const std::string k_id_file = "/home/orangepi/car/master/Deviceld.txt";
const std::string k_backups = "/home/orangepi/car/master/deviceback";
const std::string k_version_file = "/home/orangepi/car/master/version.conf";

// The sleep hook: counts the 1 s waits and the 10 s pauses instead of sleeping,
// and notes what the model and the pure topic were when the 10 s pause came.
std::atomic<int> s_one_second_waits{0};
std::atomic<int> s_ten_second_pauses{0};
std::atomic<int> s_other_sleeps{0};
int s_model_at_pause = -1;
std::string s_pure_topic_at_pause;
// What happens to the files during the n-th 1 s wait (the world moving on while
// the device waits); set by a test, cleared by the fixture.
std::function<void(int n)> s_during_one_second_wait;

void recording_sleep(int s)
{
    if (s == 1) {
        const int n = ++s_one_second_waits;
        if (s_during_one_second_wait) {
            s_during_one_second_wait(n);
        }
    } else if (s == 10) {
        ++s_ten_second_pauses;
        s_model_at_pause = g_device_type;
        s_pure_topic_at_pause = g_pure_topic;
    } else {
        ++s_other_sleeps;
    }
}

// Writes a file so that a reader sees either no file or the whole content.
void write_whole(const ScratchRoot &root, const std::string &path, const std::string &content)
{
    root.write(path + ".tmp", content);
    std::filesystem::rename(root.path() + path + ".tmp", root.path() + path);
}

class IdentityTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_sleep_s = recording_sleep;
        s_one_second_waits = 0;
        s_ten_second_pauses = 0;
        s_other_sleeps = 0;
        s_model_at_pause = -1;
        s_pure_topic_at_pause.clear();
        // the state of a fresh process
        g_device_id = nullptr;
        g_device_name_exists = 0;
        g_device_type = 0;
        g_gpiocount = 0;
        g_gpio_softpwmcount = 0;
        g_app2dev_topic[0] = g_dev2app_topic[0] = g_pure_topic[0] = g_ser2dev_topic[0] = '\0';
        sim::reset();
        ASSERT_EQ(log.init_result(), 0);
    }
    void TearDown() override
    {
        g_sleep_s = delay_s;
        s_during_one_second_wait = nullptr;
    }

    // Start-up's two identity steps, as main runs them.
    void start_identity()
    {
        ASSERT_EQ(device_id_file_init(), 0);
        ASSERT_EQ(device_mqtt_topic_init(), 0);
    }

    void expect_topics(const std::string &id)
    {
        EXPECT_STREQ(mqtt_topic_app2dev_number(), ("app2dev/" + id).c_str());
        EXPECT_STREQ(mqtt_topic_dev2app_number(), ("dev2app/" + id).c_str());
        EXPECT_STREQ(mqtt_topic_pure_number(), id.c_str());
        EXPECT_STREQ(mqtt_topic_ser2dev_number(), ("ser2dev/" + id).c_str());
        EXPECT_TRUE(log.has("INFO", "1:app2dev/" + id + ",2:dev2app/" + id + ",3:" + id + ",4:ser2dev/" + id));
    }

    ScratchRoot root;
    LogSession log{root};
};

// ---- Id reading and topics ----

struct IdCase {
    const char *label;
    const char *file_content;
    const char *topic_id;   // what the four topics carry
    int model;              // g_device_type afterwards; 0: unknown, no set-up
    const char *code;       // the "使用型号" code, or null for an unknown model
    bool cut_warning;       // the id was cut to 14 characters with a warning
};

void PrintTo(const IdCase &c, std::ostream *os) { *os << c.label; }

const IdCase k_id_cases[] = {
    {"LineFeedCut", "AB0101CDEFGHIJ\n", "AB0101CDEFGHIJ", 101, "0101", false},
    {"NoLineEnd", "AB0101CDEFGHIJ", "AB0101CDEFGHIJ", 101, "0101", false},
    {"Tank0202", "XY0202K0000001\n", "XY0202K0000001", 202, "0202", false},
    {"Head0401", "XY0401K0000001", "XY0401K0000001", 401, "0401", false},
    {"CarriageReturnLineFeedCut", "AB0103CDEFGHIJ\r\n", "AB0103CDEFGHIJ", 103, "0103", false},
    {"ShortIdLineFeedCut", "AB0101CDEF\n", "AB0101CDEF", 101, "0101", false},
    {"LongLineCut", "AB0104CDEFGHIJKLMNOPQRSTUVWXY", "AB0104CDEFGHIJ", 104, "0104", true},
    {"Code0201InTableButUnknown", "AB0201CDEFGHIJ\n", "00000000000000", 0, nullptr, false},
    {"Code0301InTableButUnknown", "AB0301CDEFGHIJ", "00000000000000", 0, nullptr, false},
    {"CodeNotInTable", "AB9999CDEFGHIJ", "00000000000000", 0, nullptr, false},
    {"ShortId", "AB01", "00000000000000", 0, nullptr, false},
};

class IdReadingTest : public IdentityTest, public testing::WithParamInterface<IdCase> {};

TEST_P(IdReadingTest, ModelAndTopicsFollowTheIdFile)
{
    const IdCase &c = GetParam();
    root.write(k_id_file, c.file_content);
    start_identity();

    expect_topics(c.topic_id);
    EXPECT_EQ(g_device_type, c.model);
    if (c.code) {
        EXPECT_TRUE(log.has("INFO", std::string("使用型号") + c.code));
        EXPECT_EQ(g_device_name_exists, 0);
        EXPECT_EQ(sim::pin_state(21).mode, 2) << "device_init did not set the model up";
    } else {
        EXPECT_TRUE(log.has("ERROR", "没有找到设备号,尝试启用备用mqtt,topic进行改名"));
        EXPECT_EQ(g_device_name_exists, 1);
        EXPECT_EQ(sim::pin_state(21).mode, 0) << "an unknown model must not touch the pins";
    }
    EXPECT_EQ(log.contains("设备ID超过14个字符"), c.cut_warning);
    // the backups are looked at on every start, even with the id file in order
    EXPECT_TRUE(log.has("WARN", "未找到任何备份文件"));
    EXPECT_TRUE(log.has("INFO", "开始初始化了"));
    EXPECT_TRUE(log.has("INFO", "判断成功了"));
    // the pause happens once, in every case, after the set-up and before the topics
    EXPECT_EQ(s_ten_second_pauses.load(), 1);
    EXPECT_EQ(s_model_at_pause, c.model);
    EXPECT_EQ(s_pure_topic_at_pause, "");
    EXPECT_EQ(s_one_second_waits.load(), 0);
    EXPECT_EQ(s_other_sleeps.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ids, IdReadingTest, testing::ValuesIn(k_id_cases),
                         [](const testing::TestParamInfo<IdCase> &info) { return info.param.label; });

TEST_F(IdentityTest, FirstLineOnlyAndAtMost29Bytes)
{
    root.write(k_id_file, "AB0101CDEFGHIJ\nsecond line\n");
    EXPECT_STREQ(device_inspect(), "AB0101CDEFGHIJ\n");
    EXPECT_TRUE(log.has("DEBUG", "读取到文件内容: AB0101CDEFGHIJ"));  // the record ends in the id's line feed

    root.write(k_id_file, std::string(40, 'x') + "\n");
    EXPECT_EQ(std::string(device_inspect()), std::string(29, 'x'));
}

TEST_F(IdentityTest, MissingIdFileWithOneBackupStartsAtOnceUnderTheBackupsId)
{
    root.write(k_backups + "/Deviceld.txt.202601011200", "AB0102CDEFGHIJ");
    start_identity();

    EXPECT_EQ(g_device_id, buffer_device_change_fail);
    expect_topics("AB0102CDEFGHIJ");
    EXPECT_EQ(g_device_type, 102);
    EXPECT_EQ(s_one_second_waits.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(root.path() + k_id_file)) << "the backup must not be restored";
    EXPECT_TRUE(log.has("DEBUG", "回退路径为: " + root.path() + k_backups + "/Deviceld.txt.202601011200"));
    EXPECT_TRUE(log.has("DEBUG", "读取到备份文件内容: AB0102CDEFGHIJ"));
}

TEST_F(IdentityTest, EmptyIdFileWithABackupUsesTheBackup)
{
    root.write(k_id_file, "");
    root.write(k_backups + "/Deviceld.txt.202601011200", "AB0103CDEFGHIJ");
    EXPECT_STREQ(device_inspect(), "AB0103CDEFGHIJ");
    EXPECT_EQ(s_one_second_waits.load(), 0);
    EXPECT_EQ(root.read(k_id_file), "");
}

// An id that cannot form topics would leave the vehicle deaf for good: it counts
// as an empty id file.
TEST_F(IdentityTest, IdFileThatCannotFormTopicsRollsBackToTheNewestUsableBackup)
{
    root.write(k_backups + "/Deviceld.txt.202601011200", "AB0103CDEFGHIJ");
    root.write(k_backups + "/Deviceld.txt.202602011200", "AB0102+#CDEFGH");
    for (const char *bad : {"AB0101+#CDEFGH", "AB0101/#/CDEFG\n", "AB0101 CDEFGH\n", "\n"}) {
        SCOPED_TRACE(bad);
        root.write(k_id_file, bad);
        EXPECT_STREQ(device_inspect(), "AB0103CDEFGHIJ");
        EXPECT_EQ(root.read(k_id_file), bad) << "the id file is left as it is";
    }
    EXPECT_TRUE(log.has("WARN", "设备ID无法组成主题，按空文件处理: AB0101+#CDEFGH"));
    EXPECT_EQ(s_one_second_waits.load(), 0);
}

TEST_F(IdentityTest, IdFileThatCannotFormTopicsWithoutBackupWaitsForAUsableId)
{
    root.write(k_id_file, "AB0101+#CDEFGH");
    s_during_one_second_wait = [&](int n) {
        if (n == 2) {
            write_whole(root, k_id_file, "AB0101CDEFGHIJ");
        }
    };
    EXPECT_STREQ(device_inspect(), "AB0101CDEFGHIJ");
    EXPECT_EQ(s_one_second_waits.load(), 2);
}

TEST_F(IdentityTest, WithoutIdFileOrBackupItPollsUntilTheFileHasContent)
{
    const std::string path = root.path() + k_id_file;
    // Missing for two polls, then empty for two more, then the id.
    s_during_one_second_wait = [&](int n) {
        if (n == 2) {
            write_whole(root, k_id_file, "");
        } else if (n == 4) {
            write_whole(root, k_id_file, "AB0101CDEFGHIJ");
        }
    };
    char *id = device_inspect();

    EXPECT_STREQ(id, "AB0101CDEFGHIJ");
    EXPECT_EQ(s_one_second_waits.load(), 4);
    EXPECT_TRUE(log.has("DEBUG", "文件 " + path + " 打开失败，等待中..."));
    EXPECT_TRUE(log.has("DEBUG", "文件为空，等待中..."));
    EXPECT_TRUE(log.has("WARN", "未找到任何备份文件"));
    // one record per poll
    int polls_logged = 0;
    for (const std::string &line : log.lines()) {
        polls_logged += line.find("等待中...") != std::string::npos;
    }
    EXPECT_EQ(polls_logged, s_one_second_waits.load());
}

// ---- The model-code table ----

TEST(ModelCodeTableTest, CollidingCodesChainInInsertionOrderNewestFirst)
{
    HashTable *table = createHashTable(k_device_model_bucket_count);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->size, 10);
    for (int i = 0; i < table->size; ++i) {
        EXPECT_EQ(table->buckets[i], nullptr);
    }
    hash_insert_init(table);

    ASSERT_EQ(hash("0103", 10), 7u);
    ASSERT_EQ(hash("0401", 10), 7u);
    const HashEntry *first = table->buckets[7];
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->key, "0401");
    ASSERT_NE(first->next, nullptr);
    EXPECT_STREQ(first->next->key, "0103");

    const char *codes[] = {"0101", "0102", "0103", "0104", "0201", "0202", "0203", "0301", "0401"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(find(table, codes[i]), i + 1) << codes[i];
    }
    EXPECT_EQ(find(table, "9999"), -1);
    EXPECT_EQ(find(table, "010"), -1);
    EXPECT_EQ(find(table, ""), -1);

    // an equal key inserted later hides the earlier one
    insert(table, "0101", 42);
    EXPECT_EQ(find(table, "0101"), 42);
    freeHashTable(table);
}

TEST(ModelCodeTableTest, HashFoldsUnsignedBytesTimes32)
{
    EXPECT_EQ(hash("0101", 10), 5u);            // 1624625 % 10
    EXPECT_EQ(hash("0101", 1000003), 624622u);  // 1624625 % 1000003
    EXPECT_EQ(hash("\xff", 1000), 255u);        // a byte above 127 counts as positive
    // 7 bytes of 0xff: the value wraps modulo 2^32
    uint32_t v = 0;
    for (int i = 0; i < 7; ++i) {
        v = v * 32u + 255u;
    }
    EXPECT_EQ(hash("\xff\xff\xff\xff\xff\xff\xff", 4294967295u), v % 4294967295u);
    EXPECT_EQ(createHashTable(0), nullptr);
}

// ---- Version ----

TEST_F(IdentityTest, VersionIsTheFirstLineReadAfreshOrNull)
{
    EXPECT_EQ(program_version(), nullptr);
    EXPECT_TRUE(log.has("DEBUG", "版本文件无"));

    root.write(k_version_file, "");
    EXPECT_EQ(program_version(), nullptr);
    EXPECT_TRUE(log.has("DEBUG", "文件为空，等待中..."));

    root.write(k_version_file, "v1.2.3\nmore\n");
    EXPECT_STREQ(program_version(), "v1.2.3\n");
    root.write(k_version_file, "v1.2.4");
    EXPECT_STREQ(program_version(), "v1.2.4");
    EXPECT_EQ(s_one_second_waits.load(), 0);
}

// The desktop account owns the home: links it puts in place of the id or the
// version file, to a root-only file, count as no file; nothing of that file
// is read or logged.
TEST_F(IdentityTest, LinksInPlaceOfTheIdOrVersionFileCountAsNoFile)
{
    root.write("/secret", "SECRETab12cd34ef56gh\n");
    const std::string secret = root.path() + "/secret";
    ASSERT_EQ(symlink(secret.c_str(), (root.path() + k_version_file).c_str()), 0);
    EXPECT_EQ(program_version(), nullptr);
    EXPECT_TRUE(log.has("DEBUG", "版本文件无"));

    root.write(k_backups + "/Deviceld.txt.202601011200", "LC0102A0000002");
    ASSERT_EQ(symlink(secret.c_str(), (root.path() + k_id_file).c_str()), 0);
    EXPECT_EQ(device_id_file_init(), 0);
    EXPECT_STREQ(g_device_id, "LC0102A0000002");
    EXPECT_EQ(device_mqtt_topic_init(), 0);
    EXPECT_STREQ(g_pure_topic, "LC0102A0000002");
    EXPECT_FALSE(log.contains("SECRET"));
    EXPECT_TRUE(log.has("WARN", "拒绝打开文件: " + root.path() + k_id_file + " (a symbolic link)"));
}

}  // namespace
