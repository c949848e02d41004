/*
 * Answers for two programs named certutil, told apart by the full path that opens the command
 * line. The System32 path goes to importPfx, which opens a PKCS#12 bundle with OpenSSL and puts
 * its certificate and key into the MY store, answering in Windows' wording. The product's path has
 * its options checked and its file paths mapped, and then runNss runs the Linux tool and hands
 * back its output and exit code. A command line in another form is answered as unrecognised, and
 * nothing runs.
 */
#include "StandinCommand.h"

#include "platform/certs/MachineCertStore.h"
#include "platform/host/WinPath.h"
#include "platform/processes/WinCommandLine.h"

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <cctype>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
using namespace kyv::platform;

// The NSS tool that the product installs beside itself; the Windows
// certutil.exe in System32 is another program under the same name.
constexpr const char* kProductCertutil = "c:\\program files\\kyv connect\\certutil\\certutil.exe";
constexpr const char* kNssCertutil = "/usr/bin/certutil";

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Runs the real tool with its own arguments (no shell), collecting both streams.
StandinResult runNss(const std::vector<std::string>& args)
{
    int out[2];
    int err[2];
    if (::pipe(out) != 0)
        return StandinResult{1, "", "stand-in: certutil: no pipe\n"};
    if (::pipe(err) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return StandinResult{1, "", "stand-in: certutil: no pipe\n"};
    }
    // In the child the write ends become streams 1 and 2, and the read ends are closed, as only
    // the parent reads.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> argv{kNssCertutil};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into argv's strings, so argv must stay unchanged until the spawn.
    std::vector<char*> pointers;
    for (auto& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, kNssCertutil, &actions, nullptr, pointers.data(), environ);
    // The parent's write ends are closed before the reading starts: while it held them, read()
    // would never see the end of a stream and the loop below would not finish.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    StandinResult result;
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return StandinResult{1, "", "stand-in: certutil: cannot start " + std::string(kNssCertutil) + "\n"};
    }
    // Both pipes are drained together. Read one after the other, a child that filled the second
    // pipe would block while the parent waited on the first. An entry leaves the map when its
    // stream ends.
    std::map<int, std::string*> open{{out[0], &result.stdoutText}, {err[0], &result.stderrText}};
    while (!open.empty()) {
        std::vector<pollfd> fds;
        for (const auto& entry : open)
            fds.push_back({entry.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0)
            break;
        // The list was built for this round, so erasing from the map does not disturb it. A
        // hang-up is reported unasked; read() then returns 0 and the stream is closed.
        for (const auto& fd : fds) {
            if (!fd.revents)
                continue;
            char buffer[4096];
            ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
            if (got > 0) {
                open[fd.fd]->append(buffer, static_cast<size_t>(got));
            } else {
                ::close(fd.fd);
                open.erase(fd.fd);
            }
        }
    }
    for (const auto& entry : open)
        ::close(entry.first);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and counts as 1.
    result.exitCode = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 1;
    return result;
}

// Windows' own certutil.exe: "-f -p PASSWORD -importpfx FILE", the bundle's
// certificate with its key into the machine's MY store.
StandinResult importPfx(const std::vector<std::string>& args)
{
    if (args.size() != 5 || lower(args[0]) != "-f" || lower(args[1]) != "-p" || lower(args[3]) != "-importpfx")
        return StandinCommand::unrecognised();
    const std::string& password = args[2];
    const std::string& file = args[4];
    // The last line drops the text up to its first blank: "-2146885630 CRYPT_E_BAD_ENCODE" ends as
    // "CRYPT_E_BAD_ENCODE", and "WIN32: 2 ERROR_FILE_NOT_FOUND" as "2 ERROR_FILE_NOT_FOUND".
    auto failed = [&](const std::string& code, const std::string& text) {
        return StandinResult{1, "CertUtil: -importPFX command FAILED: " + code + " (" + text + ")\r\nCertUtil: " + text.substr(text.find(' ') + 1) + "\r\n",
                             ""};
    };
    std::ifstream in(WinPath::toHost(file), std::ios::binary);
    if (!in.is_open())
        return failed("0x80070002", "WIN32: 2 ERROR_FILE_NOT_FOUND");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // d2i_PKCS12 moves the pointer it is given, hence one of its own.
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> bundle(d2i_PKCS12(nullptr, &data, static_cast<long>(bytes.size())),
                                                           PKCS12_free);
    if (!bundle)
        return failed("0x80092002", "-2146885630 CRYPT_E_BAD_ENCODE");
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* extra = nullptr;
    // A failure here is answered as a wrong password. Success can still leave the key or
    // certificate null, which the check further down catches.
    if (PKCS12_parse(bundle.get(), password.c_str(), &key, &certificate, &extra) != 1) {
        return StandinResult{0x80070056u, "",
                             "CertUtil: -importPFX command FAILED: 0x80070056 (WIN32: 86 ERROR_INVALID_PASSWORD)\r\n"
                             "CertUtil: The specified network password is not correct.\r\n"};
    }
    // The holders free key and certificate on every return from here on. The bundle's extra
    // certificates are released at once, so only the one that goes with the key is stored.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyHolder(key, EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificateHolder(certificate, X509_free);
    sk_X509_pop_free(extra, X509_free);
    if (!certificate || !key)
        return failed("0x80092004", "-2146885628 CRYPT_E_NOT_FOUND");
    // Given a null out pointer, OpenSSL allocates the buffer itself, so it is copied and then
    // released with OPENSSL_free. A failed encoding gives an empty string.
    auto der = [](auto* object, auto encode) {
        unsigned char* out = nullptr;
        const int length = encode(object, &out);
        std::string text = length > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length)) : std::string();
        OPENSSL_free(out);
        return text;
    };
    const std::string certificateDer = der(certificate, [](X509* x, unsigned char** out) { return i2d_X509(x, out); });
    const std::string keyDer = der(key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); });
    if (MachineCertStore::addWithKey("MY", certificateDer, keyDer) != 0)
        return failed("0x8009310b", "-2146881269 CRYPT_E_ASN1_BADTAG");
    return StandinResult{0, "Certificate \"" + MachineCertStore::parse(certificateDer)->subject + "\" added to store.\r\n\r\nCertUtil: -importPFX command completed successfully.\r\n",
                         ""};
}

// The product's forms: -A -n NICK -t TRUST -d FOLDER -i FILE, -D -n NICK -d
// FOLDER and -L -d FOLDER, with the Windows paths of -d and -i mapped.
StandinResult certutil(const StandinInvocation& run)
{
    const auto words = WinCommandLine::split(run.commandLine);
    if (!words.empty() && lower(words[0]) == "c:\\windows\\system32\\certutil.exe")
        return importPfx(run.args);
    if (words.empty() || lower(words[0]) != kProductCertutil || run.args.empty())
        return StandinCommand::unrecognised();
    const std::string mode = run.args[0];
    std::map<std::string, std::string> options;
    // Options come in pairs; an unknown name, a repeated one or one without a value is refused
    // before anything runs.
    for (size_t i = 1; i < run.args.size(); i += 2) {
        const std::string& name = run.args[i];
        if ((name != "-n" && name != "-t" && name != "-d" && name != "-i") || i + 1 >= run.args.size() || options.count(name))
            return StandinCommand::unrecognised();
        options[name] = run.args[i + 1];
    }
    // Equal counts with every name present mean exactly this set: for -D, an added -t makes three
    // against two and fails.
    auto has = [&](std::initializer_list<const char*> names) {
        if (options.size() != names.size())
            return false;
        return std::all_of(names.begin(), names.end(), [&](const char* name) { return options.count(name) == 1; });
    };
    if (!(mode == "-A" && has({"-n", "-t", "-d", "-i"})) && !(mode == "-D" && has({"-n", "-d"})) && !(mode == "-L" && has({"-d"})))
        return StandinCommand::unrecognised();
    std::vector<std::string> args{mode};
    // The map hands the options on in name order, not as typed: -A -n N -t T -d D -i F runs as -A
    // -d D -i F -n N -t T.
    for (const auto& [name, value] : options) {
        args.push_back(name);
        args.push_back(name == "-d" || name == "-i" ? WinPath::toHost(value).string() : value);
    }
    return runNss(args);
}

StandinCommand command("certutil", certutil);

} // namespace
