/*
 * Installs a built desktop program into the version folder of the simulated Windows drive and
 * starts it there as a separate process. One way of starting hands back the running process, the
 * others collect its output and wait for its exit code. The static helpers look at what the
 * program leaves behind, its log files and its machine-wide settings, so they also work while it
 * is still running.
 */
#include "GuiRun.h"

#include "platform/registry/AppSettings.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using kyv::platform::AppSettings;
using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::Win32Error;
using kyv::platform::WinPath;

GuiRun::GuiRun(const std::string& build)
{
    // This folder must stay the same as the one in kProgram, or the starts below look for a
    // program that was never copied.
    const fs::path folder = WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.19");
    // copy_file does not create missing folders, so this comes first.
    fs::create_directories(folder);
    fs::copy_file(SimRootGuard::binary(build), folder / "kyvconnect.exe", fs::copy_options::overwrite_existing);
    fs::copy_file(SimRootGuard::binary("crashpad_handler"), folder / "crashpad_handler.exe",
                  fs::copy_options::overwrite_existing);
    AppSettings(AppSettings::Scope::Machine).setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1");
}

Process GuiRun::start(const QString& arguments, const QString& extraEnvironment)
{
    ProcessLauncher::Options options;
    // Split at the first equals sign only: "A=b=c" becomes the variable A with the value "b=c".
    if (!extraEnvironment.isEmpty())
        options.environment.push_back({extraEnvironment.section('=', 0, 0).toStdString(),
                                       extraEnvironment.section('=', 1).toStdString()});
    ProcessLauncher::Started started;
    // kProgram brings its own quotes, as its path contains spaces; the arguments are appended as
    // they are, so the caller quotes them.
    const std::string line = std::string(kProgram) + (arguments.isEmpty() ? "" : " " + arguments.toStdString());
    ProcessLauncher::start(line, options, started);
    return started.process;
}

namespace {

// Takes over the descriptor and closes it. It blocks until every writer has closed its end, and a
// read error ends the text just as the end of the stream does.
QString readToEnd(int fd)
{
    QByteArray text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<int>(n));
    ::close(fd);
    return QString::fromUtf8(text);
}

} // namespace

uint32_t GuiRun::run(const QString& arguments, QString* output)
{
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    const std::string line = std::string(kProgram) + (arguments.isEmpty() ? "" : " " + arguments.toStdString());
    // 0xDEAD stands for a program that could not be started, 99 below for one that had to be
    // terminated.
    if (ProcessLauncher::start(line, options, started) != Win32Error::kSuccess)
        return 0xDEADu;
    // Read before waiting: a program that fills the pipe would otherwise block on its write and
    // never exit. The 60 seconds therefore count only from the end of its output.
    const QString text = readToEnd(started.stdoutFd);
    if (output)
        *output = text;
    if (started.process.wait(60000) != Process::kWaitObject0) {
        started.process.terminate(99);
        return 99;
    }
    uint32_t code = 0;
    started.process.exitCode(code);
    return code;
}

GuiRun::Ended GuiRun::runWith(const QString& arguments,
                              const std::vector<std::pair<std::string, std::string>>& environment)
{
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    options.stderrMode = ProcessLauncher::Stream::Pipe;
    options.environment = environment;
    ProcessLauncher::Started started;
    const std::string line = std::string(kProgram) + (arguments.isEmpty() ? "" : " " + arguments.toStdString());
    Ended ended;
    if (ProcessLauncher::start(line, options, started) != Win32Error::kSuccess) {
        ended.code = 0xDEADu;
        return ended;
    }
    // Both texts are far below a pipe's buffer: one is read after the other.
    ended.output = readToEnd(started.stdoutFd);
    ended.errors = readToEnd(started.stderrFd);
    if (started.process.wait(60000) != Process::kWaitObject0) {
        started.process.terminate(99);
        ended.code = 99;
        return ended;
    }
    started.process.exitCode(ended.code);
    return ended;
}

QString GuiRun::guiLog()
{
    // Reversed name order puts longer names first: a.log.2, then a.log.1, then a.log.
    const QDir folder(QString::fromStdString(WinPath::toHost("C:\\ProgramData\\KYV Connect\\log").string()));
    QString text;
    // Every start that runs the program rotates the log, a replacing one
    // too: the earlier lines are in the copies.
    for (const QString& name : folder.entryList({"*-debug.log*"}, QDir::Files, QDir::Name | QDir::Reversed)) {
        QFile file(folder.filePath(name));
        // NUL bytes are dropped, as they would keep a searched text from matching.
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll().replace('\0', ""));
    }
    return text;
}

bool GuiRun::waitForLog(const QString& text, int timeoutMs)
{
    // Every poll reads all the log files again, so lines moved to a copy in the meantime are still
    // found.
    return QTest::qWaitFor([&] { return guiLog().contains(text); }, timeoutMs);
}

QString GuiRun::setting(const char* name)
{
    // A missing setting reads as an empty string; hasSetting tells the two apart.
    return QString::fromStdString(AppSettings(AppSettings::Scope::Machine).value(name).value_or(""));
}

bool GuiRun::hasSetting(const char* name)
{
    return AppSettings(AppSettings::Scope::Machine).contains(name);
}
