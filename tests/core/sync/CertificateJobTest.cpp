/*
 * Drives the certificate job end to end against a scripted back end, a simulated machine store and
 * Firefox databases made with the real certutil. Each test sets the server's next reply, raises
 * the trigger, runs the job once on the test's own thread and then looks in three places that must
 * agree: the ROOT store, both browser profiles and the saved setting. Certificates come fresh from
 * openssl, which also gives an independent fingerprint to compare with. Other tests call the
 * static install and removal functions directly, and the last checks fingerprinting with no
 * fixture at all.
 */
#include "JobFixture.h"

#include "core/sync/CertificateJob.h"
#include "core/sync/Certificates.h"
#include "corelib/VTProcess.h"
#include "platform/certs/MachineCertStore.h"
#include "platform/host/WinPath.h"
#include "platform/registry/Registry.h"
#include "platform/sim/StandinCommands.h"
#include "support/KyvsimRun.h"
#include "support/ShellOutput.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>

using namespace jobtest;
using kyv::platform::MachineCertStore;
using kyv::platform::Registry;
using kyv::platform::WinPath;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

// SetUp registers its users below this key, and finding the browser profiles starts from there.
constexpr const char* kProfileList = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// This must stay below the ProfileImagePath that SetUp saves for the first user, C:\Users\alice,
// or the two databases would belong to no registered user.
constexpr const char* kFirefox = "C:\\Users\\alice\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles";

// A shell command's standard output (and error), and its exit code.
std::string shell(const std::string& command, int* status = nullptr)
{
    return shellOutput(command + " 2>&1", status);
}

// Single quotes keep spaces and backslashes literal in the shell; the path itself must hold no
// single quote.
std::string quote(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// Binary mode keeps the line ends as they are, and a file that can't be opened reads as an empty
// string.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stores and settings belong to the simulated machine and not to a job object, so a test can
// create several jobs in turn and have each find what the one before left.
class CertificateJobTest : public JobFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the paths and registry calls below work on the
        // simulated root it prepares.
        JobFixture::SetUp();
        // certutil writes nothing while it deletes, and on a loaded machine
        // its database work can outlast the product's 5 s without output;
        // the limits themselves have their own test below.
        Certificates::setCommandLimits({60 * VTProcess::kNanosPerSecond, 120 * VTProcess::kNanosPerSecond});
        dir = sim.root() / "certs";
        fs::create_directories(dir);
        // The basic constraints matter: a certificate with CA:FALSE is refused by the job, as a
        // later test shows.
        caPem = makeCertificate("ca", "Velto Test Root", "critical,CA:TRUE");
        // The product's certutil, answered by the stand-in program.
        const fs::path certutil = WinPath::toHost("C:\\Program Files\\KYV Connect\\certutil\\certutil.exe");
        // The link can't be created until its folder exists.
        fs::create_directories(certutil.parent_path());
        fs::create_symlink(SimRootGuard::binary("kyvstandin"), certutil);

        Registry::createKey(std::string(kProfileList) + "\\S-1-5-21-1001", Registry::View::Native64);
        Registry::setValue(std::string(kProfileList) + "\\S-1-5-21-1001", "ProfileImagePath", Registry::View::Native64,
                           Registry::Value::text("C:\\Users\\alice", Registry::REG_EXPAND_SZ_TYPE));
        // This user gets a key but no ProfileImagePath, so every test in the fixture also runs
        // with a profile entry that leads to no folder.
        Registry::createKey(std::string(kProfileList) + "\\S-1-5-21-1002", Registry::View::Native64);
        for (const char* name : {"abc.default", "def.work"}) {
            const fs::path profile = WinPath::toHost(std::string(kFirefox) + "\\" + name);
            fs::create_directories(profile);
            int status = -1;
            // The empty password lets later certutil commands open the database without a prompt.
            shell("certutil -N --empty-password -d " + quote(profile), &status);
            // The check precedes push_back, so profiles holds only databases that were really
            // created; a failure here also keeps the test body from running.
            ASSERT_EQ(status, 0);
            profiles.push_back(profile);
        }
    }
    void TearDown() override
    {
        // The limits are set through a static call and would otherwise carry over into the next
        // test, such as the very short ones of the hanging certutil test.
        Certificates::setCommandLimits(Certificates::defaultCommandLimits());
        JobFixture::TearDown();
    }

    // A self-signed certificate made by openssl with the given basic constraints.
    std::string makeCertificate(const std::string& name, const std::string& subject, const std::string& constraints)
    {
        int status = -1;
        // The key and certificate land in dir as name.key and name.pem, so each name must be
        // unique within a test. -nodes leaves the key unencrypted, which avoids a passphrase
        // prompt.
        const std::string out = shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + subject + "' -addext 'basicConstraints=" + constraints + "' -keyout " + quote(dir / (name + ".key")) + " -out " + quote(dir / (name + ".pem")),
                                      &status);
        // An EXPECT and not an ASSERT, since ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(status, 0) << out;
        return readFile(dir / (name + ".pem"));
    }
    // Brings openssl's answer into the product's form: everything up to the equals sign is cut,
    // then only hex digits are kept, in lower case. "sha1 Fingerprint=AB:0F" becomes "ab0f". The
    // cut must come first, because the label itself contains letters such as a, e and f that would
    // pass as digits.
    std::string opensslFingerprint(const std::string& name)
    {
        std::string out = shell("openssl x509 -noout -fingerprint -sha1 -in " + quote(dir / (name + ".pem")));
        out = out.substr(out.find('=') + 1);
        std::string hex;
        for (char c : out)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return hex;
    }
    // Error text is part of the result too, so a failed listing would satisfy a check that a
    // nickname is absent.
    std::string listing(const fs::path& profile) { return shell("certutil -L -d " + quote(profile)); }
    // The store keeps thumbprints as raw bytes, so each is turned into hex before comparing. The
    // argument must therefore be lower case without separators, as opensslFingerprint and
    // sha1Fingerprint give it.
    bool rootHolds(const std::string& fingerprint)
    {
        std::vector<MachineCertStore::Certificate> certificates;
        EXPECT_EQ(MachineCertStore::list("ROOT", certificates), 0u);
        return std::any_of(certificates.begin(), certificates.end(), [&](const auto& certificate) {
            return Certificates::bytesToHex(reinterpret_cast<const unsigned char*>(certificate.thumbprint.data()),
                                            certificate.thumbprint.size()) == fingerprint;
        });
    }
    // Sets the answer for the firings that follow; a later call takes the place of an earlier one.
    void reply(int status, const std::string& body)
    {
        backend.route("GET", "/v1/agent/certificate", TestBackend::Reply{status, body});
    }
    // The trigger has to be up before runOnce and must be down after it, whether the reply was
    // accepted or refused. A failed ASSERT leaves only this helper, and the test goes on after it.
    void fire(CertificateJob& job)
    {
        triggers[Certificate].set(1);
        ASSERT_TRUE(job.runOnce());
        EXPECT_EQ(triggers[Certificate].get(), 0);
    }
    // Installed means all three at once: the ROOT store by fingerprint, each browser database by
    // nickname, and the setting that a later job reads to know which CA to remove.
    void expectInstalled(const std::string& fingerprint)
    {
        EXPECT_TRUE(rootHolds(fingerprint));
        for (const auto& profile : profiles)
            EXPECT_THAT(listing(profile), HasSubstr("Velto CA")) << profile;
        EXPECT_EQ(VTSettings::getSetting("injf"), fingerprint);
    }
    // The setting has to be cleared along with the certificates, or the next job would still take
    // the CA as installed.
    void expectRemoved(const std::string& fingerprint)
    {
        EXPECT_FALSE(rootHolds(fingerprint));
        for (const auto& profile : profiles)
            EXPECT_THAT(listing(profile), Not(HasSubstr("Velto CA"))) << profile;
        EXPECT_EQ(VTSettings::getSetting("injf"), "");
    }

    // Scratch folder inside the simulated root for keys, certificates and requests.
    fs::path dir;
    // PEM text of the certificate named "ca", served as the reply body in most tests.
    std::string caPem;
    // Host paths of the two databases, in the order they were made; some tests change only the
    // first and leave the second as it was.
    std::vector<fs::path> profiles;
};

TEST_F(CertificateJobTest, InstallsTheAssignedCaEverywhereAndRemovesItOn403)
{
    reply(200, caPem);
    CertificateJob job(env, {});
    fire(job);

    const auto received = backend.requests();
    // Exactly one request, so a successful fetch isn't repeated.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/v1/agent/certificate");
    for (const char* header : {"Date", "Signature", "UDID", "Authorization", "Version"})
        EXPECT_TRUE(received[0].hasHeader(header)) << header;
    const std::string fingerprint = opensslFingerprint("ca");
    ASSERT_EQ(fingerprint.size(), 40u);
    // The product works from the PEM text and openssl from the file, so equal values show that
    // both hash the same bytes.
    EXPECT_EQ(Certificates::sha1Fingerprint(caPem), fingerprint);
    expectInstalled(fingerprint);
    // Installing must leave no copy of the certificate behind in the product folder.
    EXPECT_FALSE(fs::exists(WinPath::toHost("c:\\Program Files\\KYV Connect\\certificate.pem")));
    // The trigger's time was renewed by the run, which a bare check for 0 wouldn't show.
    EXPECT_FALSE(triggers[Certificate].isOlderThan(10));

    // A 403 counts as a withdrawal and not as an error, so the same job now undoes what it
    // installed.
    reply(403, "");
    fire(job);
    expectRemoved(fingerprint);
    // The back end itself stays trusted.
    EXPECT_TRUE(rootHolds(Certificates::sha1Fingerprint(backend.caPem())));
}

TEST_F(CertificateJobTest, ACaInstalledBeforeARestartIsStillRemovedWhenWithdrawn)
{
    reply(200, caPem);
    {
        // The inner scope destroys the first job before the second exists, so nothing can pass
        // between them in memory.
        CertificateJob before(env, {});
        fire(before);
    }
    const std::string fingerprint = opensslFingerprint("ca");
    expectInstalled(fingerprint);

    reply(403, "");
    CertificateJob after(env, {});
    // Read before the second job has fired, so the value can't come from the server, only from
    // what the first job saved.
    EXPECT_EQ(after.fingerprint(), fingerprint);
    fire(after);
    expectRemoved(fingerprint);
}

TEST_F(CertificateJobTest, RemovalAlsoDeletesOtherProductNicknamesAndKeepsForeignOnes)
{
    reply(200, caPem);
    CertificateJob job(env, {});
    fire(job);
    // These files are only made here; the loop below puts them into the first database under
    // nicknames that differ from their subjects.
    makeCertificate("intermediate", "Velto Intermediate", "critical,CA:TRUE");
    makeCertificate("other", "Other Root", "critical,CA:TRUE");
    // A user names the certificates of the database: quotes and a closing
    // backslash stay inside the one argument, and the ones after them too.
    makeCertificate("quoted", "Quoted Root", "critical,CA:TRUE");
    makeCertificate("backslash", "Backslash Root", "critical,CA:TRUE");
    for (const auto& [nickname, file] :
         {std::pair{"Velto Intermediate", "intermediate"}, std::pair{"Other CA", "other"},
          std::pair{"Velto \" -d \"Other", "quoted"}, std::pair{"Velto trailing\\", "backslash"}}) {
        int status = -1;
        // The shell's single quotes hand the double quotes and the backslash to certutil
        // unchanged, so the database really holds these awkward names.
        shell("certutil -A -n '" + std::string(nickname) + "' -t 'C,,' -d " + quote(profiles[0]) + " -i " + quote(dir / (std::string(file) + ".pem")),
              &status);
        ASSERT_EQ(status, 0);
    }

    // A 200 reply whose certificate is null withdraws the CA just as a 403 does.
    reply(200, "{\"certificate\":null}");
    fire(job);
    const std::string after = listing(profiles[0]);
    // Covers the installed "Velto CA" and the three added names that contain Velto; "Other CA" is
    // the control that must survive.
    EXPECT_THAT(after, Not(HasSubstr("Velto")));
    EXPECT_THAT(after, HasSubstr("Other CA"));
    EXPECT_EQ(VTSettings::getSetting("injf"), "");
    EXPECT_THAT(logText(), HasSubstr("Found nickname \"Velto Intermediate\""));
}

TEST_F(CertificateJobTest, RepliesThatAreNotOneCaCertificateChangeNothing)
{
    reply(200, caPem);
    CertificateJob job(env, {});
    fire(job);
    const std::string fingerprint = opensslFingerprint("ca");
    // Well formed, but not a CA, so it tests the constraint check and not the parsing.
    const std::string leaf = makeCertificate("leaf", "device.example.net", "CA:FALSE");
    const std::string second = makeCertificate("second", "Second Root", "critical,CA:TRUE");
    const std::string garbage = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

    // Three ways to fail: text that only has the frame of a certificate, one certificate that is
    // no CA, and two valid CAs in one body. The last even begins with the CA already installed, so
    // a job that took the first and ignored the rest would be caught by the log count.
    for (const std::string& body : {garbage, leaf, caPem + second}) {
        reply(200, body);
        fire(job);
        // Checked after each body, because a bad reply must not be treated as a withdrawal either.
        expectInstalled(fingerprint);
        EXPECT_FALSE(rootHolds(Certificates::sha1Fingerprint(leaf)));
        EXPECT_FALSE(rootHolds(Certificates::sha1Fingerprint(second)));
    }
    // One entry for each of the three bodies.
    EXPECT_EQ(count(logText(), "getCertificate: reply is not exactly one CA certificate"), 3u);
}

TEST_F(CertificateJobTest, AFailedAttemptIsRepeatedAfterTheScheduledWait)
{
    // The replies are served in order, so the first request meets the 500 and the second the 403,
    // which ends the firing.
    backend.route("GET", "/v1/agent/certificate", std::vector<TestBackend::Reply>{{500, "down"}, {403, ""}});
    CertificateJob job(env, {});
    fire(job);

    // Both requests belong to the one firing; the job keeps trying inside runOnce and doesn't wait
    // for a new trigger.
    EXPECT_EQ(backend.requests().size(), 2u);
    // The first wait is the jitter alone, in half-second steps.
    const auto waits = recordedSleeps();
    // Two steps make a second, so a jitter of 4 seconds would be 8 sleeps of 500 ms. Other waits
    // of that length would break the count.
    EXPECT_EQ(std::count(waits.begin(), waits.end(), std::chrono::milliseconds(500)), 2 * kJitter);
    EXPECT_THAT(logText(), HasSubstr("Fetch certificate api failed, http response code: 500 trying again in 3 seconds. "
                                     "Timeout:10000"));
}

TEST_F(CertificateJobTest, UninstallSucceedsWhenTheCaIsAlreadyGone)
{
    reply(200, caPem);
    CertificateJob job(env, {});
    fire(job);
    const std::string fingerprint = opensslFingerprint("ca");
    // Someone removed it from the machine store and from one profile by hand.
    ASSERT_EQ(MachineCertStore::remove("ROOT", httptest::fromHex(fingerprint)), 0u);
    int status = -1;
    // Only the first database loses it, so the removal below meets one profile without the CA and
    // one that still has it.
    shell("certutil -D -n 'Velto CA' -d " + quote(profiles[0]), &status);
    ASSERT_EQ(status, 0);

    EXPECT_TRUE(Certificates::uninstallCA());
    expectRemoved(fingerprint);
    // A second call finds nothing in any place and must still report success, so uninstalling can
    // be repeated.
    EXPECT_TRUE(Certificates::uninstallCA());
}

TEST_F(CertificateJobTest, AHangingCertutilIsEndedAndCountsAsFailed)
{
    kyv::platform::StandinCommands::Script script;
    // Matches only the command that adds a certificate; other certutil calls are still answered
    // normally.
    script.pattern = "*certutil.exe\" -A *";
    script.hang = true;
    kyv::platform::StandinCommands::addScript(script);
    // 0.2 s and 0.5 s replace the 60 s and 120 s of SetUp, so the hang ends quickly. They must be
    // set here, after SetUp, to take effect.
    Certificates::setCommandLimits({VTProcess::kNanosPerSecond / 5, VTProcess::kNanosPerSecond / 2});

    // Called without a job or a server, with true asking for the CA to be added.
    EXPECT_FALSE(Certificates::addRemoveCA(caPem, Certificates::sha1Fingerprint(caPem), true));
    // Two failures for two databases: a hang in the first doesn't keep the second from being
    // tried.
    EXPECT_EQ(count(logText(), "Failure running certutil, output is"), 2u);
}

TEST_F(CertificateJobTest, ARootAddedWithKyvsimOutlivesTheProductsInstallAndRemoval)
{
    makeCertificate("hand", "Hand Root", "critical,CA:TRUE");
    int status = -1;
    // Makes a leaf signed by the hand-made root, in PEM and in DER. The steps are joined with &&
    // so that one status covers them all.
    const std::string signing = shell("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=hand.example' -keyout " + quote(dir / "leaf.key") + " -out " + quote(dir / "leaf.csr") + " && openssl x509 -req -in " + quote(dir / "leaf.csr") + " -CA " + quote(dir / "hand.pem") + " -CAkey " + quote(dir / "hand.key") + " -CAcreateserial -days 2 -out " + quote(dir / "leaf.pem") + " && openssl x509 -in " + quote(dir / "leaf.pem") + " -outform DER -out " + quote(dir / "leaf.der"),
                                      &status);
    ASSERT_EQ(status, 0) << signing;
    // Whether the machine's bundle, what the TLS clients trust, accepts the leaf.
    auto trusted = [&] {
        // Fetched anew on each call, so the answer follows changes to the store. Without a bundle,
        // verified stays -1 and the result is false.
        const auto bundle = MachineCertStore::rootBundle();
        int verified = -1;
        if (bundle)
            shell("openssl verify -CAfile " + quote(*bundle) + " " + quote(dir / "leaf.pem"), &verified);
        return verified == 0;
    };
    // The starting point: without it, the later success could come from a bundle that accepted the
    // leaf all along.
    ASSERT_FALSE(trusted());

    std::string thumbprint = runKyvsim({"cert", "add", "ROOT", (dir / "hand.pem").string()}, &status);
    ASSERT_EQ(status, 0);
    // Cuts the trailing newline from the printed thumbprint so it can be compared and passed back
    // to the del command. Text of newlines alone would become empty, because npos + 1 wraps to 0.
    thumbprint.erase(thumbprint.find_last_not_of('\n') + 1);
    EXPECT_EQ(thumbprint, opensslFingerprint("hand"));
    EXPECT_TRUE(rootHolds(thumbprint));
    EXPECT_TRUE(trusted());
    // A DER file goes in as well.
    runKyvsim({"cert", "add", "MY", (dir / "leaf.der").string()}, &status);
    EXPECT_EQ(status, 0);
    // The subject comes before the issuer, separated by tabs, so the leaf is listed with the root
    // that signed it.
    EXPECT_THAT(runKyvsim({"cert", "list", "MY"}), HasSubstr("\thand.example\tHand Root\n"));

    reply(200, caPem);
    CertificateJob job(env, {});
    fire(job);
    expectInstalled(opensslFingerprint("ca"));
    // Checked after the install and again after the removal, since either could have replaced the
    // whole store and not just the product's own entry.
    EXPECT_TRUE(rootHolds(thumbprint));
    EXPECT_TRUE(trusted());
    reply(403, "");
    fire(job);
    expectRemoved(opensslFingerprint("ca"));
    EXPECT_TRUE(rootHolds(thumbprint));
    EXPECT_TRUE(trusted());

    runKyvsim({"cert", "del", "ROOT", thumbprint}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(rootHolds(thumbprint));
    EXPECT_FALSE(trusted());
    // The same removal again finds nothing and reports it through exit code 1.
    runKyvsim({"cert", "del", "ROOT", thumbprint}, &status);
    EXPECT_EQ(status, 1);
    // A private key is valid PEM but no certificate, so it must be turned down.
    runKyvsim({"cert", "add", "ROOT", (dir / "leaf.key").string()}, &status);
    EXPECT_EQ(status, 1);
}

TEST(CertificatesTest, FingerprintsIgnoreLineEndsAndNeedTwoLines)
{
    const std::string body = "MAoGCCqGSM49BAMC";
    const std::string lf = "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
    const std::string crlf = "-----BEGIN CERTIFICATE-----\r\n" + body + "\r\n-----END CERTIFICATE-----\r\n";
    // Carriage returns must not enter the hash, or the same certificate would get two fingerprints
    // depending on how it was sent.
    EXPECT_EQ(Certificates::sha1Fingerprint(lf), Certificates::sha1Fingerprint(crlf));
    // The SHA-1 of no bytes at all. Text without a body gives this value and not an error, so
    // callers can't tell from an empty result that the input was unusable.
    const std::string empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    for (const char* text : {"", "one line", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"})
        EXPECT_EQ(Certificates::sha1Fingerprint(text), empty) << text;
    // 0x00 and 0x0f need a leading zero to keep two digits per byte; 0xa0 and 0xff show lower case
    // and that high bytes aren't taken as negative.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(Certificates::bytesToHex(bytes, 4), "000fa0ff");
}

} // namespace
