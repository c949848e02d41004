/*
 * Takes lines from calling threads, turns each into one complete entry and appends it to an
 * in-memory queue for a single writer thread. The static calls reach the process-wide instance
 * through an atomic pointer: log() asks the calling thread's gate, write() filters and formats,
 * and enqueue() adds time and process id and wakes the writer. The queue's text and its line
 * records change together under one mutex. init() has to come before the calls that go through
 * requireInstance(), and shutdown() joins the writer before the instance is freed.
 */
#include "common/KYVLogger.h"

#include "common/CbcCipher.h"
#include "common/LogFiles.h"
#include "platform/dll/DiagnosticsVerbosity.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/host/WinPath.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;
using kyv::platform::WinPath;

namespace {

// Owned here: init() allocates it, shutdown() swaps in null and deletes it. Null sends log() to
// the console.
std::atomic<KYVLogger*> g_instance{nullptr};
thread_local uint32_t t_threadId = 0;
// Borrowed, never deleted here; a gate has to outlive its time as the thread's current one.
thread_local KYVLogger::LineGate* t_gate = nullptr;

const char* levelName(LogLevel level)
{
    switch (level) {
    case LOG_ERROR: return "Error";
    case LOG_WARN: return "Warn";
    case LOG_INFO: return "Info";
    case LOG_DEBUG: return "Debug";
    case LOG_TRACE: return "Trace";
    case LOG_LOCAL: return "Local";
    default: return "";
    }
}

// For calls that make no sense without a logger. log(), setPlainText() and logFromFile() load the
// pointer themselves because they tolerate null.
KYVLogger& requireInstance()
{
    KYVLogger* logger = g_instance.load();
    if (!logger)
        throw std::logic_error("Logger has not been initialized");
    return *logger;
}

// A protected setting of hex digits as bytes; empty when missing or malformed.
SecureString protectedBytes(const char* name, size_t length)
{
    const auto text = kyv::platform::ProtectedSettings::get(name);
    SecureString bytes;
    // Two digits make one byte, so the 32-byte key needs exactly 64 characters and the 16-byte IV
    // 32.
    if (!text || text->size() != length * 2)
        return bytes;
    for (size_t i = 0; i < length; ++i) {
        unsigned value = 0;
        const char* digits = text->data() + 2 * i;
        // The parse has to consume both digits: "7f" gives 127, while "7g" stops after the 7 and
        // rejects the whole value, so a caller never gets part of a key.
        if (std::from_chars(digits, digits + 2, value, 16).ptr != digits + 2) {
            bytes.wipe();
            return bytes;
        }
        bytes.push_back(static_cast<unsigned char>(value));
    }
    return bytes;
}

// The user's name as one file-name component: path separators are dropped
// so that the name cannot point the log elsewhere.
std::string userFileName()
{
    const char* user = std::getenv("USER");
    // Only an unset USER leads to USERNAME; one that is set but empty ends in the fallback "user"
    // below.
    if (!user)
        user = std::getenv("USERNAME");
    std::string name;
    for (const char* c = user ? user : ""; *c; ++c)
        if (*c != '\\' && *c != '/' && *c != ':')
            name += *c;
    return name.empty() ? "user" : name;
}

std::string fileNameFor(LogFileKind kind)
{
    switch (kind) {
    case LOG_FILE_CORE: return "core.log";
    case LOG_FILE_WATCHDOG: return "watchdog.log";
    case LOG_FILE_UPDATER: return "updater.log";
    case LOG_FILE_GUI: return userFileName() + "-debug.log";
    case LOG_FILE_TEST: return "kyvtest.log";
    }
    // Reached only by a number outside the enumeration that was cast to it.
    return "core.log";
}

// Append mode creates a missing file but leaves existing content alone, so this tests write access
// without harming an earlier log.
bool touch(const std::string& path)
{
    std::FILE* file = std::fopen(WinPath::toHost(path).c_str(), "a+");
    if (!file)
        return false;
    std::fclose(file);
    return true;
}

} // namespace

KYVLogger::KYVLogger(const std::string& name, bool plainText, LogFileKind kind)
    : m_name(name), m_plainText(plainText), m_kind(kind)
{
    m_key = protectedBytes("LogCipherKey", 32);
    m_iv = protectedBytes("LogCipherIV", 16);
    // Thrown before the writer thread exists, so a failed construction leaves no thread to join.
    if (m_key.empty() || m_iv.empty())
        throw std::runtime_error("KYVLogger: the log cipher key is not installed");

    std::error_code ec;
    const fs::path folder = WinPath::toHost(kLogFolder);
    fs::create_directories(folder, ec);
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add, ec);

    const std::string fileName = fileNameFor(kind);
    m_path = kLogFolder + fileName;
    // Errors from preparing the folder are ignored above; this attempt decides whether it is
    // usable, and the temporary folder takes over if not.
    if (!touch(m_path))
        m_path = processTempFolder() + fileName;

    // Room for a burst that comes while the writer starts (it rotates the
    // previous run's file first) without growing the queue line by line.
    m_queueText.reserve(kQueueReserve);
    // Assumes about 128 bytes a line: 1048576 / 128 = 8192 records.
    m_queueLines.reserve(kQueueReserve / 128);
    m_pidText = std::to_string(currentProcessId());
    // Started after the path, key, buffers and process-id text are set, because the new thread may
    // use the object at once.
    m_writer = std::thread(&KYVLogger::writerThread, this);
    // The libraries the program loads (the tunnel's device) say as much as its own log takes.
    kyv::platform::DiagnosticsVerbosity::set(m_level.load() >= LOG_DEBUG);
}

KYVLogger::~KYVLogger()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    // The key and IV may be wiped only after the join, since the writer encrypts with them until
    // it ends.
    m_writer.join();
    m_key.wipe();
    m_iv.wipe();
}

void KYVLogger::init(const std::string& name, bool plainText, LogFileKind kind)
{
    if (g_instance.load())
        throw std::logic_error("Logger already initialized");
    // Published only once construction has succeeded; if it throws, the pointer stays null and
    // init() can be called again.
    g_instance = new KYVLogger(name, plainText, kind);
}

void KYVLogger::shutdown()
{
    // Null is published before the destructor runs, so a log() call that begins during the join
    // prints to the console. A second shutdown() deletes null, which does nothing.
    delete g_instance.exchange(nullptr);
}

KYVLogger::LineGate* KYVLogger::setThreadGate(LineGate* gate)
{
    LineGate* before = t_gate;
    t_gate = gate;
    return before;
}

void KYVLogger::log(LogLevel level, const char* sourceFile, int32_t sourceLine, const std::string& text)
{
    KYVLogger* logger = g_instance.load();
    if (LineGate* gate = t_gate) {
        // The same level test as in write(), made early so that the gate is not asked about lines
        // that would be dropped anyway. At level 3, a 4 is dropped, 6 (Local) passes and 7 is
        // dropped.
        if (logger && ((level > logger->m_level.load() && level != LOG_LOCAL) || level > LOG_LOCAL))
            return;
        // The gate is taken off while it decides, so a line that admit() logs itself does not call
        // admit() again.
        t_gate = nullptr;
        const bool admitted = gate->admit(level, text);
        t_gate = gate;
        if (!admitted)
            return;
    }
    if (logger) {
        logger->write(level, sourceFile, sourceLine, text);
        return;
    }
    std::fprintf(level == LOG_ERROR ? stderr : stdout, "%s\n", text.c_str());
}

void KYVLogger::write(LogLevel level, const char* sourceFile, int32_t sourceLine, const std::string& text)
{
    // Each thread formats into its own buffer, which keeps its storage.
    thread_local std::string t_entry;
    thread_local std::string t_threadText;
    if (t_threadId == 0) {
        t_threadId = currentThreadId();
        t_threadText = std::to_string(t_threadId);
    }
    // Tested here too, because log() checks the level only for threads with a gate. Once the stop
    // flag is set, new lines are dropped.
    if ((level > m_level.load() && level != LOG_LOCAL) || level > LOG_LOCAL || m_stop.load())
        return;
    if (text.empty() || text == "\n")
        return;
    // A 32-bit number needs at most 11 characters ("-2147483648"). to_chars adds no terminator,
    // hence the append by range below.
    char lineText[16];
    const auto lineEnd = std::to_chars(lineText, lineText + sizeof lineText, sourceLine).ptr;
    std::string& entry = t_entry;
    entry.clear();
    entry += t_threadText;
    entry += ' ';
    entry += m_name;
    entry += ": ";
    entry += levelName(level);
    entry += ": ";
    entry += text;
    entry += "(at ";
    entry += sourceFile;
    entry += ':';
    entry.append(lineText, lineEnd);
    entry += ")\n";
    // With the prefix from enqueue(), an entry reads like "2026-05-04T09:08:07+0200 4711:1234
    // core: Warn: text(at a.cpp:12)".
    enqueue(entry);
}

void KYVLogger::enqueue(std::string_view text)
{
    // Lines of one second share their prefix; each thread keeps its own.
    struct Prefix {
        // No real clock value matches -1, so a thread's first line builds the prefix.
        int64_t time = -1;
        std::string pid;
        std::string text;
    };
    thread_local Prefix t_prefix;
    const int64_t now = std::time(nullptr);
    if (now != t_prefix.time || m_pidText != t_prefix.pid) {
        t_prefix.time = now;
        t_prefix.pid = m_pidText;
        t_prefix.text = formatLocalTime(now);
        t_prefix.text += ' ';
        t_prefix.text += m_pidText;
        t_prefix.text += ':';
    }
    {
        std::lock_guard lock(m_mutex);
        m_queueText.append(t_prefix.text);
        m_queueText.append(text);
        // The lengths must add up to the size of the queue's text, as they are the only record of
        // where lines end; a 30-byte prefix and 40 bytes of text give 70.
        m_queueLines.push_back(QueuedLine{t_prefix.text.size() + text.size()});
        m_ready = true;
    }
    m_cv.notify_one();
}

void KYVLogger::setLogLevel(LogLevel level)
{
    KYVLogger& logger = requireInstance();
    // Accepts 1 to 5; None, Local and the level already in force are ignored silently.
    if (level < LOG_ERROR || level > LOG_TRACE || level == logger.m_level.load())
        return;
    // Logged as an error so that it passes at every level that can be set.
    KYV_LOG(LOG_ERROR, "Setting log level to " + std::to_string(level));
    logger.m_level = level;
    kyv::platform::DiagnosticsVerbosity::set(level >= LOG_DEBUG);
}

void KYVLogger::setPlainText(bool on)
{
    if (KYVLogger* logger = g_instance.load())
        logger->m_plainText = on;
}

std::string KYVLogger::getLogFilePath()
{
    return requireInstance().m_path;
}

void KYVLogger::setRotationRetryDelay(std::chrono::milliseconds delay)
{
    requireInstance().m_rotationRetryMs = delay.count();
}

void KYVLogger::logDdosEvent(const std::string& api, const std::string& channel, const std::string& result)
{
    // The result goes before the channel, unlike the parameter order.
    KYV_LOG(LOG_DEBUG, "DDOS:" + api + ":" + result + ":" + channel);
}

void KYVLogger::importInstallerLogs()
{
    // Called only for its exception when there is no logger.
    requireInstance();
    struct Import {
        const char* file;
        const char* label;
    };
    for (const Import& import : {Import{"kyv-install.log", "Install log at "},
                                 Import{"kyv-uninstall.log", "Uninstall log at "}}) {
        const std::string source = processTempFolder() + import.file;
        const fs::path host = WinPath::toHost(source);
        std::error_code ec;
        const bool exists = fs::exists(host, ec);
        // A file that is simply missing sets no error; this is for a failed look-up, such as
        // denied access.
        if (ec)
            throw fs::filesystem_error("exists", host, ec);
        if (exists) {
            KYV_LOG(LOG_INFO, import.label + source + " exists, moving into log folder");
            fs::rename(host, WinPath::toHost(std::string(kLogFolder) + import.file), ec);
        } else {
            KYV_LOG(LOG_INFO, import.label + source + " does not exist");
        }
    }
    // Run whether or not a file was just moved, so one already lying in the log folder is imported
    // too.
    logFromFile(std::string(kLogFolder) + "kyv-uninstall.log");
    logFromFile(std::string(kLogFolder) + "kyv-install.log");
}

void KYVLogger::logFromFile(const std::string& path)
{
    const fs::path host = WinPath::toHost(path);
    std::string content;
    // The stream's scope ends here, so the file is closed before rotateFile() copies and empties
    // it.
    if (std::ifstream in{host, std::ios::binary}) {
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!content.empty()) {
        // Goes straight to the queue, past the level test and the thread's gate, and gets no "(at
        // file:line)" ending.
        if (KYVLogger* logger = g_instance.load())
            logger->enqueue("Log from file: " + path + content);
    }
    std::error_code ec;
    if (fs::exists(host, ec) && !rotateFile(path))
        KYV_LOG(LOG_ERROR, "Log rotation failed--this could result in a crash if it continues!");
}
