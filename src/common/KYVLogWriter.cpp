#include "common/KYVLogger.h"

#include "common/LogFiles.h"
#include "platform/host/WinPath.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
using kyv::platform::WinPath;

namespace {

constexpr int64_t kBlock = 16;

std::string numbered(const std::string& base, int n)
{
    return base + "." + std::to_string(n);
}

std::string gotError(const std::error_code& ec, const char* what, const std::string& path)
{
    return "Got error " + std::to_string(ec.value()) + " " + what + " " + path + holderList(path);
}

} // namespace

void KYVLogger::writerThread()
{
    // Every start begins a new file; the previous run's lines go to ".0".
    std::error_code ec;
    if (fs::exists(WinPath::toHost(m_path), ec) && !rotateFile(m_path)) {
        m_keepContent = true;
        m_rotationFailedAt = std::chrono::steady_clock::now();
    }
    openLog(m_keepContent);
    m_encryptedFile = m_position == 0 && !m_plainText.load();
    if (m_position > 0)
        adoptExistingFile();

    std::deque<LogEntry> batch;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return (m_ready && !m_queue.empty()) || m_stop.load(); });
            if (m_stop.load() && m_queue.empty())
                break;
            m_ready = false;
            std::swap(m_queue, batch);
        }
        while (!batch.empty()) {
            const LogEntry entry = std::move(batch.front());
            batch.pop_front();
            if (entry.text.empty())
                continue;
            try {
                writeEntry(entry);
            } catch (const std::exception& error) {
                // The line is lost; the rest of the batch follows the next one.
                writeExceptionLog(exceptionLogPath(), error.what());
                break;
            }
        }
    }
    m_tail.wipe();
    m_out.close();
}

void KYVLogger::writeEntry(const LogEntry& entry)
{
    std::string line = formatLocalTime(entry.time);
    line += ' ';
    line += std::to_string(currentProcessId());
    line += ':';
    line += entry.text;
    const bool encrypted = !m_plainText.load();

    if ((m_position + static_cast<int64_t>(line.size()) > kMaxFileSize || m_encryptedFile != encrypted)
        && rotationDue())
        m_position = rotateAndReopen();
    if (!m_out.is_open())
        openLog(m_keepContent);
    if (!m_out.is_open())
        return;

    // A file that holds lines keeps its format (a pending rotation may not
    // have started a new one); an empty file takes the current mode.
    const bool encryptLine = m_position == 0 ? encrypted : m_encryptedFile;
    SecureString output;
    if (encryptLine) {
        if (!appendEncrypted(line, output))
            return;
    } else {
        output.append(line);
    }

    m_encryptedFile = encryptLine;
    m_out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
    m_out.flush();
    if (!m_out) {
        // The end of the file is unknown now: reopen it later without
        // truncating, so a torn block is rotated aside rather than lost.
        m_out.close();
        m_keepContent = true;
        m_tail.wipe();
        throw std::runtime_error("Write to " + m_path + " failed");
    }
    m_out.seekp(0, std::ios::end);
    m_position = m_out.tellp();
    if (encryptLine) {
        m_tail.wipe();
        const size_t keep = std::min<size_t>(2 * kBlock, output.size());
        m_tail.assign(output.end() - static_cast<std::ptrdiff_t>(keep), output.end());
    }
}

bool KYVLogger::appendEncrypted(const std::string& line, SecureString& output)
{
    SecureString iv = m_iv;
    SecureString plaintext;
    if (m_position > 0) {
        // The stream continues only from a whole last block whose
        // predecessor is known; anything else is a torn file.
        const bool whole = m_position % kBlock == 0
            && (static_cast<int64_t>(m_tail.size()) == 2 * kBlock
                || (m_position == kBlock && static_cast<int64_t>(m_tail.size()) == kBlock));
        if (!whole) {
            if (rotationDue())
                m_position = rotateAndReopen();
            if (m_position != 0) {
                throw std::runtime_error("Log file " + m_path
                                         + " ends in a torn block and could not be rotated; line dropped");
            }
        } else {
            if (m_tail.size() == 2 * kBlock)
                iv.assign(m_tail.begin(), m_tail.begin() + kBlock);
            const SecureString last(m_tail.end() - kBlock, m_tail.end());
            decrypt(m_key, iv, last, plaintext);
            m_out.seekp(-kBlock, std::ios::end);
            if (!m_out) {
                // Writing at the end would leave the old padding inside the
                // stream and spoil everything after it.
                m_out.clear();
                plaintext.wipe();
                throw std::system_error(errno, std::generic_category(),
                                        "Seek failed at " __FILE__ "(" + std::to_string(__LINE__) + ")");
            }
            m_position = m_out.tellp();
        }
    }
    plaintext.append(line);
    encrypt(m_key, iv, plaintext, output);
    plaintext.wipe();
    return true;
}

bool KYVLogger::rotationDue() const
{
    const std::chrono::milliseconds delay(m_rotationRetryMs.load());
    return !m_rotationFailedAt || std::chrono::steady_clock::now() - *m_rotationFailedAt >= delay;
}

int64_t KYVLogger::rotateAndReopen()
{
    m_out.flush();
    m_out.close();
    if (rotateFile(m_path)) {
        m_keepContent = false;
        m_rotationFailedAt.reset();
    } else {
        KYV_LOG(LOG_ERROR, "Log rotation failed--this could result in a crash if it continues!");
        // The live file holds lines no copy has: keep appending to it.
        m_keepContent = true;
        m_rotationFailedAt = std::chrono::steady_clock::now();
    }
    openLog(m_keepContent);
    return m_position;
}

void KYVLogger::openLog(bool keepContent)
{
    std::ios::openmode mode = std::ios::in | std::ios::out | std::ios::binary;
    if (keepContent)
        std::ofstream(WinPath::toHost(m_path), std::ios::app | std::ios::binary).close();
    else
        mode |= std::ios::trunc;
    m_position = 0;
    if (!openForWriteWithRetry(m_out, m_path, mode)) {
        writeExceptionLog(exceptionLogPath(), "Filename " + m_path + " failed to open.");
        return;
    }
    m_out.seekp(0, std::ios::end);
    m_position = m_out.tellp();
    if (!keepContent || m_position == 0 || !m_encryptedFile)
        return;
    // Reopened after a failure: the last blocks on disk are the truth.
    m_tail.wipe();
    const int64_t n = std::min<int64_t>(2 * kBlock, m_position - m_position % kBlock);
    m_tail.resize(static_cast<size_t>(n));
    m_out.seekg(m_position - m_position % kBlock - n);
    if (n == 0 || !m_out.read(reinterpret_cast<char*>(m_tail.data()), n))
        m_tail.wipe();
    m_out.clear();
    m_out.seekp(0, std::ios::end);
}

void KYVLogger::adoptExistingFile()
{
    // The previous run's file could not be rotated, so it is continued in
    // its own format: an encrypted stream is whole blocks whose last block
    // carries valid padding; a plain log ends in a line feed. Anything else
    // is torn and is only ever rotated aside.
    m_encryptedFile = true;
    m_out.close();
    openLog(true);
    if (!m_out.is_open())
        return;
    if (m_position % kBlock == 0 && m_tail.size() >= static_cast<size_t>(kBlock) && m_tail.back() != '\n') {
        try {
            const SecureString iv = m_tail.size() == 2 * kBlock
                ? SecureString(m_tail.begin(), m_tail.begin() + kBlock)
                : m_iv;
            SecureString plain;
            decrypt(m_key, iv, SecureString(m_tail.end() - kBlock, m_tail.end()), plain);
            plain.wipe();
            return;
        } catch (const std::exception&) {
        }
    }
    m_tail.wipe();
    char last = 0;
    m_out.seekg(-1, std::ios::end);
    m_out.read(&last, 1);
    m_out.clear();
    m_out.seekp(0, std::ios::end);
    if (last == '\n')
        m_encryptedFile = false;
}

bool KYVLogger::rotateFile(const std::string& base)
{
    std::error_code ec;
    const std::string oldest = numbered(base, kMaxCopies);
    const bool oldestExists = fs::exists(WinPath::toHost(oldest), ec);
    if (!ec && oldestExists)
        fs::remove(WinPath::toHost(oldest), ec);
    if (ec) {
        writeExceptionLog(exceptionLogPath(), gotError(ec, "removing", oldest));
        return false;
    }

    for (int n = kMaxCopies - 1; n >= 0; --n) {
        const std::string from = numbered(base, n);
        const std::string to = numbered(base, n + 1);
        const bool exists = fs::exists(WinPath::toHost(from), ec);
        if (!ec && exists) {
            fs::rename(WinPath::toHost(from), WinPath::toHost(to), ec);
            if (ec && !copyAndTruncate(from, to))
                return false;
        }
        if (ec)
            writeExceptionLog(exceptionLogPath(), gotError(ec, "renaming", from));
    }

    const std::string first = numbered(base, 0);
    fs::copy_file(WinPath::toHost(base), WinPath::toHost(first), fs::copy_options::none, ec);
    if (ec) {
        writeExceptionLog(exceptionLogPath(), gotError(ec, "renaming", base));
        if (!copyAndTruncate(base, first))
            return false;
    }
    fs::resize_file(WinPath::toHost(base), 0, ec);
    if (ec) {
        writeExceptionLog(exceptionLogPath(), gotError(ec, "truncating", base));
        return false;
    }
    return true;
}
