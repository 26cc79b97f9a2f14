// The log on disk: the folder's budget, a disk without room, a process killed
// right after its records, and the file's length once the records pause.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "zlog_fixture.h"

namespace {

namespace fs = std::filesystem;

// 100 bytes with its line end.
std::string record_text(int n)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "record %06d ", n);
    return buf + std::string(99 - std::strlen(buf), '.');
}

int record_number(const std::string &line)
{
    int n = -1;
    return std::sscanf(line.c_str(), "record %d", &n) == 1 ? n : -1;
}

class ZlogDiskTest : public ZlogTest {
protected:
    zlog_category_t *init_plain(const std::string &rotation = ", 30D")
    {
        return init_with("[formats]\nplain = \"%m%n\"\n[rules]\nc.* \"" + path("log/log.log") + "\"" + rotation +
                         "; plain\n");
    }

    void SetUp() override
    {
        ZlogTest::SetUp();
        fs::create_directories(path("log"));
    }

    // Name -> size of every file in the log folder.
    std::map<std::string, off_t> folder() const
    {
        std::map<std::string, off_t> files;
        for (const auto &e : fs::directory_iterator(path("log"))) {
            files[e.path().filename().string()] = static_cast<off_t>(fs::file_size(e.path()));
        }
        return files;
    }

    // Writes records `first`, `first` + 1, ... into log/log.log, at least up to
    // `at_least`, and on until the file runs ahead of them (a flood). A pause of
    // 20 ms between two records ends a burst, and a loaded machine or an emulator
    // pauses a writer that long now and then, so the flood may start some records
    // later. Returns how many records the file holds by then.
    int flood(zlog_category_t *c, int first, int at_least) const
    {
        int n = first;
        while (n < at_least || (fs::file_size(path("log/log.log")) == n * 100u && n < at_least + 20000)) {
            TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", record_text(n).c_str());
            ++n;
        }
        return n;
    }

    static off_t total(const std::map<std::string, off_t> &files)
    {
        off_t sum = 0;
        for (const auto &[name, size] : files) {
            sum += size;
        }
        return sum;
    }
};

struct BudgetCase {
    const char *name;
    const char *rotation;    // of the rule
    off_t current_most;      // the most the current file holds
    const char *rotated_as;  // the names rotated files take: "day" or "number"
};

void PrintTo(const BudgetCase &c, std::ostream *os) { *os << c.name; }

class ZlogBudgetTest : public ZlogDiskTest, public ::testing::WithParamInterface<BudgetCase> {};

// The order of a rotated file: dated ones by their number that day, numbered
// ones older the higher their number.
int rotation_order(const std::string &name, const std::string &form)
{
    if (form == "day") {
        EXPECT_EQ(name.rfind("log.log.2026-12-21", 0), 0u) << name;
        std::string tail = name.substr(std::min<size_t>(18, name.size()));
        return tail.empty() ? 0 : std::stoi(tail.substr(1));
    }
    EXPECT_TRUE(name.size() > 8 && std::all_of(name.begin() + 8, name.end(), ::isdigit)) << name;
    return -std::stoi(name.substr(8));
}

TEST_P(ZlogBudgetTest, RotatesTheFileBySizeAndRemovesTheOldestKeepingTheNewestRecords)
{
    setenv("CAR_LOG_MAX_MB", "1", 1);
    zlog_category_t *c = init_plain(GetParam().rotation);
    ASSERT_NE(c, nullptr);
    constexpr int k_records = 40000;  // 4 MB through a 1 MiB folder
    for (int n = 0; n < k_records; ++n) {
        TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", record_text(n).c_str());
        if (n % 5000 == 0) {
            EXPECT_LE(total(folder()), 1 << 20) << "after record " << n;
        }
    }
    zlog_fini();

    std::map<std::string, off_t> files = folder();
    EXPECT_LE(total(files), 1 << 20);
    EXPECT_GE(total(files), 1 << 19) << "the budget is there to be used";
    // Read oldest first, then the current file, the files hold one unbroken run
    // of records that ends with the last one.
    std::vector<std::pair<int, std::string>> rotated;
    for (const auto &[name, size] : files) {
        EXPECT_LE(size, GetParam().current_most) << name;
        if (name != "log.log") {
            rotated.emplace_back(rotation_order(name, GetParam().rotated_as), name);
        }
    }
    ASSERT_GE(rotated.size(), 2u);
    std::sort(rotated.begin(), rotated.end());
    std::vector<std::string> lines;
    for (const auto &[order, name] : rotated) {
        std::vector<std::string> part = read_lines(path("log/" + name));
        lines.insert(lines.end(), part.begin(), part.end());
    }
    std::vector<std::string> current = read_lines(path("log/log.log"));
    lines.insert(lines.end(), current.begin(), current.end());
    ASSERT_FALSE(lines.empty());
    int first = record_number(lines.front());
    EXPECT_GT(first, 0) << "the oldest records made room";
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i], record_text(first + static_cast<int>(i))) << "line " << i;
    }
    EXPECT_EQ(record_number(lines.back()), k_records - 1);
}

INSTANTIATE_TEST_SUITE_P(Rules, ZlogBudgetTest,
                         ::testing::Values(
                             // the built-in rule: a quarter of the budget, then aside under the day
                             BudgetCase{"ByDay", ", 30D", 256 * 1024, "day"},
                             BudgetCase{"NoRotation", "", 256 * 1024, "day"},
                             // the rule's own size limit when it is the smaller
                             BudgetCase{"OwnSizeLimit", ", 100KB", 100 * 1024, "number"},
                             BudgetCase{"SizeLimitAboveTheShare", ", 10MB * 50", 256 * 1024, "number"}),
                         [](const ::testing::TestParamInfo<BudgetCase> &info) { return info.param.name; });

TEST_F(ZlogDiskTest, FolderOverItsBudgetAtStartIsBroughtWithinIt)
{
    setenv("CAR_LOG_MAX_MB", "1", 1);
    write_file(path("log/log.log.2026-12-01"), std::string(600 * 1024, 'a') + "\n");
    write_file(path("log/log.log.2026-12-10.3"), std::string(600 * 1024, 'b') + "\n");
    write_file(path("log/log.log"), std::string(400 * 1024, 'c') + "\n");  // over the current file's share
    write_file(path("log/notes.txt"), "not a log\n");
    ASSERT_TRUE(set_file_day(path("log/log.log"), 2026, 12, 20));

    zlog_category_t *c = init_plain();
    ASSERT_NE(c, nullptr);
    TEST_LOG(c, ZLOG_LEVEL_INFO, "new");
    zlog_fini();

    std::map<std::string, off_t> files = folder();
    EXPECT_EQ(read_file(path("log/log.log")), "new\n");
    EXPECT_EQ(files.count("log.log.2026-12-01"), 0u);
    EXPECT_EQ(files.count("log.log.2026-12-10.3"), 0u);
    EXPECT_EQ(files["log.log.2026-12-20"], 400 * 1024 + 1) << "the newest rotated file fits and stays";
    EXPECT_EQ(read_file(path("log/notes.txt")), "not a log\n");
    EXPECT_LE(total(files), 1 << 20);
}

// The log folder may belong to another account: a link it puts in the folder's
// place, at the start or while the file is open, sends no record, no rotation
// and no removal by the budget to the folder the link names.
TEST_F(ZlogDiskTest, ALinkInPlaceOfTheLogFolderIsNeverWrittenThroughNorPruned)
{
    setenv("CAR_LOG_MAX_MB", "1", 1);
    fs::create_directories(path("root-only"));
    const std::string old_rotated = std::string(2 << 20, 'r');  // over the whole budget
    write_file(path("root-only/log.log.2026-12-01"), old_rotated);
    write_file(path("root-only/log.log"), "root's own\n");
    fs::remove_all(path("log"));
    fs::create_directory_symlink(path("root-only"), path("log"));

    testing::internal::CaptureStderr();
    zlog_category_t *c = init_plain(", 1KB * 3");
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 30; ++i) {
        TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", record_text(i).c_str());  // several rotations' worth
    }
    EXPECT_EQ(zlog_sim_dropped_records(), 30u);

    // a real folder: the records go there; then the folder moves away and a link takes its place
    fs::remove(path("log"));
    fs::create_directories(path("log"));
    TEST_LOG(c, ZLOG_LEVEL_INFO, "in the real folder");
    fs::rename(path("log"), path("moved"));
    fs::create_directory_symlink(path("root-only"), path("log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the logger's look at the path
    for (int i = 0; i < 30; ++i) {
        TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", record_text(i).c_str());
    }
    zlog_fini();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(read_file(path("moved/log.log")), "in the real folder\n");
    EXPECT_EQ(read_file(path("root-only/log.log")), "root's own\n");
    EXPECT_EQ(read_file(path("root-only/log.log.2026-12-01")), old_rotated);
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(path("root-only"))) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"log.log", "log.log.2026-12-01"}));
    EXPECT_NE(err.find("zlog: cannot open " + path("log/log.log")), std::string::npos) << err;
}

// Started trusting only a folder above its configuration's, the logger reaches
// the configuration and the log from there without following a link: a link
// put in the place of a folder between them (the home, swapped by the account
// that owns it) leads neither the start nor a later record, look at the path,
// rotation or pruning to the folder it names.
TEST_F(ZlogDiskTest, AFolderAboveTheConfigurationSwappedForALinkIsNeverReadOrWrittenThrough)
{
    setenv("CAR_LOG_MAX_MB", "1", 1);
    const std::string trusted = path("user");
    const std::string home = trusted + "/car/master";
    fs::create_directories(home + "/log");
    fs::create_directories(path("root-only/log"));
    const std::string rules = "[formats]\nplain = \"%m%n\"\n[rules]\nc.* \"" + home + "/log/log.log\", 1KB * 3; plain\n";
    write_file(home + "/zlog.conf", rules);
    // behind the link: a configuration of root's that would send the records elsewhere, old logs
    write_file(path("root-only/zlog.conf"), "[rules]\nc.* \"" + path("elsewhere.log") + "\"\n");
    const std::string old_rotated = std::string(2 << 20, 'r');
    write_file(path("root-only/log/log.log.1"), old_rotated);
    write_file(path("root-only/log/log.log"), "root's own\n");
    auto swap = [&] {
        fs::rename(home, home + ".real");
        fs::create_directory_symlink(path("root-only"), home);
    };
    auto unswap = [&] {
        fs::remove(home);
        fs::rename(home + ".real", home);
    };

    testing::internal::CaptureStderr();
    swap();
    EXPECT_NE(zlog_init_trusting((home + "/zlog.conf").c_str(), trusted.c_str()), 0);
    unswap();
    ASSERT_EQ(zlog_init_trusting((home + "/zlog.conf").c_str(), trusted.c_str()), 0);
    zlog_category_t *c = zlog_get_category("c");
    TEST_LOG(c, ZLOG_LEVEL_INFO, "in the real folder");
    swap();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the logger's look at the path
    for (int i = 0; i < 30; ++i) {
        TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", record_text(i).c_str());  // several rotations' worth
    }
    EXPECT_EQ(zlog_sim_dropped_records(), 30u);
    zlog_fini();
    const std::string err = testing::internal::GetCapturedStderr();
    unswap();

    EXPECT_EQ(read_file(home + "/log/log.log"), "in the real folder\n");
    EXPECT_FALSE(path_exists(path("elsewhere.log")));
    EXPECT_EQ(read_file(path("root-only/log/log.log")), "root's own\n");
    EXPECT_EQ(read_file(path("root-only/log/log.log.1")), old_rotated);
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(path("root-only/log"))) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"log.log", "log.log.1"}));
    EXPECT_NE(err.find("zlog: cannot read " + home + "/zlog.conf"), std::string::npos) << err;
    EXPECT_NE(err.find("zlog: cannot open " + home + "/log/log.log"), std::string::npos) << err;
}

// What stands in the log's place and is not the logger's own file is removed
// by name and the log made anew: records never go into a file another account
// can read, nor into another file under a second name.
TEST_F(ZlogDiskTest, ALogFileNotTheLoggersOwnIsReplacedNotAppendedTo)
{
    write_file(path("elsewhere"), "someone else's\n");
    const struct {
        const char *name;
        bool needs_root;
        std::function<void()> plant;
    } cases[] = {
        {"a second name of another file", false,
         [&] { ASSERT_EQ(link(path("elsewhere").c_str(), path("log/log.log").c_str()), 0); }},
        {"another account's file open to all", true,
         [&] {
             write_file(path("log/log.log"), "planted\n");
             ASSERT_EQ(chmod(path("log/log.log").c_str(), 0666), 0);
             ASSERT_EQ(chown(path("log/log.log").c_str(), 65534, 65534), 0);
         }},
        {"a FIFO", false, [&] { ASSERT_EQ(mkfifo(path("log/log.log").c_str(), 0666), 0); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.needs_root && geteuid() != 0) {
            std::printf("skipped: %s needs root to be made\n", k.name);
            continue;
        }
        fs::remove(path("log/log.log"));
        k.plant();
        const int planted = open(path("log/log.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(planted, 0);
        struct stat before {};
        ASSERT_EQ(fstat(planted, &before), 0);

        testing::internal::CaptureStderr();
        zlog_category_t *c = init_plain();
        ASSERT_NE(c, nullptr);
        TEST_LOG(c, ZLOG_LEVEL_INFO, "secret record");
        zlog_fini();
        const std::string err = testing::internal::GetCapturedStderr();

        struct stat st {};
        ASSERT_EQ(lstat(path("log/log.log").c_str(), &st), 0);
        EXPECT_NE(st.st_ino, before.st_ino);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(path("log/log.log")), "secret record\n");
        char buf[64] = {};
        const ssize_t n = S_ISREG(before.st_mode) ? pread(planted, buf, sizeof buf - 1, 0) : 0;
        close(planted);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).find("secret"), std::string::npos);
        EXPECT_NE(err.find("replaced"), std::string::npos) << err;
    }
    EXPECT_EQ(read_file(path("elsewhere")), "someone else's\n");
}

// The process may write no more than a limit: the file system answers as a full
// disk does, with an error for every write past it.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { lift(); }
    void lift()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    struct rlimit old_ {};
    sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(ZlogDiskTest, WithoutRoomRecordsAreDroppedAndCountedAndWritingResumesWhenRoomReturns)
{
    zlog_category_t *c = init_plain("");
    ASSERT_NE(c, nullptr);
    constexpr int k_records = 2000;  // 200 KB against 64 KiB of room
    testing::internal::CaptureStderr();
    {
        FileSizeLimit limit(64 * 1024);
        for (int n = 0; n < k_records; ++n) {
            TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", record_text(n).c_str());
        }
        std::vector<std::string> lines = read_lines(path("log/log.log"));
        ASSERT_FALSE(lines.empty());
        EXPECT_LT(lines.size(), static_cast<size_t>(k_records));
        for (size_t i = 0; i < lines.size(); ++i) {
            ASSERT_EQ(lines[i], record_text(static_cast<int>(i))) << "only whole records, in order";
        }
        EXPECT_EQ(zlog_sim_dropped_records(), k_records - lines.size());
        limit.lift();
        TEST_LOG(c, ZLOG_LEVEL_INFO, "room again");
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot write " + path("log/log.log")), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot write", err.find("cannot write") + 1), std::string::npos) << "one note: " << err;
    EXPECT_NE(err.find("writing again, " + std::to_string(zlog_sim_dropped_records()) + " records dropped"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_lines(path("log/log.log")).back(), "room again");
}

TEST_F(ZlogDiskTest, RecordsOfAKilledProcessAreAllInTheFileAndTheNextRunFollowsThem)
{
    constexpr int k_records = 5000;
    std::string conf_path = conf("[formats]\nplain = \"%m%n\"\n[rules]\nc.* \"" + path("log/log.log") +
                                 "\", 30D; plain\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (zlog_init(conf_path.c_str()) != 0) {
            _exit(1);
        }
        zlog_category_t *c = zlog_get_category("c");
        for (int n = 0; n < k_records; ++n) {
            TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", record_text(n).c_str());
        }
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    std::vector<std::string> lines = read_lines(path("log/log.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(k_records));
    for (int n = 0; n < k_records; ++n) {
        ASSERT_EQ(lines[n], record_text(n));
    }

    // The room taken ahead when the process died is given back by the next run.
    ASSERT_EQ(zlog_init(conf_path.c_str()), 0);
    TEST_LOG(zlog_get_category("c"), ZLOG_LEVEL_INFO, "next run");
    zlog_fini();
    std::string raw = read_raw(path("log/log.log"));
    EXPECT_EQ(raw.find('\0'), std::string::npos);
    EXPECT_EQ(raw.size(), k_records * 100u + 9u);
    EXPECT_EQ(read_lines(path("log/log.log")).back(), "next run");
}

TEST_F(ZlogDiskTest, TheFileEndsWithTheLastRecordExceptDuringAFlood)
{
    zlog_category_t *c = init_plain();
    ASSERT_NE(c, nullptr);
    // The records of a few commands at a time: a reader taking the file's size
    // as the end of the records always finds every one.
    for (int n = 0; n < 200; ++n) {
        TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", record_text(n).c_str());
        ASSERT_EQ(fs::file_size(path("log/log.log")), (n + 1) * 100u) << "record " << n;
    }
    const std::size_t records = flood(c, 200, 3000);
    EXPECT_GT(fs::file_size(path("log/log.log")), records * 100u) << "a flood is written into room taken ahead";
    EXPECT_EQ(read_lines(path("log/log.log")).size(), records);

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TEST_LOG(c, ZLOG_LEVEL_INFO, "after a pause");
    std::string raw = read_raw(path("log/log.log"));
    EXPECT_EQ(raw.size(), records * 100u + 14u) << "the first record after the flood ends the file";
    EXPECT_EQ(raw.substr(raw.size() - 14), "after a pause\n");

    for (int n = 0; n < 3000; ++n) {
        TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", record_text(n).c_str());
    }
    zlog_fini();
    EXPECT_EQ(fs::file_size(path("log/log.log")), (records + 3000) * 100u + 14u) << "closing gives the room back";
}

// `> log.log` during a flood cuts the file short under the mapping the records
// are copied into: the process goes on, the record of that moment is counted as
// dropped, and the records after it go to the file again.
TEST_F(ZlogDiskTest, AFileCutShortDuringAFloodCostsOneRecordNotTheProcess)
{
    zlog_category_t *c = init_plain();
    ASSERT_NE(c, nullptr);
    const std::size_t records = flood(c, 0, 3000);
    ASSERT_GT(fs::file_size(path("log/log.log")), records * 100u) << "the flood is being copied into the mapping";
    ASSERT_EQ(truncate(path("log/log.log").c_str(), 0), 0);
    for (int n = 3000; n < 6000; ++n) {
        TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", record_text(n).c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TEST_LOG(c, ZLOG_LEVEL_INFO, "after a pause");
    std::vector<std::string> lines = read_lines(path("log/log.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after a pause");
    EXPECT_GE(zlog_sim_dropped_records(), 1u);
    EXPECT_LE(zlog_sim_dropped_records(), 3000u);
    EXPECT_GE(lines.size(), 6001u - 3000u - zlog_sim_dropped_records()) << "records after the cut are kept";
}

// The guard takes only faults in the log's own mappings: any other SIGBUS still
// goes to the action there was before.
TEST_F(ZlogDiskTest, ABusErrorElsewhereStillEndsTheProcess)
{
    zlog_category_t *c = init_plain();
    ASSERT_NE(c, nullptr);
    for (int n = 0; n < 3000; ++n) {
        TEST_LOG(c, ZLOG_LEVEL_INFO, "%s", record_text(n).c_str());
    }
    // It dies by the signal, or by the report of a sanitizer that had it before.
    EXPECT_DEATH(kill(getpid(), SIGBUS), "");
}

}  // namespace
