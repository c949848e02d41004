/*
 * Exercises the simulated machine certificate stores with freshly made authorities: adding,
 * listing, removing by thumbprint, refusing bad input and exporting the root bundle. Certificates
 * are made as PEM and turned into DER, the form that add() takes here. Results are cross-checked
 * from outside the class, by kyvsim's listing and by curl making a real TLS connection with the
 * bundle.
 */
#include "platform/certs/MachineCertStore.h"

#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"
#include "support/TestBackend.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <sys/wait.h>

using kyv::platform::MachineCertStore;

namespace {

// Expects valid PEM holding a certificate and returns its binary form.
std::string derOf(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself. It must go back through
    // OPENSSL_free, after the bytes have been copied.
    const int length = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    X509_free(certificate);
    return bytes;
}

std::string hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xAF gives 10 and
    // 15, hence "af".
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

class MachineCertStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = sim.root() / "authorities";
        std::filesystem::create_directories(dir);
        first = derOf(TestBackend::makeAuthority(dir, "First Root").pem());
        second = derOf(TestBackend::makeAuthority(dir, "Second Root").pem());
    }

    // Declared first so that it is built before the other members and destroyed after them; dir
    // lies inside its root.
    SimRootGuard sim;
    std::filesystem::path dir;
    std::string first;
    std::string second;
};

TEST_F(MachineCertStoreTest, AddsOnceListsInOrderAndRemovesByThumbprint)
{
    EXPECT_EQ(MachineCertStore::add("ROOT", first), 0u);
    // Store names ignore case: this lands in the same store as "ROOT", as the listing below shows.
    EXPECT_EQ(MachineCertStore::add("root", second), 0u);
    // An identical certificate stays and the add succeeds.
    EXPECT_EQ(MachineCertStore::add("ROOT", first), 0u);

    std::vector<MachineCertStore::Certificate> listed;
    ASSERT_EQ(MachineCertStore::list("ROOT", listed), 0u);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].der, first);
    EXPECT_EQ(listed[0].subject, "First Root");
    // The authorities are self-signed, so issuer and subject are the same.
    EXPECT_EQ(listed[0].issuer, "First Root");
    EXPECT_EQ(listed[1].subject, "Second Root");
    // Raw bytes, the length of a SHA-1 digest; kyvsim prints them as 40 hex digits.
    EXPECT_EQ(listed[0].thumbprint.size(), 20u);
    // The vector still holds two entries here, so list() must replace its contents and not append.
    ASSERT_EQ(MachineCertStore::list("MY", listed), 0u);
    EXPECT_TRUE(listed.empty());

    const std::string out = runKyvsim({"cert", "list", "ROOT"});
    EXPECT_NE(out.find(hex(MachineCertStore::parse(first)->thumbprint) + "\tFirst Root\tFirst Root\n"),
              std::string::npos)
        << out;

    const std::string thumbprint = MachineCertStore::parse(first)->thumbprint;
    EXPECT_EQ(MachineCertStore::remove("ROOT", thumbprint), 0u);
    EXPECT_EQ(MachineCertStore::remove("ROOT", thumbprint), MachineCertStore::kNotFound);
    ASSERT_EQ(MachineCertStore::list("ROOT", listed), 0u);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].subject, "Second Root");
}

TEST_F(MachineCertStoreTest, RefusesUnknownStoresAndBytesThatAreNoCertificate)
{
    std::vector<MachineCertStore::Certificate> listed;
    EXPECT_EQ(MachineCertStore::add("NOSUCH", first), 2u);
    EXPECT_EQ(MachineCertStore::list("NOSUCH", listed), 2u);
    EXPECT_EQ(MachineCertStore::add("ROOT", "not a certificate"), MachineCertStore::kBadEncoding);
    // One byte after a complete certificate is enough for a refusal: the encoding must fill the
    // whole input.
    EXPECT_EQ(MachineCertStore::add("ROOT", first + "x"), MachineCertStore::kBadEncoding);
    // The refused adds must leave nothing behind in the store.
    ASSERT_EQ(MachineCertStore::list("ROOT", listed), 0u);
    EXPECT_TRUE(listed.empty());
}

TEST_F(MachineCertStoreTest, TheRootBundleFollowsWhatRootHolds)
{
    EXPECT_FALSE(MachineCertStore::rootBundle());
    // Only ROOT feeds the bundle: a certificate in MY does not bring one into being.
    ASSERT_EQ(MachineCertStore::add("MY", first), 0u);
    EXPECT_FALSE(MachineCertStore::rootBundle());

    TestBackend backend;
    backend.route("GET", "/ping", TestBackend::Reply{200, "pong"});
    ASSERT_TRUE(MachineCertStore::addRoot(backend.caPem()));
    const auto bundle = MachineCertStore::rootBundle();
    ASSERT_TRUE(bundle);
    const std::string url = "https://" + backend.host() + "/ping";
    // Gives curl's exit code, or -1 if the shell did not end normally. The path comes from the
    // first rootBundle() call, so a later run reads what that same file holds by then.
    auto curlStatus = [&] {
        int status = -1;
        const std::string command = "curl -s --cacert '" + bundle->string() + "' '" + url + "' >/dev/null";
        const int code = std::system(command.c_str());
        status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
        return status;
    };
    EXPECT_EQ(curlStatus(), 0);

    // Added before the back end's authority is removed, so ROOT never becomes empty. The failure
    // below then comes from missing trust and not from a missing bundle.
    ASSERT_EQ(MachineCertStore::add("ROOT", first), 0u);
    ASSERT_EQ(MachineCertStore::remove("ROOT", MachineCertStore::parse(derOf(backend.caPem()))->thumbprint), 0u);
    // Still a bundle (First Root is in it), no longer trusting the back end.
    ASSERT_TRUE(MachineCertStore::rootBundle());
    EXPECT_NE(curlStatus(), 0);
}

} // namespace
