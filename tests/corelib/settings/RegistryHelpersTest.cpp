/*
 * Checks the registry layer and the helpers built on it, from raw buffer sizes up to name lookups
 * in the sign-in caches. Tests seed keys directly or through the kyvsim tool, call a helper, and
 * compare both its result and the lines it logged. Injected faults make a single registry
 * operation fail, to show which step a helper reports and whether it goes on. Which physical key a
 * path reaches depends on the view, so the same short path can exist for one helper and be missing
 * for another.
 */
#include "SettingsFixture.h"

#include "corelib/VTSettings.h"
#include "platform/sim/RegistryFaults.h"

#include <atomic>
#include <thread>

namespace {

using Registry = kyv::platform::Registry;
using kyv::platform::RegistryFaults;
using kyv::platform::Win32Error;
// Seeding goes through the 64-bit view, where nothing is redirected, so a 32-bit key has to be
// spelled out with WOW6432Node.
constexpr auto kNative = Registry::View::Native64;

// Missing parents are created along the way, which the nested paths below rely on. The assertion
// only leaves this helper; the calling test would go on after a failure.
void makeKey(const std::string& key)
{
    ASSERT_EQ(Registry::createKey(key, kNative), Win32Error::kSuccess) << key;
}

// Counts overlapping matches, because the search resumes one character after each hit: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(SettingsTest, RegistryKeepsRawBytesAndFollowsTheBufferRules)
{
    makeKey("HKLM\\SOFTWARE\\Test");
    put("Text", Registry::Value::text("abc"), "HKLM\\SOFTWARE\\Test");
    Registry::Key key;
    // Opened in a different letter case than it was created, since key names compare without case.
    // The same holds for the value name "TEXT" below.
    ASSERT_EQ(Registry::openKey(Registry::Root::LocalMachine, "software\\TEST", kNative, Registry::Access::Read, key),
              Win32Error::kSuccess);

    uint32_t type = 0, size = 0;
    // A null buffer asks only for the type and the size.
    EXPECT_EQ(Registry::queryValue(key, "TEXT", &type, nullptr, &size), Win32Error::kSuccess);
    EXPECT_EQ(type, Registry::REG_SZ_TYPE);
    EXPECT_EQ(size, 3u); // as stored, no NUL
    char small[2];
    // The size is both input and output: it must hold the capacity before the call and holds the
    // needed size after it. Two bytes cannot take "abc", so the call fails but still reports 3.
    size = sizeof small;
    EXPECT_EQ(Registry::queryValue(key, "Text", &type, small, &size), Win32Error::kMoreData);
    EXPECT_EQ(size, 3u);
    const uint32_t strings = Registry::typeBit(Registry::REG_SZ_TYPE);
    // Unlike queryValue, this call promises terminated text, so it asks for one byte more than the
    // three stored.
    EXPECT_EQ(Registry::getValueData(key, "Text", strings, nullptr, nullptr, &size), Win32Error::kSuccess);
    EXPECT_EQ(size, 4u); // the guaranteed NUL
    // The mask lists the accepted types. A text value read with only the DWORD bit set is refused
    // and not converted.
    EXPECT_EQ(Registry::getValueData(key, "Text", Registry::typeBit(Registry::REG_DWORD_TYPE), nullptr, nullptr, &size),
              Win32Error::kUnsupportedType);
    EXPECT_EQ(Registry::queryValue(key, "Missing", &type, nullptr, &size), Win32Error::kFileNotFound);

    // A key opened for reading refuses writes.
    EXPECT_EQ(Registry::setValue(key, "Text", Registry::Value::text("x")), Win32Error::kAccessDenied);
    EXPECT_EQ(Registry::deleteValue(key, "Text"), Win32Error::kAccessDenied);
    key.close();
    // Closing invalidates the handle, so later use gives an error and no stale data.
    EXPECT_EQ(Registry::queryValue(key, "Text", &type, nullptr, &size), Win32Error::kInvalidHandle);
}

TEST_F(SettingsTest, GeneralHelpersReadTheirViews)
{
    makeKey("HKLM\\SOFTWARE\\WOW6432Node\\Vendor");
    put("Path", Registry::Value::text("%ProgramFiles%\\x", Registry::REG_EXPAND_SZ_TYPE, true),
        "HKLM\\SOFTWARE\\WOW6432Node\\Vendor");
    put("Count", Registry::Value::dword(7), "HKLM\\SOFTWARE\\WOW6432Node\\Vendor");
    // Created under WOW6432Node but found by the short path, so this helper reads the 32-bit view.
    // The closing NUL is dropped and %ProgramFiles% is left unexpanded.
    EXPECT_EQ(VTSettings::getRegistryString(VTSettings::RootKey::LocalMachine, "SOFTWARE\\Vendor", "Path"),
              "%ProgramFiles%\\x");
    // A value that is not text reads as empty, the same result as for a missing one.
    EXPECT_EQ(VTSettings::getRegistryString(VTSettings::RootKey::LocalMachine, "SOFTWARE\\Vendor", "Count"), "");

    // 64-bit: the short path is a different key.
    EXPECT_EQ(VTSettings::getRegistryValue64(VTSettings::RootKey::LocalMachine, "SOFTWARE\\Vendor", "Path"),
              "Unable to open 64 bit key");
    const std::string wow = "SOFTWARE\\WOW6432Node\\Vendor";
    EXPECT_EQ(VTSettings::getRegistryValue64(VTSettings::RootKey::LocalMachine, wow, "Path"), "%ProgramFiles%\\x");
    // The raw bytes are returned as text up to the first zero byte. The DWORD 7 is stored as 07 00
    // 00 00, so one character remains.
    EXPECT_EQ(VTSettings::getRegistryValue64(VTSettings::RootKey::LocalMachine, wow, "Count"), "\x07");
    // Failures come back as message text in the return value, so the wording is part of what
    // callers see.
    EXPECT_EQ(VTSettings::getRegistryValue64(VTSettings::RootKey::LocalMachine, wow, "Missing"),
              "Unable to get data size, error is 2 size is 0");
    // The injected fault lets the size query pass and fails the read of the data, which has a
    // message of its own.
    RegistryFaults::set("HKLM\\" + wow, kNative, Registry::Operation::ReadValue, "Path", Win32Error::kAccessDenied);
    EXPECT_EQ(VTSettings::getRegistryValue64(VTSettings::RootKey::LocalMachine, wow, "Path"), "Unable to get data");

    // Existence does not depend on the type: the DWORD counts although the text helper reads it as
    // empty.
    EXPECT_TRUE(VTSettings::registryValueExists(VTSettings::RootKey::LocalMachine, wow, "Count"));
    EXPECT_FALSE(VTSettings::registryValueExists(VTSettings::RootKey::LocalMachine, wow, "Missing"));
    EXPECT_FALSE(VTSettings::registryValueExists(VTSettings::RootKey::LocalMachine, "SOFTWARE\\Nowhere", "Count"));
}

TEST_F(SettingsTest, DnsForwardersSplitOnlyTheDataRead)
{
    const std::string path = "SYSTEM\\CurrentControlSet\\Services\\DNS\\Parameters";
    makeKey("HKLM\\" + path);
    struct Case {
        Registry::Value value;
        std::vector<std::string> expected;
    };
    // The third row has no closing NUL: 7 + 1 + 7 = 15 bytes, and the last entry must end where
    // the data ends. In the fourth row the empty string after "a" closes the list, so "b" is
    // ignored. Plain text is not taken as a list of one.
    const std::vector<Case> cases = {
        {Registry::Value::multiText({"10.0.0.1", "10.0.0.2"}), {"10.0.0.1", "10.0.0.2"}},
        {Registry::Value::multiText({}), {}},
        {{Registry::REG_MULTI_SZ_TYPE, std::string("1.1.1.1\0"
                                                   "8.8.8.8",
                                                   15)},
         {"1.1.1.1", "8.8.8.8"}},
        {{Registry::REG_MULTI_SZ_TYPE, std::string("a\0\0b\0\0", 6)}, {"a"}},
        {{Registry::REG_MULTI_SZ_TYPE, ""}, {}},
        {Registry::Value::text("10.0.0.1"), {}},
    };
    startCapture();
    for (const Case& c : cases) {
        // Each round overwrites the same value, so a result left over from the previous row would
        // show up as a mismatch.
        put("Forwarders", c.value, ("HKLM\\" + path).c_str());
        EXPECT_EQ(VTSettings::getDnsForwarders(VTSettings::RootKey::LocalMachine, path, "Forwarders"), c.expected);
    }
    EXPECT_TRUE(VTSettings::getDnsForwarders(VTSettings::RootKey::LocalMachine, path, "Other").empty());
    EXPECT_TRUE(VTSettings::getDnsForwarders(VTSettings::RootKey::LocalMachine, "SYSTEM\\Nowhere", "Forwarders").empty());
    std::string log = capturedLog();
    // Only the missing value and the missing key are logged this way. Empty lists and the wrong
    // type pass without such a line.
    EXPECT_EQ(count(log, "to get DNS Forwarders"), 2u) << log;
    EXPECT_NE(log.find("Unable to find key for " + path + " to get DNS Forwarders"), std::string::npos);
    EXPECT_NE(log.find("Unable to open key for SYSTEM\\Nowhere to get DNS Forwarders"), std::string::npos);
}

TEST_F(SettingsTest, SubkeysListInOrderAndAFailedIndexIsSkipped)
{
    for (const char* name : {"Zeta", "alpha", "Mid"})
        makeKey(std::string("HKLM\\SOFTWARE\\Sessions\\") + name);
    // The order is that of creation, not the alphabet, so callers must not expect a sorted list.
    EXPECT_EQ(VTSettings::getSubkeys("SOFTWARE\\Sessions"), (std::vector<std::string>{"Zeta", "alpha", "Mid"}));
    EXPECT_TRUE(VTSettings::getSubkeys("SOFTWARE\\Missing").empty());

    // For EnumKey the fault is tied to an index: 1 is "alpha". The loop must continue to index 2,
    // so one unreadable subkey costs only its own entry.
    RegistryFaults::set("HKLM\\SOFTWARE\\Sessions", kNative, Registry::Operation::EnumKey, "1", Win32Error::kAccessDenied);
    startCapture();
    EXPECT_EQ(VTSettings::getSubkeys("SOFTWARE\\Sessions"), (std::vector<std::string>{"Zeta", "Mid"}));
    std::string log = capturedLog();
    EXPECT_EQ(count(log, "Cannot enumerate subkeys: RegEnumKeyEx failed: error:5"), 1u) << log;

    // Without the key's information there is no count to loop over, so this failure empties the
    // whole list.
    RegistryFaults::set("HKLM\\SOFTWARE\\Sessions", kNative, Registry::Operation::QueryInfo, "", Win32Error::kAccessDenied);
    startCapture();
    EXPECT_TRUE(VTSettings::getSubkeys("SOFTWARE\\Sessions").empty());
    log = capturedLog();
    EXPECT_NE(log.find("RegQueryInfoKey failed while preparing for subkey enumeration, error:5"), std::string::npos);
}

TEST_F(SettingsTest, DeleteRegistryKeyLeavesAKeyThatHasChildren)
{
    makeKey("HKLM\\SOFTWARE\\Test\\Parent\\Child");
    makeKey("HKLM\\SOFTWARE\\Test\\Leaf");
    startCapture();
    // The parent path carries its own trailing backslash, because the helper joins the two parts
    // as they are; the logged path shows the result.
    VTSettings::deleteRegistryKey("SOFTWARE\\Test\\", "Parent");
    VTSettings::deleteRegistryKey("SOFTWARE\\Test\\", "Leaf");
    VTSettings::deleteRegistryKey("SOFTWARE\\Absent\\", "Leaf");
    std::string log = capturedLog();
    EXPECT_TRUE(Registry::keyExists("HKLM\\SOFTWARE\\Test\\Parent\\Child", kNative));
    EXPECT_FALSE(Registry::keyExists("HKLM\\SOFTWARE\\Test\\Leaf", kNative));
    EXPECT_NE(log.find("Error deleting registry tree: SOFTWARE\\Test\\Parent result: 5"), std::string::npos) << log;
    EXPECT_NE(log.find("Error opening registry key to delete: SOFTWARE\\Absent\\ result: 2"), std::string::npos) << log;
    // Exactly two errors: the refused parent and the absent path. Deleting the leaf logs none.
    EXPECT_EQ(count(log, "Error"), 2u) << log;
}

TEST_F(SettingsTest, IdentityNameComesFromTheSignInCaches)
{
    const std::string logon = "HKLM\\SOFTWARE\\Microsoft\\IdentityStore\\LogonCache\\";
    const std::string cache = "HKLM\\SOFTWARE\\Microsoft\\IdentityStore\\Cache\\";
    // Asked before either cache exists, so missing keys must give an empty name.
    EXPECT_EQ(VTSettings::getIdentityName("AzureAD", "jdoe"), "");

    // The identity cache: both names must match exactly.
    const std::string entry = cache + "S-1-12-1\\IdentityCache\\E1";
    makeKey(entry);
    // Stored with a closing NUL while SAMName has none; the exact comparison has to work for both
    // forms.
    put("ProviderName", Registry::Value::text("AzureAD", Registry::REG_SZ_TYPE, true), entry.c_str());
    put("SAMName", Registry::Value::text("jdoe"), entry.c_str());
    put("UserName", Registry::Value::text("jdoe@example.com"), entry.c_str());
    EXPECT_EQ(VTSettings::getIdentityName("AzureAD", "jdoe"), "jdoe@example.com");
    EXPECT_EQ(VTSettings::getIdentityName("azuread", "jdoe"), "");
    EXPECT_EQ(VTSettings::getIdentityName("AzureAD", "JDOE"), "");

    // The logon cache comes first.
    const std::string sam = logon + "B16898C6\\SubPkgs\\AzureAD\\SAM_Name\\jdoe";
    makeKey(sam);
    put("IdentityName", Registry::Value::text("john.doe@example.com"), sam.c_str());
    EXPECT_EQ(VTSettings::getIdentityName("AzureAD", "jdoe"), "john.doe@example.com");

    // Its read fails: the search goes on in the identity cache.
    RegistryFaults::set(sam, kNative, Registry::Operation::ReadValue, "IdentityName", Win32Error::kAccessDenied);
    EXPECT_EQ(VTSettings::getIdentityName("AzureAD", "jdoe"), "jdoe@example.com");
}

TEST_F(SettingsTest, KyvsimRegVerbsSeedAndShowEveryType)
{
    const std::string key = "HKLM\\SOFTWARE\\Seeded";
    EXPECT_EQ(kyvsim({"reg", "set", key, "Name", "x"}), 2); // writes never create keys
    // Without a value name the verb creates the key itself, which has to come before any value is
    // set.
    ASSERT_EQ(kyvsim({"reg", "set", key}), 0);
    ASSERT_EQ(kyvsim({"reg", "set", "--type", "REG_DWORD", key, "Count", "42"}), 0);
    // The tool receives the four characters a, backslash, 0 and b, and turns the middle pair into
    // the separator between two entries.
    ASSERT_EQ(kyvsim({"reg", "set", "--type", "REG_MULTI_SZ", key, "List", "a\\0b"}), 0);
    ASSERT_EQ(kyvsim({"reg", "set", "--type", "REG_BINARY", key, "Blob", "00ff"}), 0);
    ASSERT_EQ(kyvsim({"reg", "set", key + "\\Child"}), 0);
    // Seeded by the tool and read by a product helper, so both must agree on the list format and
    // on the 64-bit view.
    EXPECT_EQ(VTSettings::getDnsForwarders(VTSettings::RootKey::LocalMachine, "SOFTWARE\\Seeded", "List"),
              (std::vector<std::string>{"a", "b"}));
    Registry::Value blob;
    ASSERT_EQ(Registry::getValue(key, "Blob", kNative, blob), Win32Error::kSuccess);
    // The length is given explicitly because the data begins with a zero byte, which would
    // otherwise end the string at once.
    EXPECT_EQ(blob.data, std::string("\0\xff", 2));

    std::string out;
    ASSERT_EQ(kyvsim({"reg", "list", key}, &out), 0);
    // Subkeys come first, marked by a trailing backslash, then the values in the order they were
    // written. Lists and binary data are printed in the form that set accepts.
    EXPECT_EQ(out, "Child\\\nCount\tREG_DWORD\t42\nList\tREG_MULTI_SZ\ta\\0b\nBlob\tREG_BINARY\t00ff\n");
    EXPECT_EQ(kyvsim({"reg", "del", key}), 5); // still has a subkey
    ASSERT_EQ(kyvsim({"reg", "del", key + "\\Child"}), 0);
    ASSERT_EQ(kyvsim({"reg", "del", key}), 0);
    // The exit code 2 covers a missing key here and an unknown verb below, so it does not tell the
    // two apart.
    EXPECT_EQ(kyvsim({"reg", "get", key, "Count"}), 2);
    EXPECT_EQ(kyvsim({"reg", "bogus", key}), 2);
}

TEST_F(SettingsTest, ViewsReachThePhysicalKeysWindowsUses)
{
    struct Case {
        const char* key;
        Registry::View view;
        const char* physical;
    };
    // The 32-bit view inserts WOW6432Node after SOFTWARE, but not a second time when the path
    // already names it, and not under SYSTEM or HKCU. Long root names are shortened and slashes
    // turned into backslashes, while the letter case of the rest is kept.
    const Case cases[] = {
        {"HKLM\\SOFTWARE\\KYV\\KYV Connect", Registry::View::Wow32, "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect"},
        {"HKEY_LOCAL_MACHINE\\software\\wow6432node\\KYV", Registry::View::Wow32, "HKLM\\software\\wow6432node\\KYV"},
        {"HKLM\\SOFTWARE\\KYV\\KYV Connect", Registry::View::Native64, "HKLM\\SOFTWARE\\KYV\\KYV Connect"},
        {"HKLM\\SYSTEM\\CurrentControlSet", Registry::View::Wow32, "HKLM\\SYSTEM\\CurrentControlSet"},
        {"HKCU/Software/X", Registry::View::Wow32, "HKCU\\Software\\X"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Registry::physicalKey(c.key, c.view), c.physical) << c.key;
}

TEST_F(SettingsTest, ThreadsReadAndWriteTheStoreAtOnce)
{
    startCapture();
    std::vector<std::thread> threads;
    // Each thread writes its own value, so a read must return what that thread has just saved. Any
    // other result means that another thread's update was lost or mixed in. The counter is shared,
    // hence atomic.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            const std::string name = "thread" + std::to_string(t);
            for (int i = 0; i < 50; ++i) {
                VTSettings::saveSetting(name, std::to_string(i));
                if (VTSettings::getSetting(name) != std::to_string(i))
                    ++wrong;
            }
        });
    // All threads must end before the capture is closed, since every save may still write to the
    // log.
    for (auto& thread : threads)
        thread.join();
    capturedLog();
    EXPECT_EQ(wrong, 0);
}
