// The desktop program: one running instance per user; a later start hands
// its command line to the running one as messages and ends.
#include "common/CrashHandler.h"
#include "common/log/Log.h"
#include "corelib/KYVProductNames.h"
#include "corelib/VTProcess.h"
#include "gui/GuiCommandLine.h"
#include "gui/GuiTexts.h"
#include "gui/KYVSingleApplication.h"
#include "gui/KYVStyleProxy.h"
#include "gui/MainWindow.h"
#include "gui/SE_Exception.h"
#include "gui/WebGuiSwitch.h"
#include "platform/registry/AppSettings.h"
#include "platform/processes/ProcessLauncher.h"
#include "version/ProductVersion.h"

#include <QFont>
#include <QFontDatabase>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <typeinfo>

namespace {

using kyv::platform::AppSettings;
using kyv::platform::ProcessLauncher;

constexpr int kMessageWaitMs = 5000;
const AppSettings productKey(AppSettings::Scope::Machine);

void addFonts()
{
    for (const char* weight : {"Black", "Bold", "ExtraBold", "ExtraLight", "Light", "Medium", "Regular", "SemiBold",
                               "Thin"})
        QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/Inter-%1.ttf").arg(weight));
    QFont font("Inter");
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(font);
}

bool openGLAvailable()
{
    QSurfaceFormat format;
    format.setVersion(2, 0);
    format.setProfile(QSurfaceFormat::NoProfile);
    format.setDepthBufferSize(24);
    format.setSamples(4);
    format.setStencilBufferSize(8);
    QOpenGLContext context;
    context.setFormat(format);
    return context.create();
}

void setWebEngineDefaults()
{
    QWebEngineSettings::defaultSettings()->setAttribute(QWebEngineSettings::PluginsEnabled, true);
    QWebEngineSettings::defaultSettings()->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, true);
    QWebEngineProfile::defaultProfile()->setHttpUserAgent(QString("Mozilla/5.0 Velto/") + kyv::productVersion());
    QWebEngineProfile::defaultProfile()->setUseForGlobalCertificateVerification();
}

void setSafeMode()
{
    productKey.setValue("caughtException", "1");
}

template <typename E>
[[noreturn]] void logAndRethrow(const E& e, const char* name)
{
    Log::write(QStringLiteral("%1 caught: %2").arg(name).arg(e.what()), 3);
    std::cerr << name << " caught " << e.what() << std::endl;
    throw E(e);
}

int runEventLoop()
{
    const int result = QApplication::exec();
    std::cerr << "In __finally" << std::endl;
    return result;
}

// Standard exceptions of the listed kinds and structured exceptions leave the
// entry unhandled, for the crash handler; others mark the safe mode and end.
int runInExceptionNet()
{
    try {
        return runEventLoop();
    } catch (const SE_Exception& e) {
        const QString name = QString::fromStdString(exceptionCodeName(e.code()));
        Log::write(QStringLiteral("Caught a __try exception, error: %1").arg(name), 3);
        std::cerr << "Caught a __try exception, error: " << name.toStdString() << std::endl;
        throw SE_Exception(e);
    } catch (const std::bad_alloc& e) {
        logAndRethrow(e, "std::bad_alloc");
    } catch (const std::bad_cast& e) {
        logAndRethrow(e, "std::bad_cast");
    } catch (const std::bad_exception& e) {
        logAndRethrow(e, "std::bad_exception");
    } catch (const std::bad_typeid& e) {
        logAndRethrow(e, "std::bad_typeid");
    } catch (const std::bad_weak_ptr& e) {
        logAndRethrow(e, "std::bad_weak_ptr");
    } catch (const std::out_of_range& e) {
        logAndRethrow(e, "std::out_of_range");
    } catch (const std::range_error& e) {
        logAndRethrow(e, "std::range_error");
    } catch (const std::underflow_error& e) {
        logAndRethrow(e, "std::underflow_error");
    } catch (const std::overflow_error& e) {
        logAndRethrow(e, "std::overflow_error");
    } catch (const std::runtime_error& e) {
        logAndRethrow(e, "std::runtime_error");
    } catch (const std::exception& e) {
        Log::write(QStringLiteral("std::exception caught: %1").arg(e.what()), 3);
        std::cerr << "std::exception caught " << e.what() << std::endl;
        setSafeMode();
        // The process ends at once: the line must be in the log first.
        Log::shutdown();
        ProcessLauncher::exitProcess(1);
    } catch (...) {
        Log::write("unknown exception caught", 3);
        std::cerr << "caught unknown";
        setSafeMode();
        Log::shutdown();
        ProcessLauncher::exitProcess(1);
    }
}

int run(int argc, char** argv)
{
    // Help, the version and a command line that cannot be used are answered
    // before anything needs a display, starts the logger or the web engine.
    const GuiCommandLine commandLine(argc, argv);
    switch (commandLine.outcome()) {
    case GuiCommandLine::Outcome::Help:
        std::cout << GuiCommandLine::usage().toStdString() << std::flush;
        return 0;
    case GuiCommandLine::Outcome::Version:
        std::cout << kyv::productVersion() << std::endl;
        return 0;
    case GuiCommandLine::Outcome::Unusable:
        std::cerr << "kyvconnect: " << commandLine.problem().toStdString() << "\n"
                  << GuiCommandLine::usage().toStdString() << std::flush;
        return 2;
    case GuiCommandLine::Outcome::Run:
        break;
    }

    // Sockets need no start-up on this host.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--log-level 3");
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication::setOrganizationName(KYVProductNames::kOrganizationName);
    QApplication::setApplicationName(KYVProductNames::kApplicationName);

    KYVSingleApplication app(argc, argv, KYVProductNames::kApplicationName);
    app.setStyleSheet(kToolTipAndMenuStyle);
    QApplication::setStyle(new KYVStyleProxy);
    // A start that hands its command line to the running instance leaves
    // that instance's log alone: starting the logger would rotate the file
    // the running one writes. Its own few lines go to the console.
    if (!app.isRunning() || commandLine.replace())
        Log::instance();
    addFonts();

    // Only a value that reads as the number 1 turns the window off.
    const auto disableValue = productKey.value("disableUI");
    const bool disableUI = disableValue && QString::fromStdString(*disableValue).toInt() == 1;
    if (productKey.contains("caughtException"))
        webGuiEnabled = false;
    if (webGuiEnabled && !openGLAvailable()) {
        webGuiEnabled = false;
        Log::write("OpenGL is not available, disabling all web gui elements", 3);
    }
    if (webGuiEnabled)
        setWebEngineDefaults();

    const int level = commandLine.logLevel();
    if (commandLine.dnsServer())
        productKey.setValue("dnsserver", "1");

    if (app.isRunning() && !commandLine.replace()) {
        if (commandLine.quit()) {
            Log::write("Sending quit message to running instance", 4);
            app.sendMessage("quit", kMessageWaitMs);
        }
        if (level != 0)
            app.sendMessage(QStringLiteral("loglevel%1").arg(level), kMessageWaitMs);
        if (commandLine.reconnect())
            app.sendMessage("reconnect", kMessageWaitMs);
        return app.sendMessage("show", kMessageWaitMs) ? 1 : 0;
    }
    if (commandLine.quit())
        return 0;

    VTProcess::setWorkingDirectoryToExe();
    if (!CrashHandler::startCrashHandler(".\\crashpad_handler.exe"))
        std::cerr << "Unable to start gui crash handler" << std::endl;
    if (level != 0)
        Log::setLogLevel(level, true);
    if (!disableUI) {
        MainWindow* window = MainWindow::instance(QString(), QString());
        app.setActivationWindow(window);
        const AppSettings legacy(AppSettings::Scope::LegacyUser);
        legacy.remove("WindowHidden");
        legacy.remove("WindowMinimized");
    }
    Log::write("starting app", 4);

    int exitCode = 0;
    if (MainWindow::instanceExists() && !MainWindow::isExiting()) {
        exitCode = runInExceptionNet();
    }
    MainWindow::destroyInstance();
    return exitCode;
}

} // namespace

int main(int argc, char** argv)
{
    const int exitCode = run(argc, argv);
    // The log's writer thread encrypts with the crypto library that the exit
    // handlers tear down: it ends first, its last lines written.
    Log::shutdown();
    // Whole 32 bits, as Windows hands the exit code on (-1 included).
    ProcessLauncher::exitProcess(static_cast<uint32_t>(exitCode));
}
