// The Wi-Fi start-up check as a whole process, in each of its branches: what the
// controller finds at start (the saved-network file, the network it is on, the
// internet) decides what it does and what it reports to the app (3004). The
// controller keeps its real waits (about 15 s to the check, 15 s after a switch);
// the tests share nothing and run in parallel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/wifi_vehicle.h"

namespace {

using namespace wifisystem;

TEST(WifiStartupCheckTest, NoChangePendingOnTheDefaultNetworkReportsStatus0)
{
    WifiVehicle w;
    w.networks({k_home, k_default});
    w.active("lurno");
    w.v.start();
    EXPECT_EQ(w.wait_status(k_to_check), (Status{0, "lurno"}));
    EXPECT_TRUE(w.connects().empty());
}

TEST(WifiStartupCheckTest, NoChangePendingOnlineElsewhereDoesNothing)
{
    WifiVehicle w;
    w.networks({k_home, k_default});
    w.active("home");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    EXPECT_FALSE(w.status_sent());
    EXPECT_TRUE(w.connects().empty());
    EXPECT_FALSE(w.has_conf());
}

TEST(WifiStartupCheckTest, NoChangePendingOfflineOnTheDefaultNetworkOnlyLogs)
{
    WifiVehicle w;
    w.networks({k_home, {"lurno", "70", "90817263", "no"}});
    w.active("lurno");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    EXPECT_TRUE(w.logged("[DEBUG] 没有更改WiFi"));
    EXPECT_FALSE(w.status_sent());
    EXPECT_TRUE(w.connects().empty());
    EXPECT_FALSE(w.has_conf());
}

// Offline at start on another network: save it, move to the default network and
// forget the one left; the next start tries it again and, still without internet
// there, comes back to the default network keeping the saved file.
TEST(WifiStartupCheckTest, OfflineElsewhereMovesToTheDefaultAndRetriesAfterTheRestart)
{
    WifiVehicle w;
    w.networks({k_home_offline, k_default});
    w.active("home");
    w.profile("home", "homepw");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    EXPECT_FALSE(w.status_sent());
    EXPECT_EQ(w.conf(), "SSID=home\nPASSWORD=homepw\n");
    EXPECT_EQ(w.active(), "lurno");
    EXPECT_EQ(w.deleted_profiles(), Args{"home"});
    EXPECT_FALSE(w.has_profile("home"));

    w.restart();
    ASSERT_TRUE(w.wait_check_done(k_to_check + 15s));
    EXPECT_TRUE(w.logged("[DEBUG] 成功回朔到上次WiFi但没网回到默认wifi"));
    EXPECT_EQ(w.connects(), (std::vector<Args>{{"lurno", "password", "90817263"},
                                               {"home", "password", "homepw"},
                                               {"lurno", "password", "90817263"}}));
    EXPECT_EQ(w.active(), "lurno");
    EXPECT_EQ(w.conf(), "SSID=home\nPASSWORD=homepw\n");
    EXPECT_FALSE(w.status_sent());
}

TEST(WifiStartupCheckTest, ChangedNetworkWithoutInternetFallsBackToTheDefault)
{
    WifiVehicle w;
    w.networks({k_home, {"new", "60", "", "no"}, k_default});
    w.active("new");
    w.v.write_file(k_conf, "SSID=home\nPASSWORD=homepw\n");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check + 10s));
    EXPECT_TRUE(w.logged("[DEBUG] WiFi无网切回"));
    EXPECT_EQ(w.active(), "lurno");
    EXPECT_FALSE(w.has_conf());
    EXPECT_FALSE(w.status_sent());
}

TEST(WifiStartupCheckTest, OnTheDefaultNetworkWithAChangePendingReturnsToTheSavedNetwork)
{
    WifiVehicle w;
    w.networks({k_home, k_default});
    w.active("lurno");
    w.profile("lurno", "90817263");
    w.v.write_file(k_conf, "SSID=home\nPASSWORD=homepw\n");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check + 15s));
    EXPECT_TRUE(w.logged("[DEBUG] 成功回朔到上次WiFi"));
    EXPECT_EQ(w.connects(), (std::vector<Args>{{"home", "password", "homepw"}}));
    EXPECT_EQ(w.active(), "home");
    EXPECT_EQ(w.deleted_profiles(), Args{"lurno"});
    EXPECT_FALSE(w.has_conf());
    EXPECT_FALSE(w.status_sent());
}

TEST(WifiStartupCheckTest, OnTheDefaultNetworkWithAnUnreachableSavedNetworkStays)
{
    WifiVehicle w;
    w.networks({k_default});
    w.active("lurno");
    w.v.write_file(k_conf, "SSID=home\nPASSWORD=homepw\n");
    w.v.start();
    ASSERT_TRUE(w.wait_check_done(k_to_check));
    EXPECT_TRUE(w.logged("[DEBUG] 说明不止一次更换wifi过"));
    EXPECT_EQ(w.active(), "lurno");
    EXPECT_EQ(w.conf(), "SSID=home\nPASSWORD=homepw\n");
    EXPECT_FALSE(w.status_sent());
}

}  // namespace
