// Opening files below the home folder, which another account owns: no link in
// any part of the path below the home is followed, what is read is a regular
// file, and what is written is the process's own file or a new one. A refusal
// is told once with the path and the reason.
#include "core/home_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LogSession;
using testsupport::read_file;
using testsupport::ScratchRoot;

constexpr const char *k_secret = "root's secret\n";

class HomeFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(outside());
        root.write("/outside/secret", k_secret);
        chmod(secret().c_str(), 0600);
    }

    std::string outside() const { return root.path() + "/outside"; }
    std::string secret() const { return outside() + "/secret"; }
    std::string in_home(const std::string &name) const { return root.home() + "/" + name; }
    void link(const std::string &target, const std::string &name) const
    {
        fs::create_directories(fs::path(in_home(name)).parent_path());
        fs::create_symlink(target, in_home(name));
    }
    std::string contents(file_ptr fp) const
    {
        std::string text;
        char buf[256];
        while (std::fgets(buf, sizeof buf, fp.get())) {
            text += buf;
        }
        return text;
    }
    // Writes text through open_for_writing; false when it cannot be opened.
    static bool write_through(const std::string &path, const char *text)
    {
        file_ptr fp = open_for_writing(path);
        return fp && std::fputs(text, fp.get()) >= 0;
    }
    std::size_t warnings(const std::string &text) const
    {
        std::size_t n = 0;
        for (const std::string &line : log.lines()) {
            n += line.find("[WARN] 拒绝打开文件: " + text) != std::string::npos;
        }
        return n;
    }

    ScratchRoot root;
    LogSession log{root};
};

TEST_F(HomeFileTest, ReadsRefuseALinkInAnyPartBelowTheHomeAndAnythingButARegularFile)
{
    link(secret(), "version.conf");
    link(outside(), "deviceback");
    ASSERT_EQ(mkfifo(in_home("fifo").c_str(), 0600), 0);
    fs::create_directories(in_home("folder"));
    const struct {
        std::string path;
        std::string told;  // what the warning names, with the reason
    } refused[] = {
        {in_home("version.conf"), in_home("version.conf") + " (a symbolic link)"},
        {in_home("deviceback/secret"), in_home("deviceback") + " (a symbolic link in the path)"},
        {in_home("fifo"), in_home("fifo") + " (not a regular file)"},  // and not waited on
        {in_home("folder"), in_home("folder") + " (not a regular file)"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(open_for_reading(c.path), nullptr);
        EXPECT_EQ(open_for_reading(c.path), nullptr);
        EXPECT_EQ(warnings(c.told), 1u) << "told once, however often it is read";
    }
    EXPECT_EQ(open_folder(in_home("deviceback")), nullptr);
    EXPECT_EQ(warnings(in_home("deviceback") + " (a symbolic link)"), 1u);
    EXPECT_FALSE(log.contains("root's secret"));

    // a missing file is no refusal
    errno = 0;
    EXPECT_EQ(open_for_reading(in_home("missing")), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(warnings(in_home("missing")), 0u);

    // the link goes, a file comes: read, and a later link is told again
    fs::remove(in_home("version.conf"));
    root.write("/home/orangepi/car/master/version.conf", "v1\n");
    EXPECT_EQ(contents(open_for_reading(in_home("version.conf"))), "v1\n");
    fs::remove(in_home("version.conf"));
    link(secret(), "version.conf");
    EXPECT_EQ(open_for_reading(in_home("version.conf")), nullptr);
    EXPECT_EQ(warnings(in_home("version.conf") + " (a symbolic link)"), 2u);
}

// The desktop account owns "car" and "master": either swapped for a link to a
// root-only folder, nothing is read, written, listed, made or removed through
// it, and one error says so until the home is back.
TEST_F(HomeFileTest, AHomeSwappedForALinkIsRefusedWholeWithOneError)
{
    root.write("/outside/Deviceld.txt", "SECRETab12cd34");
    root.write("/outside/version.conf", "SECRET 9.9\n");
    const std::string car = root.path() + "/home/orangepi/car";
    for (const std::string &swapped : {root.home(), car}) {
        SCOPED_TRACE(swapped);
        const std::string real = swapped + ".real";
        fs::rename(swapped, real);
        fs::create_symlink(swapped == car ? root.path() : outside(), swapped);
        if (swapped == car) {
            // car -> the scratch root, whose "master" would lead on to the secret
            fs::create_symlink(outside(), root.path() + "/master");
        }
        struct stat st {};
        std::string replaced;
        std::string failed;
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_for_reading(in_home("version.conf")), nullptr);
        EXPECT_EQ(open_for_reading(in_home("Deviceld.txt")), nullptr);
        EXPECT_FALSE(write_through(in_home("Deviceld.txt"), "AB0103NEWIDXYZ"));
        EXPECT_FALSE(write_through(in_home("device_wifi.conf"), "SSID=x\n"));
        EXPECT_EQ(open_folder(root.home()), nullptr);
        EXPECT_EQ(open_folder(in_home("deviceback")), nullptr);
        EXPECT_EQ(stat_below_home(in_home("Deviceld.txt"), &st), -1);
        EXPECT_FALSE(make_folders(in_home("log"), &replaced, &failed));
        EXPECT_TRUE(replaced.empty());
        EXPECT_EQ(rename_below_home(in_home("Deviceld.txt"), in_home("moved")), -1);
        EXPECT_EQ(unlink_below_home(in_home("Deviceld.txt")), -1);
        EXPECT_TRUE(home_refused());
        // the log lies in the home as well: the one error goes to standard error too
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string told = "<3>[ERROR] 拒绝使用主目录: " + swapped + " (a symbolic link in the path)，不读写其中的文件\n";
        EXPECT_NE(err.find(told), std::string::npos) << err;
        EXPECT_EQ(err.find("拒绝使用主目录"), err.rfind("拒绝使用主目录")) << "told once: " << err;
        EXPECT_EQ(err.find("拒绝打开文件"), std::string::npos) << "no file told one by one: " << err;
        EXPECT_FALSE(log.contains("SECRET"));
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(outside())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Deviceld.txt", "secret", "version.conf"}));
        EXPECT_EQ(read_file(outside() + "/Deviceld.txt"), "SECRETab12cd34");

        // back in place: used again, and a later swap is told again
        fs::remove(swapped);
        fs::remove(root.path() + "/master");
        fs::rename(real, swapped);
        root.write("/home/orangepi/car/master/version.conf", "v3\n");
        EXPECT_EQ(contents(open_for_reading(in_home("version.conf"))), "v3\n");
        EXPECT_FALSE(home_refused());
    }
}

TEST_F(HomeFileTest, WhatLiesAboveTheDesktopAccountsHomeIsTrusted)
{
    // CAR_ROOT itself reached through a link, as /tmp may be
    root.write("/home/orangepi/car/master/version.conf", "v2\n");
    const std::string via = outside() + "/via";
    fs::create_symlink(root.path(), via);
    setenv("CAR_ROOT", via.c_str(), 1);
    settings_load();
    EXPECT_EQ(contents(open_for_reading(car_home_path("version.conf"))), "v2\n");
    setenv("CAR_ROOT", root.path().c_str(), 1);
    settings_load();
    // outside the home only the last part is never followed
    fs::create_symlink(secret(), outside() + "/link");
    EXPECT_EQ(open_for_reading(outside() + "/link"), nullptr);
    EXPECT_EQ(contents(open_for_reading(secret())), k_secret);
}

// Below the home a write never reaches what a plant names nor a file another
// account can read: whatever is not the process's own is replaced.
TEST_F(HomeFileTest, WritesReplaceWhatIsNotTheProcesssOwnAndKeepItsOwnFileInPlace)
{
    const std::string id = in_home("Deviceld.txt");
    struct case_t {
        const char *name;
        std::function<void()> plant;
    };
    const case_t cases[] = {
        {"a link to a root-only file", [&] { link(secret(), "Deviceld.txt"); }},
        {"a second name of a root-only file", [&] { ASSERT_EQ(::link(secret().c_str(), id.c_str()), 0); }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(id.c_str(), 0600), 0); }},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        ASSERT_TRUE(write_through(id, "AB0103NEWIDXYZ"));
        struct stat st {};
        ASSERT_EQ(lstat(id.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(read_file(id), "AB0103NEWIDXYZ");
        EXPECT_EQ(read_file(secret()), k_secret);
        fs::remove(id);
    }

    // its own file is emptied and written in place, as fopen(path, "w") does
    root.write("/home/orangepi/car/master/Deviceld.txt", std::string(100, 'x'));
    struct stat before {};
    ASSERT_EQ(stat(id.c_str(), &before), 0);
    ASSERT_TRUE(write_through(id, "short"));
    struct stat after {};
    ASSERT_EQ(stat(id.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(id), "short");

    // a folder linked away is not written into
    link(outside(), "deviceback");
    EXPECT_EQ(open_for_writing(in_home("deviceback/Deviceld.txt.202601011200")), nullptr);
    EXPECT_FALSE(fs::exists(outside() + "/Deviceld.txt.202601011200"));
    EXPECT_EQ(rename_below_home(id, in_home("deviceback/moved")), -1);
    EXPECT_TRUE(fs::exists(id));
    EXPECT_FALSE(fs::exists(outside() + "/moved"));
    EXPECT_EQ(unlink_below_home(in_home("deviceback/secret")), -1);
    EXPECT_EQ(read_file(secret()), k_secret);
}

TEST_F(HomeFileTest, AnotherAccountsFileIsReplacedNotWrittenOn)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a file of another account can only be made by root";
    }
    const std::string conf = in_home("device_wifi.conf");
    root.write("/home/orangepi/car/master/device_wifi.conf", "planted\n");
    ASSERT_EQ(chmod(conf.c_str(), 0666), 0);
    ASSERT_EQ(chown(conf.c_str(), 65534, 65534), 0);
    const int planted = open(conf.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(planted, 0);

    ASSERT_TRUE(write_through(conf, "PASSWORD=pw\n"));

    char buf[32] = {};
    EXPECT_EQ(pread(planted, buf, sizeof buf - 1, 0), 8);
    EXPECT_STREQ(buf, "planted\n");
    close(planted);
    struct stat st {};
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(read_file(conf), "PASSWORD=pw\n");
}

}  // namespace
