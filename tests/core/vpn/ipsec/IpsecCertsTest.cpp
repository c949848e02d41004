/*
 * Checks how the connection installs and removes the certificates for IPsec, using real keys and
 * certificates that the openssl tool makes for each test. The CA is added to the ROOT store first;
 * the machine certificate and its key then go to MY as a passphrase-protected bundle that certutil
 * imports. The tests look at the stores, the stored fingerprints, the journal of certutil runs and
 * the logs. They also cover input that fails halfway and removal on a Windows server.
 */
#include "IpsecFixture.h"

#include "corelib/VTSettings.h"
#include "platform/certs/MachineCertStore.h"
#include "platform/sim/StandinCommands.h"
#include "support/ConsoleLogCapture.h"
#include "support/ShellOutput.h"

#include <algorithm>
#include <cctype>

using kyv::platform::MachineCertStore;
using kyv::platform::StandinCommands;

namespace {

// Read as binary because it also loads DER, which must stay byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string readText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// openssl's SHA-1 fingerprint in the settings' form: lower case, no colons.
std::string opensslFingerprint(const std::filesystem::path& pem)
{
    std::string text = shellOutput("openssl x509 -noout -fingerprint -sha1 -in '" + pem.string() + "'");
    // The label before "=" has to go first, since words such as "Fingerprint" contain letters that
    // are hex digits themselves. After that the filter drops colons and the newline: "AB:0C"
    // becomes "ab0c".
    text = text.substr(text.find('=') + 1);
    std::string hex;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// Compares the whole DER encoding, so another certificate with the same subject does not count as
// a match.
bool holds(const char* store, const std::string& der)
{
    std::vector<MachineCertStore::Certificate> all;
    MachineCertStore::list(store, all);
    return std::any_of(all.begin(), all.end(), [&](const auto& c) { return c.der == der; });
}

// Writes the DER file beside the PEM and reads it back, which gives the form the store's entries
// are compared in. A second call for the same PEM overwrites that file.
std::string derOf(const std::filesystem::path& pem)
{
    const std::filesystem::path der = pem.string() + ".der";
    shellOutput("openssl x509 -in '" + pem.string() + "' -outform DER -out '" + der.string() + "'");
    return readText(der);
}

} // namespace

// A gateway CA and a machine certificate with its key, made by the openssl tool.
class IpsecCertsTest : public IpsecTest {
protected:
    void SetUp() override
    {
        IpsecTest::SetUp();
        m_pki = m_root.root() / "pki";
        std::filesystem::create_directories(m_pki);
        // The opening quote stands here and the closing one after each file name, so dir +
        // "ca.key'" forms one quoted shell word. A use of dir without the closing quote would
        // break the command.
        const std::string dir = "'" + m_pki.string() + "/";
        int status = -1;
        shellOutput("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Test Gateway CA' -keyout " + dir +
                        "ca.key' -out " + dir + "ca.pem' 2>&1",
                    &status);
        ASSERT_EQ(status, 0);
        // Makes a request and lets the CA sign it; the "&&" makes the status cover both steps.
        // -CAcreateserial is needed because the new CA has no serial number file yet.
        shellOutput("openssl req -newkey rsa:2048 -nodes -subj '/CN=machine-1' -keyout " + dir + "machine.key' -out " +
                        dir + "machine.csr' 2>&1 && openssl x509 -req -days 2 -in " + dir + "machine.csr' -CA " + dir +
                        "ca.pem' -CAkey " + dir + "ca.key' -CAcreateserial -out " + dir + "machine.pem' 2>&1",
                    &status);
        ASSERT_EQ(status, 0);
    }

    std::string pem(const char* name) { return readText(m_pki / name); }

    std::filesystem::path m_pki;
};

TEST_F(IpsecCertsTest, TheCaGoesToRootAndTheMachineCertificateWithItsKeyToMy)
{
    VTVPNConn connection;
    connection.setConnectionCerts(pem("ca.pem"), pem("machine.pem"), pem("machine.key"));
    std::string logged;
    {
        ConsoleLogCapture log;
        ASSERT_TRUE(VTVPNConnIpsecAccess::insertVPNCACert(connection));
        logged = log.text();
    }
    EXPECT_TRUE(holds("ROOT", derOf(m_pki / "ca.pem")));
    const std::string machineDer = derOf(m_pki / "machine.pem");
    EXPECT_TRUE(holds("MY", machineDer));
    // The key is looked up by the certificate's thumbprint, taken from the certificate itself. The
    // same thumbprint is used after the removal to show that the key went too, not just the
    // certificate.
    const auto parsed = MachineCertStore::parse(machineDer);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(MachineCertStore::privateKey("MY", parsed->thumbprint).has_value());

    EXPECT_EQ(VTSettings::getSetting("caf"), opensslFingerprint(m_pki / "ca.pem"));
    EXPECT_EQ(VTSettings::getSetting("cef"), opensslFingerprint(m_pki / "machine.pem"));

    // The bundle is gone, and its passphrase never reached the log.
    EXPECT_FALSE(std::filesystem::exists(kyv::platform::WinPath::toHost("C:\\ProgramData\\KYV Connect\\ipsec\\vorselCA.p12")));
    const auto runs = StandinCommands::journal("certutil");
    ASSERT_EQ(runs.size(), 1u);
    const std::string& line = runs[0].commandLine;
    ASSERT_TRUE(line.starts_with("c:\\Windows\\System32\\certutil.exe -f -p ")) << line;
    // The passphrase is whatever stands between "-p " and " -importpfx" in the command that really
    // ran. The connection never hands it out, so the journal is the one place this test can learn
    // it from.
    const std::string passphrase = line.substr(std::string("c:\\Windows\\System32\\certutil.exe -f -p ").size(),
                                               line.find(" -importpfx") - std::string("c:\\Windows\\System32\\certutil.exe -f -p ").size());
    EXPECT_GE(passphrase.size(), 32u);
    EXPECT_EQ(logged.find(passphrase), std::string::npos);
    // The logged command is the real one with the passphrase left out, so "-p" is directly
    // followed by "-importpfx".
    EXPECT_NE(logged.find("insertVPNCACert: Running command: c:\\Windows\\System32\\certutil.exe -f -p -importpfx "
                          "\"C:\\ProgramData\\KYV Connect\\ipsec\\vorselCA.p12\""),
              std::string::npos)
        << logged;
    // The core log file is a second place where the command could end up, separate from the
    // captured console text.
    const std::string core = readText(kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\log\\core.log"));
    EXPECT_EQ(core.find(passphrase), std::string::npos);

    // A second import of the same bundle gets a passphrase of its own.
    ASSERT_TRUE(VTVPNConnIpsecAccess::insertVPNCACert(connection));
    // Entry 1 is the second run. It must not contain the first run's passphrase, so the passphrase
    // is neither fixed nor kept between imports.
    EXPECT_EQ(StandinCommands::journal("certutil")[1].commandLine.find(passphrase), std::string::npos);

    VTVPNConnIpsecAccess::removeVPNCACert(connection);
    EXPECT_FALSE(holds("ROOT", derOf(m_pki / "ca.pem")));
    EXPECT_FALSE(holds("MY", machineDer));
    EXPECT_FALSE(MachineCertStore::privateKey("MY", parsed->thumbprint).has_value());
}

TEST_F(IpsecCertsTest, ABadCertificateTextFailsAfterTheCaWasAdded)
{
    VTVPNConn connection;
    // The machine text holds two certificates where one is expected. It is refused before certutil
    // is started, but after the CA step.
    connection.setConnectionCerts(pem("ca.pem"), pem("machine.pem") + pem("ca.pem"), pem("machine.key"));
    {
        ConsoleLogCapture log;
        EXPECT_FALSE(VTVPNConnIpsecAccess::insertVPNCACert(connection));
        EXPECT_TRUE(log.contains("Unable to load certificate from cert"));
    }
    // The failure does not undo what was done: the CA stays in ROOT and its fingerprint stays in
    // the settings. A caller that wants it gone has to call the removal.
    EXPECT_TRUE(holds("ROOT", derOf(m_pki / "ca.pem")));
    EXPECT_EQ(VTSettings::getSetting("caf"), opensslFingerprint(m_pki / "ca.pem"));
    EXPECT_TRUE(StandinCommands::journal("certutil").empty());

    // A server keeps what is installed.
    connection.setIsWindowsServer(true);
    VTVPNConnIpsecAccess::removeVPNCACert(connection);
    EXPECT_TRUE(holds("ROOT", derOf(m_pki / "ca.pem")));
    connection.setIsWindowsServer(false);
    VTVPNConnIpsecAccess::removeVPNCACert(connection);
    EXPECT_FALSE(holds("ROOT", derOf(m_pki / "ca.pem")));

    // A key that belongs to no certificate of the text.
    connection.setConnectionCerts(pem("ca.pem"), pem("machine.pem"), pem("ca.key"));
    ConsoleLogCapture log;
    EXPECT_FALSE(VTVPNConnIpsecAccess::insertVPNCACert(connection));
    EXPECT_TRUE(log.contains("Unable to match certificate to private key"));
}

TEST_F(IpsecCertsTest, CertutilRefusesAWrongPassphrase)
{
    const std::string dir = m_pki.string() + "/";
    int status = -1;
    // The bundle goes to the C directory under the simulated root, which is where the command
    // below finds it as C:\bundle.p12.
    shellOutput("openssl pkcs12 -export -passout pass:right -inkey '" + dir + "machine.key' -in '" + dir +
                    "machine.pem' -out '" + m_root.root().string() + "/C/bundle.p12' 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    // The wrong passphrase comes first and the right one then works on the same file, so the
    // refusal is due to the passphrase and not to the bundle. The code is held as int64_t because
    // 0x80070056 is above the largest 32-bit int and must stay positive to compare equal.
    for (const auto& [passphrase, code] : std::vector<std::pair<std::string, int64_t>>{{"wrong", 0x80070056}, {"right", 0}}) {
        std::string output;
        std::string errors;
        EXPECT_EQ(VTProcess::runProcess("c:\\Windows\\System32\\certutil.exe -f -p " + passphrase + " -importpfx \"C:\\bundle.p12\"",
                                        &output, &errors, u"", VTProcess::kUnlimited, VTProcess::kUnlimited),
                  code);
        if (code) {
            EXPECT_NE(errors.find("The specified network password is not correct."), std::string::npos) << errors;
        }
    }
    EXPECT_TRUE(holds("MY", derOf(m_pki / "machine.pem")));
}
