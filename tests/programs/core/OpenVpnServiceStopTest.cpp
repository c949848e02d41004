// The core service with a real openvpn up, stopped by the service manager:
// the stop ends openvpn within the tester's limit and the service exits 0.
#include "CoreClient.h"
#include "CoreRun.h"

#include "core/protection/OvpnProfileWriter.h"
#include "core/vpn/VTVPNConn.h"
#include "core/vpn/openvpn/OpenVpnServerRig.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"
#include "platform/services/ServiceControlManager.h"
#include "support/KyvsimRun.h"
#include "support/PrivateNamespaces.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kyv::platform::ProcessLauncher;
using kyv::platform::Win32Error;
using kyv::platform::WinPath;
using SCM = kyv::platform::ServiceControlManager;

constexpr const char* kUser = "rig-user";
constexpr const char* kPassword = "rig-password-4d1f";

template <typename Check>
bool waitFor(Check check, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void writeOwnerOnly(const char* windowsPath, const std::string& text)
{
    const fs::path file = WinPath::toHost(windowsPath);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

class OpenVpnServiceStopTest : public ::testing::Test {
protected:
    // Starts the core service beside an openvpn the product launched before
    // it, connected to a server of the test's own; the body gets the
    // service once the core adopted that openvpn and was told Connected.
    void withAdoptedOpenvpn(const std::function<void(SCM::Handle&, ProcessLauncher::Started&)>& body)
    {
        if (const std::string why = OpenVpnServerRig::missing(); !why.empty())
            GTEST_SKIP() << why;
        for (const auto& [built, windows] : {std::pair{"kyvvpn", VTVPNConn::kOvpnProgram},
                                             std::pair{"wintun.dll", "C:\\Program Files\\KYV Connect\\wintun.dll"}})
            fs::create_symlink(SimRootGuard::binary(built), WinPath::toHost(windows));
        fs::create_directories(WinPath::toHost(VTVPNConn::kOvpnLog).parent_path());
        VTSettings::saveSetting("disableWatchdog", "x");
        VTSettings::saveSetting("shutdownLimitSeconds", "45");

        std::string skipped;
        const std::string problem = inPrivateNamespaces([&] {
            NamespaceProcessReaper reaper;
            OpenVpnServerRig rig(WinPath::toHost("C:\\rig"), kUser, kPassword, false);
            rig.setCredentialFile(WinPath::toHost(VTVPNConn::kOvpnAuthFile));
            if (const std::string why = rig.start(); !why.empty()) {
                if (rig.unavailable())
                    skipped = why;
                else
                    ADD_FAILURE() << why;
                return;
            }
            int status = -1;
            runKyvsim({"adapter", "add", "Rig Ethernet", "--type", "6", "--index", "17", "--address",
                       std::string(OpenVpnServerRig::kCoreSide) + "/24", "--gateway", OpenVpnServerRig::kServer},
                      &status);
            ASSERT_EQ(status, 0);
            runKyvsim({"route", "add", "0.0.0.0", "0.0.0.0", OpenVpnServerRig::kServer, "17"}, &status);
            ASSERT_EQ(status, 0);
            runKyvsim({"wintun", "add", "KYV", "KYV Adapter"}, &status);
            ASSERT_EQ(status, 0);

            // An openvpn the product launched before this start of the service.
            OvpnProfileWriter::Input input;
            input.profile = rig.backendProfile();
            input.hasCredentials = true;
            ASSERT_TRUE(OvpnProfileWriter::write(VTVPNConn::kOvpnProfile, OvpnProfileWriter::compose(input).text));
            writeOwnerOnly(VTVPNConn::kOvpnAuthFile, std::string(kUser) + "\n" + kPassword + "\n");
            writeOwnerOnly(VTVPNConn::kOvpnManagementPasswordFile, "adopted-management-7c2e91\n");
            const std::string line = std::string("\"") + VTVPNConn::kOvpnProgram + "\" --config \"" + VTVPNConn::kOvpnProfile +
                "\" --management 127.0.0.1 6733 \"" + VTVPNConn::kOvpnManagementPasswordFile +
                "\" --log \"" + VTVPNConn::kOvpnLog + "\" --dev-node \"KYV Adapter\"";
            ProcessLauncher::Options options;
            options.stdoutMode = ProcessLauncher::Stream::Null;
            ProcessLauncher::Started started;
            ASSERT_EQ(ProcessLauncher::start(line, options, started), Win32Error::kSuccess);
            ASSERT_TRUE(waitFor([] { return CoreRun::readFile(VTVPNConn::kOvpnLog).find("Initialization Sequence Completed") != std::string::npos; },
                                std::chrono::seconds(90)))
                << CoreRun::readFile(VTVPNConn::kOvpnLog) << rig.serverLog();
            fs::remove(WinPath::toHost(VTVPNConn::kOvpnAuthFile));

            CoreRun::defineService();
            setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
            SCM::Handle service;
            ASSERT_EQ(SCM::openService("KYV Connect", 0xF01FF, service), Win32Error::kSuccess);
            ASSERT_EQ(SCM::startService(service), Win32Error::kSuccess);
            const bool adopted = waitFor(
                [] { return CoreRun::coreLog().find("VPN: Openvpn is connected, so notifying gui") != std::string::npos; },
                std::chrono::seconds(90));
            EXPECT_TRUE(adopted) << CoreRun::coreLog();
            body(service, started);
            unsetenv("KYV_SIM_ACCOUNT");
        });
        if (!problem.empty())
            GTEST_SKIP() << problem;
        if (!skipped.empty())
            GTEST_SKIP() << skipped;
    }

    CoreRun m_core;
};

TEST_F(OpenVpnServiceStopTest, AStopWithOpenvpnUpEndsItWithinTheLimitAndExitsWithZero)
{
    withAdoptedOpenvpn([](SCM::Handle& service, ProcessLauncher::Started& started) {
        SCM::Status status2;
        SCM::queryStatus(service, status2);
        const pid_t core = static_cast<pid_t>(status2.processId);
        EXPECT_EQ(SCM::controlService(service, SCM::kControlStop, status2), Win32Error::kSuccess);
        const bool stopped = waitFor(
            [&] { return SCM::queryStatus(service, status2) == Win32Error::kSuccess && status2.currentState == SCM::kStopped; },
            std::chrono::seconds(120));
        // The log is whole once the process is gone.
        waitFor([&] { return core == 0 || !CoreRun::running(core); }, std::chrono::seconds(30));
        const std::string log = CoreRun::coreLog();
        ASSERT_TRUE(stopped) << log;
        EXPECT_EQ(status2.win32ExitCode, 0u);
        EXPECT_EQ(status2.processExitCode, std::nullopt);
        const size_t cleanup = log.find("cleanup: starting cleanup");
        ASSERT_NE(cleanup, std::string::npos) << log;
        // openvpn's own word that the signal of the clean-up ends it; when the
        // exit's kill of the adopted process came before that word, the
        // core's note that the signal went over the management connection.
        EXPECT_TRUE(log.find(",EXITING,SIGTERM,", cleanup) != std::string::npos || log.find("just running kill command after sigterm was sent to socket", cleanup) != std::string::npos)
            << log;
        EXPECT_NE(log.find("waiting 45 seconds to fully shutdown"), std::string::npos) << log;
        EXPECT_EQ(log.find("failed to shutdown in"), std::string::npos) << log;
        // The openvpn the core adopted is this test's child: it is gone from
        // the process table once it has ended and been reaped, which can come
        // just after the core's own end under load.
        started.process.wait(30000);
        EXPECT_EQ(VTProcess::getProcessId("kyvvpn.exe"), 0u);
        EXPECT_FALSE(fs::exists(WinPath::toHost(VTVPNConn::kOvpnManagementPasswordFile)));
    });
}

// openvpn reported its tunnel address while the service started, before
// any front end was there: a front end that comes later hears it with the
// state.
TEST_F(OpenVpnServiceStopTest, AFrontEndThatComesAfterTheAdoptionHearsTheTunnelAddress)
{
    withAdoptedOpenvpn([](SCM::Handle& service, ProcessLauncher::Started& started) {
        const int port = CoreRun::waitForPort();
        ASSERT_NE(port, 0);
        // The connection's reports go out in order, the address between the
        // Connected of openvpn's state line and that of the adoption: once
        // both went out, the address went to no one.
        EXPECT_TRUE(waitFor([] { return linesWith(CoreRun::coreLog(), "NotifyStatusChange changing to Connected").size() >= 2; },
                            std::chrono::seconds(60)))
            << CoreRun::coreLog();
        {
            CoreClient gui(port);
            ASSERT_TRUE(gui.connected());
            gui.send("{\"cmd\":0}\n");
            EXPECT_GE(gui.waitFor(
                          [](json_object* m) {
                              return CoreClient::intOf(m, "code") == 3 &&
                                  CoreClient::textOf(m, "ip") == OpenVpnServerRig::kClientTunnel;
                          },
                          0, std::chrono::seconds(30)),
                      0)
                << CoreRun::coreLog();
        }
        SCM::Status status;
        EXPECT_EQ(SCM::controlService(service, SCM::kControlStop, status), Win32Error::kSuccess);
        EXPECT_TRUE(waitFor(
            [&] { return SCM::queryStatus(service, status) == Win32Error::kSuccess && status.currentState == SCM::kStopped; },
            std::chrono::seconds(120)));
        started.process.wait(30000);
    });
}

} // namespace
