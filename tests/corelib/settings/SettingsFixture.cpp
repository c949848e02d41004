#include "SettingsFixture.h"

#include <sys/wait.h>
#include <unistd.h>

void SettingsTest::startCapture()
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    m_capturing = true;
}

std::string SettingsTest::capturedLog()
{
    if (!m_capturing)
        return {};
    m_capturing = false;
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
}

int SettingsTest::kyvsim(const std::vector<std::string>& args, std::string* out)
{
    std::string program = SimRootGuard::binary("kyvsim").string();
    std::vector<char*> argv{program.data()};
    std::vector<std::string> copies(args);
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SettingsTest::put(const std::string& name, const Registry::Value& value, const char* key)
{
    ASSERT_EQ(Registry::setValue(key, name, Registry::View::Native64, value), Registry::kSuccess) << name;
}
