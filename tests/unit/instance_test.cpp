// One copy per configuration: the lock's names and records, and the real
// lock of this platform, claimed twice from one process (both halves
// refuse a second claim there as they do from another process).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "platform/instance_lock.hpp"
#include "platform/instance_rules.hpp"
#include "../support/scratch.hpp"

using namespace castrel;
namespace instance = castrel::platform::instance;

TEST(InstanceNames, OnePerPathAndFitForTheSystem) {
    const std::string a = instance::objectName(R"(C:\USERS\HƯƠNG\APPDATA\ROAMING\VAROKE CASTREL\CONFIG.JSON)");
    EXPECT_EQ(a, instance::objectName(R"(C:\USERS\HƯƠNG\APPDATA\ROAMING\VAROKE CASTREL\CONFIG.JSON)"));
    EXPECT_NE(a, instance::objectName(R"(C:\USERS\HƯƠNG\APPDATA\ROAMING\VAROKE CASTREL\CONFIG2.JSON)"));
    EXPECT_NE(instance::objectName(""), instance::objectName("/"));
    // Kernel object names take no backslash after their namespace.
    EXPECT_EQ(a.find('\\'), std::string::npos);
    EXPECT_EQ(a.rfind("VarokeCastrel-", 0), 0u);
    EXPECT_EQ(a.size(), std::string("VarokeCastrel-").size() + 16);
    EXPECT_EQ(instance::lockFile("/home/h/.config/Varoke Castrel/config.json"),
              "/home/h/.config/Varoke Castrel/config.json.lock");
}

TEST(InstanceNames, PortRecordReadsOnlyAPort) {
    const struct {
        std::string text;
        std::optional<std::int64_t> port;
    } cases[] = {
        {instance::portRecord(5310), 5310},
        {"1\n", 1},
        {"65535", 65535},
        {std::string("5310\n\0\0\0", 8), 5310},  // the Windows mapping's zero fill
        {"5310\r\n", 5310},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"0\n", std::nullopt},
        {"65536\n", std::nullopt},
        {"-5310\n", std::nullopt},
        {"53 10\n", std::nullopt},
        {"531", 531},
        {"5310x", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(instance::readPortRecord(c.text), c.port) << c.text;
}

TEST(InstanceLock, ASecondClaimOnTheSameFileIsRefusedUntilTheFirstGoes) {
    test::TempDir dir("instance");
    const std::string config = dir.file("config.json");
    const std::string other = dir.file("khác.json");

    auto first = platform::claimInstance(config);
    ASSERT_TRUE(first.lock) << first.err;
    EXPECT_FALSE(first.heldElsewhere);
    EXPECT_EQ(platform::runningInstancePort(config), std::nullopt) << "nothing announced yet";
    first.lock->announcePort(5321);
    EXPECT_EQ(platform::runningInstancePort(config), 5321);
    first.lock->announcePort(80);  // a shorter record replaces a longer one whole
    EXPECT_EQ(platform::runningInstancePort(config), 80);

    auto second = platform::claimInstance(config);
    EXPECT_FALSE(second.lock);
    EXPECT_TRUE(second.heldElsewhere);
    EXPECT_EQ(second.err, "");

    auto elsewhere = platform::claimInstance(other);
    EXPECT_TRUE(elsewhere.lock) << "another configuration is another copy";

    first.lock.reset();
    auto third = platform::claimInstance(config);
    EXPECT_TRUE(third.lock) << third.err;
}

TEST(InstanceLock, AFolderThatCannotHoldTheLockIsToldNotTakenForAnotherCopy) {
    if (platform::isWindows()) GTEST_SKIP() << "the Windows lock is no file";
    test::TempDir dir("instance");
    auto claim = platform::claimInstance(dir.file("không có/config.json"));
    EXPECT_FALSE(claim.lock);
    EXPECT_FALSE(claim.heldElsewhere);
    EXPECT_NE(claim.err.find("config.json.lock"), std::string::npos) << claim.err;
}
