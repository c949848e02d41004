/*
 * Checks the simulated Windows loader: which names and paths load, which procedures a module gives
 * out and which error is left after a failure. kyvsim changes the picture from outside by removing
 * libraries or procedures or making a procedure fail, and the loader calls in this process must
 * reflect that. Each test has its own simulated root, and LastError is read straight after the
 * failing call it belongs to.
 */
#include "platform/dll/LastError.h"
#include "platform/dll/SystemLibraries.h"
#include "platform/host/WinPath.h"
#include "platform/net/IpHelperRows.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace kyv::platform;

TEST(SystemLibraries, LoadsOnlyFromTheSystemFolder)
{
    SimRootGuard root;
    const auto search = SystemLibraries::LOAD_LIBRARY_SEARCH_SYSTEM32;
    // Library names ignore case: the upper-case spelling loads here and the lower-case one further
    // down.
    EXPECT_NE(SystemLibraries::LoadLibraryExW(u"IPHLPAPI.DLL", nullptr, search), nullptr);
    // A full path into the system folder needs no search flag.
    EXPECT_NE(SystemLibraries::LoadLibraryExW(u"C:\\Windows\\System32\\ntdll.dll", nullptr, 0), nullptr);
    // The search path and other folders are not simulated: they fail, never load.
    EXPECT_EQ(SystemLibraries::LoadLibraryExW(u"iphlpapi.dll", nullptr, 0), nullptr);
    EXPECT_EQ(LastError::get(), SystemLibraries::ERROR_MOD_NOT_FOUND);
    // The same file name loads from the system folder, but a full path is not redirected there.
    EXPECT_EQ(SystemLibraries::LoadLibraryExW(u"C:\\Program Files\\KYV Connect\\iphlpapi.dll", nullptr, search), nullptr);
    EXPECT_EQ(SystemLibraries::LoadLibraryExW(u"wireguard.dll", nullptr, search), nullptr);

    auto module = SystemLibraries::LoadLibraryExW(u"iphlpapi.dll", nullptr, search);
    EXPECT_NE(SystemLibraries::GetProcAddress(module, "CreateIpForwardEntry2"), nullptr);
    // Procedure names, unlike library names, must match in case.
    EXPECT_EQ(SystemLibraries::GetProcAddress(module, "createipforwardentry2"), nullptr);
    EXPECT_EQ(LastError::get(), SystemLibraries::ERROR_PROC_NOT_FOUND);
}

TEST(SystemLibraries, KyvsimTakesLibrariesAndProceduresAwayAndFaultsThem)
{
    SimRootGuard root;
    const auto search = SystemLibraries::LOAD_LIBRARY_SEARCH_SYSTEM32;
    int status = 0;
    runKyvsim({"dll", "remove", "setupapi.dll"}, &status);
    EXPECT_EQ(status, 0);
    runKyvsim({"dll", "remove", "iphlpapi.dll", "SetIfEntry"});
    runKyvsim({"dll", "fail", "SetIpInterfaceEntry", "5"});
    // The listing does not follow the order of the commands: iphlpapi.dll comes before
    // setupapi.dll although it was named later, and faults follow the missing entries.
    EXPECT_EQ(runKyvsim({"dll", "list"}),
              "missing iphlpapi.dll SetIfEntry\nmissing setupapi.dll\nfault SetIpInterfaceEntry 5\n");
    EXPECT_EQ(SystemLibraries::LoadLibraryExW(u"setupapi.dll", nullptr, search), nullptr);
    auto module = SystemLibraries::LoadLibraryExW(u"iphlpapi.dll", nullptr, search);
    // Taking one procedure away leaves its library loadable; only the lookup fails.
    EXPECT_EQ(SystemLibraries::GetProcAddress(module, "SetIfEntry"), nullptr);
    // A faulted procedure is still found and callable, unlike a removed one. The fault shows only
    // as its return value, here the 5 given to kyvsim.
    auto* set = reinterpret_cast<uint32_t (*)(MIB_IPINTERFACE_ROW*)>(SystemLibraries::GetProcAddress(module, "SetIpInterfaceEntry"));
    ASSERT_NE(set, nullptr);
    MIB_IPINTERFACE_ROW row{};
    row.Family = kAfInet;
    EXPECT_EQ(set(&row), 5u);

    // machine_query=0 takes the machine-type query away as Windows 10 lacks it.
    runKyvsim({"os", "machine_query=0"});
    auto kernel = SystemLibraries::LoadLibraryExW(u"kernel32.dll", nullptr, search);
    EXPECT_EQ(SystemLibraries::GetProcAddress(kernel, "GetMachineTypeAttributes"), nullptr);

    // Clearing lifts removals and faults together, so the list is empty and setupapi.dll loads
    // again.
    runKyvsim({"dll", "clear"});
    EXPECT_EQ(runKyvsim({"dll", "list"}), "");
    EXPECT_NE(SystemLibraries::LoadLibraryExW(u"setupapi.dll", nullptr, search), nullptr);
    runKyvsim({"dll", "bogus"}, &status);
    EXPECT_EQ(status, 2);
}

TEST(SystemLibraries, LoadsTheProductsOwnLibraryByItsFullPath)
{
    SimRootGuard root;
    const char16_t* path = u"C:/Program Files/KYV Connect/wireguard.dll";
    const auto search = SystemLibraries::LOAD_LIBRARY_SEARCH_SYSTEM32;
    // The file is not in the simulated root yet, so the full path fails first. The identical call
    // succeeds after the copy, which shows that the file's presence decides.
    EXPECT_EQ(SystemLibraries::LoadLibraryExW(path, nullptr, search), nullptr);
    EXPECT_EQ(LastError::get(), SystemLibraries::ERROR_MOD_NOT_FOUND);
    // Maps the Windows path to the real place under the simulated root; the loader is given the
    // same path with forward slashes.
    auto host = WinPath::toHost("C:\\Program Files\\KYV Connect\\wireguard.dll");
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file(SimRootGuard::binary("wireguard.dll"), host);

    auto module = SystemLibraries::LoadLibraryExW(path, nullptr, search);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(SystemLibraries::GetProcAddress(module, "WireGuardCreateAdapter"), nullptr);
    // Only its published procedures are there, and kyvsim can take one away.
    EXPECT_EQ(SystemLibraries::GetProcAddress(module, "SetLastError"), nullptr);
    EXPECT_EQ(LastError::get(), SystemLibraries::ERROR_PROC_NOT_FOUND);
    runKyvsim({"dll", "remove", "wireguard.dll", "WireGuardSetLogger"});
    // The module was loaded before the removal, so the lookup has to consult kyvsim's settings
    // each time and not only at load.
    EXPECT_EQ(SystemLibraries::GetProcAddress(module, "WireGuardSetLogger"), nullptr);
    runKyvsim({"dll", "clear"});
}
