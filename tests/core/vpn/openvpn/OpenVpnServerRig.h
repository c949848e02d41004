#pragma once

#include "support/HelperProcess.h"
#include "support/PrivateNamespaces.h"
#include "support/ShellOutput.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// A real openvpn server for the core's OpenVPN path: certificates made with
// the openssl CLI, the user and password checked by a via-file script, in a
// network namespace of its own that a veth pair joins to the calling
// thread's (which must be a private one: see inPrivateNamespaces). The
// tunnel is 198.19.37.0/24 (the server 198.19.37.1, the first client .2),
// the link 198.18.37.0/24 (the core's side .1, the server .2).
class OpenVpnServerRig {
public:
    static constexpr const char* kServer = "198.18.37.2";
    static constexpr const char* kCoreSide = "198.18.37.1";
    static constexpr const char* kClientTunnel = "198.19.37.2";

    // Why the rig cannot run on this machine, or empty.
    static std::string missing()
    {
        if (::geteuid() != 0)
            return "needs root for network namespaces";
        if (::access("/dev/net/tun", R_OK | W_OK) != 0)
            return "needs /dev/net/tun";
        for (const char* program : {"openvpn", "openssl", "ip", "unshare"}) {
            if (!haveProgram(program))
                return std::string("needs ") + program;
        }
        return {};
    }

    // The files go to dir. With holdVerdict the server's check answers only
    // once releaseVerdict was called.
    OpenVpnServerRig(std::filesystem::path dir, std::string user, std::string password, bool holdVerdict)
        : m_dir(std::move(dir)), m_user(std::move(user)), m_password(std::move(password)), m_hold(holdVerdict)
    {
    }
    ~OpenVpnServerRig()
    {
        // The held check reads end of file and answers; the script then ends openvpn.
        if (m_holdFd >= 0)
            ::close(m_holdFd);
        m_server.reset();
    }
    OpenVpnServerRig(const OpenVpnServerRig&) = delete;
    OpenVpnServerRig& operator=(const OpenVpnServerRig&) = delete;

    // Makes the link and starts the server; empty once it serves, else why
    // not (unavailable() tells whether the machine lacks what it needs).
    std::string start()
    {
        std::filesystem::create_directories(m_dir);
        if (std::string why = makeCertificates(); !why.empty())
            return why;
        writeServerFiles();
        if (m_hold) {
            const auto fifo = m_dir / "hold";
            if (::mkfifo(fifo.c_str(), 0600) != 0)
                return "cannot make the hold fifo";
            // Read and write, so the open never blocks and what is written
            // waits in the pipe for the check, whenever it comes.
            m_holdFd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            if (m_holdFd < 0)
                return "cannot open the hold fifo";
        }
        if (std::system("ip link set lo up && ip link add kyvov0 type veth peer name kyvov1 && "
                        "ip addr add 198.18.37.1/24 dev kyvov0 && ip link set kyvov0 up") != 0) {
            m_unavailable = true;
            return "cannot make a veth pair here";
        }
        const std::string dir = m_dir.string();
        const std::string script =
            "echo started && read moved && ip link set lo up && ip addr add 198.18.37.2/24 dev kyvov1 && "
            "ip link set kyvov1 up || exit 1; "
            "openvpn --config '" +
            dir + "/server.conf' --log '" + dir + "/server.log' </dev/null >/dev/null 2>&1 & pid=$!; "
                                                  "until grep -q 'Initialization Sequence Completed' '" +
            dir + "/server.log' 2>/dev/null; do "
                  "kill -0 $pid 2>/dev/null || { echo failed; exit 1; }; sleep 0.05; done; "
                  "echo ready; read done; kill $pid; wait $pid";
        m_server = std::make_unique<PipedProcess>(std::vector<std::string>{"/usr/bin/unshare", "--net", "/bin/sh", "-c", script});
        if (m_server->pid() <= 0 || readLine() != "started") {
            m_unavailable = true;
            return "cannot make the server's network namespace here";
        }
        if (std::system(("ip link set kyvov1 netns " + std::to_string(m_server->pid())).c_str()) != 0)
            return "cannot move the veth end";
        std::fputs("moved\n", m_server->in());
        std::fflush(m_server->in());
        if (readLine() != "ready")
            return "the server did not start: " + serverLog();
        return {};
    }

    // The back end's profile for this server: everything but the
    // credentials line, which the profile writer adds.
    std::string backendProfile() const
    {
        return "client\ndev tun\nproto udp\nremote " + std::string(kServer) +
            " 1194\nnobind\nremote-cert-tls server\nverb 3\n<ca>\n" + read(m_dir / "ca.crt") + "</ca>\n";
    }

    bool unavailable() const { return m_unavailable; }

    void releaseVerdict()
    {
        if (m_holdFd >= 0)
            (void)!::write(m_holdFd, "go\n", 3);
    }

    // The mode of the core's credential file when the server checked the
    // user, as the check saw it ("absent" without one); empty before.
    std::string credentialModeAtCheck() const { return trimmed(read(m_dir / "mode-at-check")); }
    std::string serverLog() const { return read(m_dir / "server.log"); }

    // Where the check finds the core's credential file.
    void setCredentialFile(const std::filesystem::path& file) { m_credentialFile = file; }

private:
    static std::string read(const std::filesystem::path& file)
    {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static std::string trimmed(std::string text)
    {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }
    std::string readLine()
    {
        char line[256] = {};
        if (!std::fgets(line, sizeof line, m_server->out()))
            return {};
        return trimmed(line);
    }
    std::string makeCertificates() const
    {
        const std::string d = "'" + m_dir.string() + "'";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(m_dir / "server.ext") << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                                               "extendedKeyUsage=serverAuth\n";
        const std::string command = "cd " + d + " && openssl req -x509" + ec +
            " -keyout ca.key -out ca.crt -days 2 -subj /CN=kyv-rig-ca && openssl req" + ec +
            " -keyout server.key -out server.csr -subj /CN=kyv-rig-server && openssl x509 -req -in server.csr -CA ca.crt "
            "-CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile server.ext";
        int status = -1;
        const std::string out = shellOutput("(" + command + ") 2>&1", &status);
        return status == 0 ? std::string() : "openssl failed: " + out;
    }
    void writeServerFiles() const
    {
        const std::string dir = m_dir.string();
        std::ofstream(m_dir / "expected") << m_user << "\n"
                                          << m_password << "\n";
        // Deferred when held: the verdict goes to openvpn's control file once
        // the test writes a line to the fifo (or closes it).
        std::ofstream(m_dir / "verify.sh")
            << "#!/bin/sh\n"
               "dir='"
            << dir << "'\n"
                      "if [ -e '"
            << m_credentialFile.string() << "' ]; then stat -c %a '" << m_credentialFile.string()
            << "' > \"$dir/mode-at-check\"; else echo absent > \"$dir/mode-at-check\"; fi\n"
               "verdict=0\n"
               "[ \"$(sed -n 1p \"$1\")\" = \"$(sed -n 1p \"$dir/expected\")\" ] && "
               "[ \"$(sed -n 2p \"$1\")\" = \"$(sed -n 2p \"$dir/expected\")\" ] && verdict=1\n"
               "if [ -p \"$dir/hold\" ]; then\n"
               "  ( read go < \"$dir/hold\"; echo $verdict > \"$auth_control_file\" ) </dev/null >/dev/null 2>&1 &\n"
               "  exit 2\n"
               "fi\n"
               "[ $verdict = 1 ]\n";
        std::ofstream(m_dir / "server.conf") << "dev tun\nproto udp\nlocal " << kServer
                                             << "\nport 1194\ntopology subnet\nserver 198.19.37.0 255.255.255.0\n"
                                                "ca "
                                             << dir << "/ca.crt\ncert " << dir << "/server.crt\nkey " << dir
                                             << "/server.key\ndh none\nverify-client-cert none\nusername-as-common-name\n"
                                                // Through the shell: a temporary folder may not allow running files.
                                                "script-security 2\nauth-user-pass-verify \"/bin/sh "
                                             << dir
                                             << "/verify.sh\" via-file\nkeepalive 10 60\nverb 3\n"
                                                // A route, so the client passes through ADD_ROUTES.
                                                "push \"route 198.19.38.0 255.255.255.0\"\n";
    }

    std::filesystem::path m_dir;
    std::string m_user;
    std::string m_password;
    bool m_hold = false;
    bool m_unavailable = false;
    int m_holdFd = -1;
    std::filesystem::path m_credentialFile;
    std::unique_ptr<PipedProcess> m_server;
};

// Ends, at the end of its scope, every process left in the calling
// thread's network namespace (an openvpn a failed test left behind), so
// that the namespace goes with the thread.
class NamespaceProcessReaper {
public:
    NamespaceProcessReaper() : m_namespace(linkOf("/proc/thread-self/ns/net")) { }
    ~NamespaceProcessReaper()
    {
        // Never the process's own namespace, where other programs live.
        if (m_namespace.empty() || m_namespace == linkOf("/proc/self/ns/net"))
            return;
        const std::string own = std::to_string(::getpid());
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == own)
                continue;
            if (linkOf(entry.path() / "ns" / "net") == m_namespace)
                ::kill(std::stoi(pid), SIGKILL);
        }
    }
    NamespaceProcessReaper(const NamespaceProcessReaper&) = delete;
    NamespaceProcessReaper& operator=(const NamespaceProcessReaper&) = delete;

private:
    static std::string linkOf(const std::filesystem::path& path)
    {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(path, error);
        return error ? std::string() : target.string();
    }
    std::string m_namespace;
};
