// The Wintun adapter "KYV Adapter", made through the host's wintun.dll.
#include "OpenVpnFixture.h"

#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"
#include "platform/wintun/WintunStore.h"
#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"

#include <filesystem>
#include <regex>

namespace {

using kyv::platform::WinPath;
using kyv::platform::WintunStore;

class WintunAdapterTest : public OpenVpnTest {
protected:
    void SetUp() override
    {
        const auto library = WinPath::toHost("C:\\Program Files\\KYV Connect\\wintun.dll");
        std::filesystem::create_directories(library.parent_path());
        // A link, so the test that removes this path takes away the link alone and the library
        // itself stays for the other tests.
        std::filesystem::create_symlink(SimRootGuard::binary("wintun.dll"), library);
        // The last test counts three "Still trying" lines for this 3, so change both together.
        probe.shortWintunWaits(3);
    }
    static WintunStore::Adapter seed(const std::string& pool, const std::string& name)
    {
        WintunStore::Adapter adapter;
        adapter.pool = pool;
        adapter.name = name;
        static int made = 0;
        // The counter runs on across tests in one process, and its last digit completes the first
        // group: the first seed gets {00000001-0000-4000-8000-000000000001}. The remainder keeps
        // that group at eight digits.
        adapter.guid = "{0000000" + std::to_string(++made % 10) + "-0000-4000-8000-000000000001}";
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(WintunStore::create(adapter), 0u);
        return adapter;
    }

    VTVPNConn connection;
    OpenVpnProbe probe{connection};
};

TEST_F(WintunAdapterTest, TheFirstCreationSavesItsGuidAndTheNextReusesIt)
{
    ASSERT_TRUE(probe.ensureWintun());
    const std::string guid = VTSettings::getSetting("tunadapterGUID");
    // Lower-case hex in braces, with the 4 and the [89ab] that mark a random (version 4) GUID.
    EXPECT_TRUE(std::regex_match(guid, std::regex(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\})")))
        << guid;
    auto made = WintunStore::findByName("KYV", "KYV Adapter");
    ASSERT_TRUE(made);
    // Compared without regard to case, since the store and the setting may spell the same GUID
    // differently.
    EXPECT_EQ(strcasecmp(made->guid.c_str(), guid.c_str()), 0);
    {
        ConsoleLogCapture log;
        EXPECT_TRUE(probe.ensureWintun());
        EXPECT_TRUE(log.contains("KYV Adapter already exists, not rebuilding"));
    }

    // Removes the adapter but leaves the saved GUID, from which the next ensureWintun makes it
    // again under the same identity.
    probe.removeTun(false);
    EXPECT_FALSE(WintunStore::findByName("KYV", "KYV Adapter"));
    ASSERT_TRUE(probe.ensureWintun());
    made = WintunStore::findByName("KYV", "KYV Adapter");
    ASSERT_TRUE(made);
    EXPECT_EQ(strcasecmp(made->guid.c_str(), guid.c_str()), 0);
    EXPECT_FALSE(connection.wintunFailed());
}

TEST_F(WintunAdapterTest, StrayCopiesAreOurPoolsAdaptersWithALongerName)
{
    seed("KYV", "KYV Adapter");
    seed("KYV", "KYV Adapter 2");
    seed("Other", "KYV Adapter 3");
    // The exact name is the adapter itself and "KYV Adapter 3" is in another pool, so one copy is
    // left.
    EXPECT_EQ(probe.duplicates(), std::vector<std::string>{"KYV Adapter 2"});

    // One copy stays on removal; from two on they go.
    probe.removeTun(true);
    EXPECT_TRUE(WintunStore::findByName("KYV", "KYV Adapter 2"));
    EXPECT_FALSE(WintunStore::findByName("KYV", "KYV Adapter"));
    // Now there are two copies, 2 and 4, and both go even though the main adapter is already gone.
    seed("KYV", "KYV Adapter 4");
    probe.removeTun(true);
    EXPECT_FALSE(WintunStore::findByName("KYV", "KYV Adapter 2"));
    EXPECT_FALSE(WintunStore::findByName("KYV", "KYV Adapter 4"));
    EXPECT_TRUE(WintunStore::findByName("Other", "KYV Adapter 3"));
}

TEST_F(WintunAdapterTest, WithoutTheLibraryNoAdapterIsMadeAndTheFailureIsKept)
{
    // Must come before the first ensureWintun, so that no library has been loaded yet by this
    // connection.
    std::filesystem::remove(WinPath::toHost("C:\\Program Files\\KYV Connect\\wintun.dll"));
    ConsoleLogCapture log;
    EXPECT_FALSE(probe.ensureWintun());
    EXPECT_TRUE(connection.wintunFailed());
    EXPECT_TRUE(log.contains("Failed to create adapter, cannot load wintun.dll"));
    EXPECT_TRUE(WintunStore::all().empty());
}

// An adapter that exists but stays unopenable (183 from every creation):
// given up after its attempts, removed with its GUID on a thread of its
// own, and the service's end asked for once, so a restart makes it anew.
TEST_F(WintunAdapterTest, AnAdapterThatStaysUnopenableIsRemovedAndTheServiceEnded)
{
    NoticeOwner owner;
    probe.setOwner(&owner);
    // A known value, so the test can see it cleared by the removal and then not used again.
    VTSettings::saveSetting("tunadapterGUID", "{11111111-2222-4333-8444-555555555555}");
    int status = -1;
    runKyvsim({"wintun", "fault", "create", "183"}, &status);
    ASSERT_EQ(status, 0);
    ConsoleLogCapture log;
    EXPECT_FALSE(probe.ensureWintun());
    // The checks below read what the removal thread changes: the setting, the adapter list and the
    // shutdown count. Without the join they would race with it.
    probe.joinBrokenAdapterRemoval();
    // Cleared only after the removal has finished, and before the last ensureWintun, which needs
    // creation to work again.
    runKyvsim({"wintun", "fault", "clear"}, &status);
    EXPECT_TRUE(log.contains("Failed to create adapter 183"));
    size_t attempts = 0;
    for (size_t at = 0; (at = log.text().find("Still trying to get TUN adapter but failed 183", at)) != std::string::npos; ++at)
        ++attempts;
    EXPECT_EQ(attempts, 3u);
    EXPECT_TRUE(log.contains("previous TUN adapter was broken, removing GUID so a new one will be created"));
    EXPECT_EQ(VTSettings::getSetting("tunadapterGUID"), "");
    EXPECT_EQ(runKyvsim({"wintun", "list"}), "");
    // One request in all, not one for each of the three failed attempts.
    EXPECT_EQ(owner.shutdowns, 1);
    // The next creation makes a new one.
    ASSERT_TRUE(probe.ensureWintun());
    EXPECT_NE(VTSettings::getSetting("tunadapterGUID"), "{11111111-2222-4333-8444-555555555555}");
}

} // namespace
