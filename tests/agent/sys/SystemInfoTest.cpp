/*
 * Checks what the agent reads from the machine and how it builds PowerShell scripts. The system
 * queries are steered by MachineFacts, whose settings add up within a test, so the order of the
 * steps matters; each test that sets them starts from a new SimRootGuard. The certificate test
 * makes its own certificate, the script tests only compare strings, and the last test starts a
 * real process and kills it by image name.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>

#include "agent/sys/PowerShell.h"
#include "agent/sys/SystemInformation.h"
#include "platform/sim/MachineFacts.h"
#include "support/SimRootGuard.h"

using namespace kyv::agent::sys;
using kyv::platform::MachineFacts;

TEST(AgentSystemInfo, VersionDistroAndArchitecture)
{
    SimRootGuard root;
    EXPECT_EQ(SystemInformation::OSVersion().value, "10.0.22631");
    EXPECT_EQ(SystemInformation::OSDistro().value, "Workstation");
    EXPECT_EQ(SystemInformation::CPUArch().value, "x64");
    // The prefix keeps "Windows NT 10.0" and leaves out the build number 22631.
    EXPECT_EQ(SystemInformation::UserAgentPrefix(), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");

    MachineFacts::set("architecture", "arm64");
    EXPECT_EQ(SystemInformation::CPUArch().value, "arm64");
    MachineFacts::set("build", "19045"); // Windows 10: machine attributes are not asked
    EXPECT_EQ(SystemInformation::CPUArch().value, "x64");
    MachineFacts::set("build", "22631");
    MachineFacts::set("machine_query", "0");
    // The architecture fact is still arm64 and the build is 22631 again, so x64 is the fallback
    // for a failed machine query.
    EXPECT_EQ(SystemInformation::CPUArch().value, "x64");

    MachineFacts::set("product_type", "3");
    EXPECT_EQ(SystemInformation::OSDistro().value, "Server");
    MachineFacts::set("version_query", "0");
    EXPECT_TRUE(SystemInformation::OSVersion().err);
    // Without a version the build cannot be compared, so CPUArch fails instead of falling back to
    // x64, and the user agent shows "Unknown".
    EXPECT_TRUE(SystemInformation::CPUArch().err);
    EXPECT_EQ(SystemInformation::UserAgentPrefix(), "Mozilla/5.0 (Windows NT 10.0; Win64; Unknown)");
}

TEST(AgentSystemInfo, DomainMembership)
{
    SimRootGuard root;
    MachineFacts::set("join_status", "3");
    EXPECT_TRUE(SystemInformation::DeviceInDomain().value);
    MachineFacts::set("join_status", "2");
    EXPECT_FALSE(SystemInformation::DeviceInDomain().value);
    MachineFacts::set("join_status", "");
    auto failed = SystemInformation::DeviceInDomain();
    // Just the start of the text is compared; the error number behind it is left open.
    EXPECT_EQ(failed.err.text().rfind("deviceInDomain: NetGetJoinInformation failed with error: ", 0), 0u);
}

TEST(AgentSystemInfo, CertificateValidityIsInclusive)
{
    // A throwaway key signs its own certificate; what matters to the checks below is the validity
    // period.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    const std::time_t notBefore = 1700000000, notAfter = 1800000000;
    ASN1_TIME_set(X509_getm_notBefore(cert), notBefore);
    ASN1_TIME_set(X509_getm_notAfter(cert), notAfter);
    X509_set_pubkey(cert, key);
    // The signature covers the dates and the public key, so signing has to come after they are
    // set.
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data pointer belongs to the BIO, so the text is copied out before BIO_free.
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);

    using clock = std::chrono::system_clock;
    // Both ends count as valid: 1800000000 passes and 1800000001 does not, while 1700000000 passes
    // and 1699999999 does not.
    EXPECT_TRUE(SystemInformation::IsCertValid(clock::from_time_t(notAfter), pem).value);
    EXPECT_FALSE(SystemInformation::IsCertValid(clock::from_time_t(notAfter + 1), pem).value);
    EXPECT_TRUE(SystemInformation::IsCertValid(clock::from_time_t(notBefore), pem).value);
    EXPECT_FALSE(SystemInformation::IsCertValid(clock::from_time_t(notBefore - 1), pem).value);
    auto none = SystemInformation::IsCertValid(clock::now(), "no pem here");
    EXPECT_EQ(none.err.text(), "IsCertValid: failed to decode data");
    // A PEM block that is well formed but holds no certificate gives the same error as text
    // without PEM.
    auto notCert = SystemInformation::IsCertValid(clock::now(), "-----BEGIN DATA-----\nAAAA\n-----END DATA-----\n");
    EXPECT_EQ(notCert.err.text(), "IsCertValid: failed to decode data");
}

TEST(AgentPowerShell, ValuesNeverRunAsCode)
{
    EXPECT_EQ(PowerShell::quote("C:\\a b\\it's"), "'C:\\a b\\it''s'");
    // The bytes E2 80 99 are the typographic quote U+2019, which PowerShell also accepts as a
    // single quote, so it is doubled like the plain one.
    EXPECT_EQ(PowerShell::quote("x\xE2\x80\x99y"), "'x\xE2\x80\x99\xE2\x80\x99y'");

    std::string hostile = "C:\\x$(Remove-Item C:\\ -Recurse)\";calc;\"'";
    std::string script = PowerShell::secureFileScript(hostile);
    // Inside single quotes PowerShell expands neither $( ) nor double quotes, so those stay as
    // they are. Of the three quotes at the end, two stand for the one in the value and the third
    // closes the literal.
    EXPECT_EQ(script.rfind("$OrigFilePath = 'C:\\x$(Remove-Item C:\\ -Recurse)\";calc;\"'''\n", 0), 0u) << script;
    EXPECT_NE(script.find("FileSystemAccessRule('SYSTEM', 'FullControl', 'Allow')"), std::string::npos);
    EXPECT_NE(PowerShell::restoreFilePermissionsScript(hostile).find("$FilePath = 'C:\\x$(Remove-Item"), std::string::npos);

    std::string profile = PowerShell::setNetworkProfileScript("Ethernet'; calc; '", NetworkCategory::NETWORK_CATEGORY_DOMAIN_JOINED);
    // Both quotes of the alias are doubled, so "; calc;" stays inside the string and the next
    // statement starts on a line of its own.
    EXPECT_EQ(profile.rfind("$interfaceAlias = 'Ethernet''; calc; '''\n$netcategory = 'Domain'\n$timeoutSeconds = 128\n", 0), 0u)
        << profile;
    // The script travels as one argument after -Command, so no further command line quoting is
    // part of it.
    EXPECT_EQ(PowerShell::commandLine("s"), (std::vector<std::string>{"powershell.exe", "-ExecutionPolicy", "Unrestricted",
                                                                      "-NoProfile", "-NonInteractive", "-Command", "s"}));
    EXPECT_EQ(NetworkCategoryToStr(NetworkCategory::NETWORK_CATEGORY_PRIVATE), "Private");
    // A value outside the enumeration gives an empty name.
    EXPECT_EQ(NetworkCategoryToStr(static_cast<NetworkCategory>(7)), "");
}

#include <unistd.h>

#include <filesystem>

#include "platform/processes/ProcessLauncher.h"
#include "platform/host/WinPath.h"

TEST(AgentSystemInfo, KillProcessByImageName)
{
    SimRootGuard root;
    using kyv::platform::Process;
    using kyv::platform::ProcessLauncher;
    // An image name of its own, so that no other program of the host is hit.
    const std::string image = "kyvsleeper" + std::to_string(::getpid()) + ".exe";
    const std::string program = "C:\\Program Files\\KYV Connect\\" + image;
    // The copy makes the running process carry the unique image name. copy_file creates no
    // folders, so the target folder must already be there.
    std::filesystem::copy_file("/bin/sleep", kyv::platform::WinPath::toHost(program));
    ProcessLauncher::Started started;
    // The path contains blanks, so it is quoted to keep it apart from the argument 30.
    ASSERT_EQ(ProcessLauncher::start("\"" + program + "\" 30", {}, started), 0u);
    EXPECT_EQ(SystemInformation::GetProcessPid(image).value, static_cast<std::int64_t>(started.process.id()));
    EXPECT_FALSE(SystemInformation::KillProcess(image));
    EXPECT_EQ(started.process.wait(5000), Process::kWaitObject0);
    std::uint32_t code = 0;
    ASSERT_TRUE(started.process.exitCode(code));
    // A sleep that ran to its end would exit with 0, so 1 shows that the process was terminated.
    EXPECT_EQ(code, 1u);
    auto none = SystemInformation::KillProcess("nothing-like-it.exe");
    EXPECT_EQ(none.text().rfind("failed to find process PID for nothing-like-it.exe with error: GetProcessPid: ", 0), 0u) << none.text();
}
