#include "common/KYVLogger.h"

#include "common/CbcCipher.h"
#include "common/LogFiles.h"
#include "platform/host/WinPath.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
using kyv::platform::FileLock;
using kyv::platform::WinPath;

namespace {

constexpr int64_t kBlock = 16;

// The logs' locks sit outside the log folder: log collection copies every
// file of that folder (and the agent's archive its subfolders too), and a
// lock on the log itself would, where locks are mandatory, refuse those
// readers and the rotation's own copy while a batch is written.
constexpr const char* kLockFolder = "c:\\ProgramData\\KYV Connect\\locks\\";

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
    m_lockFile = lockFileFor(m_path);
    m_hostPath = WinPath::toHost(m_path);
    m_cipher = std::make_unique<CbcCipher>(m_key);
    m_batchText.reserve(kQueueReserve);
    m_batchLines.reserve(kQueueReserve / 128);
    {
        // Every start begins a new file; the previous run's lines go to
        // ".0". A running program's batch would land between the copy and
        // the emptying, or be emptied by the open, without the lock.
        const FileLock held = lockFor(m_lockFile, m_lockFailureReported);
        std::error_code ec;
        if (fs::exists(WinPath::toHost(m_path), ec) && !rotateLocked(m_path)) {
            m_keepContent = true;
            m_rotationFailedAt = std::chrono::steady_clock::now();
        }
        openLog(m_keepContent);
        m_encryptedFile = m_position == 0 && !m_plainText.load();
        if (m_position > 0)
            adoptExistingFile();
    }
    m_flusher = std::thread(&KYVLogger::flusherThread, this);

    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return (m_ready && !m_queueLines.empty()) || m_stop.load(); });
            if (m_stop.load() && m_queueLines.empty())
                break;
            m_ready = false;
            takeQueue();
        }
        // The whole batch is written under the lock (one lock a batch keeps
        // its cost off the lines), so a rotation lands before or after it.
        const FileLock held = lockFor(m_lockFile, m_lockFailureReported);
        followRotation();
        // The batch goes out in as few writes as its lines allow; all of it
        // is in the file before the writer waits again.
        while (m_batchNext < m_batchLines.size()) {
            const QueuedLine line = m_batchLines[m_batchNext++];
            const size_t offset = m_batchOffset;
            m_batchOffset += line.length;
            if (line.length == 0)
                continue;
            try {
                addLine(offset, line.length);
            } catch (const std::exception& error) {
                // The lines being written are lost; the rest of the batch
                // follows the next one.
                m_chunkSize = 0;
                writeExceptionLog(exceptionLogPath(), error.what());
                break;
            }
        }
        try {
            writeChunk(false);
        } catch (const std::exception& error) {
            m_chunkSize = 0;
            writeExceptionLog(exceptionLogPath(), error.what());
        }
        try {
            waitWritten();
        } catch (const std::exception& error) {
            writeExceptionLog(exceptionLogPath(), error.what());
        }
    }
    {
        std::lock_guard lock(m_flushMutex);
        m_flushStop = true;
    }
    m_flushCv.notify_all();
    m_flusher.join();
    m_tail.wipe();
    m_remainder.wipe();
    m_cipher.reset();
    m_out.close();
}

void KYVLogger::takeQueue()
{
    // A burst may have grown the buffers far past the usual batch: their
    // storage is given back once the burst is written.
    constexpr size_t kKeptText = 4 * kQueueReserve;
    if (m_batchNext == m_batchLines.size()) {
        m_batchText.clear();
        m_batchLines.clear();
        if (m_batchText.capacity() > kKeptText) {
            m_batchText.shrink_to_fit();
            m_batchLines.shrink_to_fit();
        }
        m_batchNext = 0;
        m_batchOffset = 0;
        m_batchText.swap(m_queueText);
        m_batchLines.swap(m_queueLines);
        return;
    }
    m_batchText.append(m_queueText);
    m_batchLines.insert(m_batchLines.end(), m_queueLines.begin(), m_queueLines.end());
    m_queueText.clear();
    m_queueLines.clear();
}

int64_t KYVLogger::projectedPosition() const
{
    if (m_chunkSize == 0)
        return m_position;
    const int64_t pending = static_cast<int64_t>(m_chunkSize);
    if (!m_chunkEncrypted)
        return m_position + pending;
    // The chunk is written over the last block, which it continues.
    const bool continues = m_position >= kBlock;
    const int64_t start = continues ? m_position - kBlock : m_position;
    const int64_t plain = pending + (continues ? static_cast<int64_t>(m_remainder.size()) : 0);
    return start + kBlock * (plain / kBlock + 1);
}

void KYVLogger::addLine(size_t offset, size_t length)
{
    const bool encrypted = !m_plainText.load();
    if (m_chunkSize == 0 && m_position > 0 && m_encryptedFile && m_out.is_open())
        loadRemainder();

    // Decided as if every earlier line of the batch were in the file already.
    const bool fileEncrypted = m_chunkSize == 0 ? m_encryptedFile : m_chunkEncrypted;
    if ((projectedPosition() + static_cast<int64_t>(length) > kMaxFileSize || fileEncrypted != encrypted) && rotationDue()) {
        writeChunk(false);
        m_position = rotateAndReopen();
    }
    if (!m_out.is_open())
        openLog(m_keepContent);
    if (!m_out.is_open())
        return;

    // A file that holds lines keeps its format (a pending rotation may not
    // have started a new one); an empty file takes the current mode.
    const int64_t position = projectedPosition();
    const bool encryptLine = position == 0 ? encrypted : (m_chunkSize == 0 ? m_encryptedFile : m_chunkEncrypted);
    if (m_chunkSize == 0) {
        m_chunkEncrypted = encryptLine;
        m_chunkBegin = offset;
    }
    // Lines follow each other in the batch, so the chunk grows over the
    // line's text where it lies.
    m_chunkSize += length;
    // More of the batch follows: the file is written meanwhile.
    if (m_chunkSize >= kChunkLimit)
        writeChunk(true);
}

void KYVLogger::writeChunk(bool handOff)
{
    if (m_chunkSize == 0)
        return;
    SecureString tail;
    SecureString remainder;
    int64_t at = m_position;
    const unsigned char* chunk = reinterpret_cast<const unsigned char*>(m_batchText.data()) + m_chunkBegin;
    const size_t chunkSize = m_chunkSize;
    m_chunkSize = 0;
    if (m_chunkEncrypted)
        at = encryptChunk(chunk, chunkSize, tail, remainder);
    // This chunk was encrypted while the one before it was being written:
    // it continues that one, so it goes only if that one went.
    try {
        waitWritten();
    } catch (...) {
        m_output.clear();
        throw;
    }
    // A plain chunk is written from the batch, which stays as it is until
    // the writer has waited for this write.
    const int64_t written = static_cast<int64_t>(m_chunkEncrypted ? m_output.size() : chunkSize);
    {
        std::lock_guard lock(m_flushMutex);
        if (m_chunkEncrypted) {
            m_flushing.swap(m_output);
            m_flushData = m_flushing.data();
            m_flushSize = m_flushing.size();
        } else {
            m_flushData = chunk;
            m_flushSize = chunkSize;
        }
        m_flushAt = at;
        m_flushSeek = at != m_position;
        if (handOff)
            m_flushState = FlushState::Queued;
    }
    if (handOff) {
        m_flushCv.notify_all();
    } else {
        // Nothing to encrypt meanwhile: a hand-over would only wake the
        // flusher and then this thread again.
        int error = 0;
        const FlushFailure failure = writeFlushing(error);
        std::lock_guard lock(m_flushMutex);
        m_flushFailure = failure;
        m_flushError = error;
        m_flushState = FlushState::Done;
    }
    // The file's end as it will be once the flusher is done; a failed write
    // makes the next chunk reopen the file and read its end from there.
    m_position = at + written;
    m_encryptedFile = m_chunkEncrypted;
    if (m_chunkEncrypted) {
        m_tail.swap(tail);
        m_remainder.swap(remainder);
        m_remainderKnown = true;
    }
}

void KYVLogger::flusherThread()
{
    std::unique_lock lock(m_flushMutex);
    for (;;) {
        m_flushCv.wait(lock, [this] { return m_flushState == FlushState::Queued || m_flushStop; });
        if (m_flushState != FlushState::Queued)
            return;
        // The writer leaves the stream and the buffer alone until the state
        // is Done again.
        lock.unlock();
        int error = 0;
        const FlushFailure failure = writeFlushing(error);
        lock.lock();
        m_flushFailure = failure;
        m_flushError = error;
        m_flushState = FlushState::Done;
        m_flushCv.notify_all();
    }
}

KYVLogger::FlushFailure KYVLogger::writeFlushing(int& error)
{
    if (m_flushSeek) {
        m_out.seekp(m_flushAt);
        if (!m_out) {
            error = errno;
            return FlushFailure::Seek;
        }
    }
    m_out.write(reinterpret_cast<const char*>(m_flushData), static_cast<std::streamsize>(m_flushSize));
    m_out.flush();
    if (!m_out) {
        error = errno;
        return FlushFailure::Write;
    }
    return FlushFailure::None;
}

void KYVLogger::waitWritten()
{
    FlushFailure failure = FlushFailure::None;
    int error = 0;
    {
        std::unique_lock lock(m_flushMutex);
        m_flushCv.wait(lock, [this] { return m_flushState != FlushState::Queued; });
        if (m_flushState == FlushState::Idle)
            return;
        m_flushState = FlushState::Idle;
        failure = m_flushFailure;
        error = m_flushError;
        m_flushing.clear();
        m_flushData = nullptr;
        m_flushSize = 0;
    }
    if (failure == FlushFailure::None)
        return;
    // The end of the file is unknown now: reopen it later without
    // truncating, so a torn block is rotated aside rather than lost. (After
    // a failed seek nothing was written, and the reopen finds the old end.)
    m_out.clear();
    m_out.close();
    m_keepContent = true;
    m_tail.wipe();
    m_remainder.wipe();
    m_remainderKnown = false;
    if (failure == FlushFailure::Seek) {
        // Writing at the end would have left the old padding inside the
        // stream and spoilt everything after it.
        throw std::system_error(error, std::generic_category(),
                                "Seek failed at " __FILE__ "(" + std::to_string(__LINE__) + ")");
    }
    throw std::runtime_error("Write to " + m_path + " failed");
}

void KYVLogger::loadRemainder()
{
    if (m_remainderKnown || !tailIsWhole())
        return;
    const SecureString iv = m_tail.size() == 2 * kBlock ? SecureString(m_tail.begin(), m_tail.begin() + kBlock) : m_iv;
    try {
        m_cipher->decrypt(iv, m_tail.data() + m_tail.size() - kBlock, kBlock, m_remainder);
        m_remainderKnown = true;
    } catch (const std::runtime_error&) {
        // No padding in the last block: a write broke off at a block
        // boundary. The file is torn, and the next chunk rotates it aside
        // rather than failing on it line after line.
        m_tail.wipe();
        m_remainder.wipe();
    }
}

bool KYVLogger::tailIsWhole() const
{
    // The stream continues only from a whole last block whose predecessor
    // is known; anything else is a torn file.
    return m_position % kBlock == 0 && (static_cast<int64_t>(m_tail.size()) == 2 * kBlock || (m_position == kBlock && static_cast<int64_t>(m_tail.size()) == kBlock));
}

int64_t KYVLogger::encryptChunk(const unsigned char* data, size_t size, SecureString& tail, SecureString& remainder)
{
    const CbcCipher::Bytes chunk{data, size};
    SecureString& output = m_output;
    SecureString iv = m_iv;
    CbcCipher::Bytes continued{nullptr, 0};
    int64_t at = m_position;
    if (m_position > 0) {
        // Reading the last block's text may show the file to be torn.
        loadRemainder();
        if (!tailIsWhole()) {
            if (rotationDue())
                m_position = rotateAndReopen();
            if (m_position != 0) {
                throw std::runtime_error("Log file " + m_path + " ends in a torn block and could not be rotated; line dropped");
            }
            at = 0;
        } else {
            if (m_tail.size() == 2 * kBlock)
                iv.assign(m_tail.begin(), m_tail.begin() + kBlock);
            continued = {m_remainder.data(), m_remainder.size()};
            at = m_position - kBlock;
        }
    }
    // The plaintext is the last block's text followed by the chunk.
    m_cipher->encrypt(iv, continued, chunk, output);
    if (output.size() % kBlock != 0 || output.empty()) {
        output.wipe();
        throw std::runtime_error("AES-256-CBC produced a partial block");
    }
    // What the next chunk continues from: the block before the last (or
    // the IV for a single block), the last block, and the plaintext that
    // shares the last block with its padding.
    if (output.size() >= static_cast<size_t>(2 * kBlock))
        tail.assign(output.end() - 2 * kBlock, output.end());
    else {
        tail = iv;
        tail.insert(tail.end(), output.begin(), output.end());
    }
    const size_t kept = (continued.size + chunk.size) % kBlock;
    const size_t fromChunk = std::min(kept, chunk.size);
    remainder.assign(continued.data + continued.size - (kept - fromChunk), continued.data + continued.size);
    remainder.insert(remainder.end(), chunk.data + chunk.size - fromChunk, chunk.data + chunk.size);
    return at;
}

bool KYVLogger::rotationDue() const
{
    const std::chrono::milliseconds delay(m_rotationRetryMs.load());
    return !m_rotationFailedAt || std::chrono::steady_clock::now() - *m_rotationFailedAt >= delay;
}

int64_t KYVLogger::rotateAndReopen()
{
    waitWritten();
    m_out.flush();
    m_out.close();
    // Called inside a batch, which holds the lock already.
    if (rotateLocked(m_path)) {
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
    m_remainder.wipe();
    m_remainderKnown = false;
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

void KYVLogger::followRotation()
{
    // The last batch is in the file by now, and nobody else writes while
    // the lock is held: a file of another size was emptied by a rotation
    // or written by another program (a second start writes the same log).
    // Writing on at the old position would leave a hole of zeros that no
    // reader decrypts past, or overwrite the other program's lines.
    if (!m_out.is_open())
        return;
    std::error_code ec;
    const auto size = fs::file_size(m_hostPath, ec);
    if (ec || static_cast<int64_t>(size) == m_position)
        return;
    m_out.close();
    m_tail.wipe();
    openLog(true);
    m_encryptedFile = m_position == 0 && !m_plainText.load();
    if (m_position > 0)
        adoptExistingFile();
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

fs::path KYVLogger::lockFileFor(const std::string& base)
{
    // Named after the file alone: two files of one name in different
    // folders share a lock, which costs them nothing but a wait.
    return WinPath::toHost(kLockFolder + base.substr(base.find_last_of("\\/") + 1) + ".lock");
}

FileLock KYVLogger::lockFor(const fs::path& lockFile, bool& reported)
{
    std::error_code openError;
    std::error_code lockError;
    FileLock lock = FileLock::acquire(lockFile, openError, lockError);
    if (!lock.held() && openError == std::errc::no_such_file_or_directory) {
        // Only the lock folder itself: a program that outlives its data
        // folder (an uninstall, a removed test root) must not make it again.
        std::error_code ec;
        fs::create_directory(lockFile.parent_path(), ec);
        lock = FileLock::acquire(lockFile, openError, lockError);
    }
    if (!lock.held() && !reported) {
        reported = true;
        const std::error_code& ec = openError ? openError : lockError;
        writeExceptionLog(exceptionLogPath(), gotError(ec, openError ? "opening" : "locking", WinPath::toWindows(lockFile)));
    }
    if (lock.held())
        reported = false;
    return lock;
}

bool KYVLogger::rotateFile(const std::string& base)
{
    bool reported = false;
    const FileLock held = lockFor(lockFileFor(base), reported);
    return rotateLocked(base);
}

bool KYVLogger::rotateLocked(const std::string& base)
{
    // The copies sit beside the file under its own spelling: the folder is
    // resolved once, not once for every copy.
    const fs::path hostBase = WinPath::toHost(base);
    auto hostCopy = [&hostBase](int n) {
        fs::path copy = hostBase;
        copy += "." + std::to_string(n);
        return copy;
    };
    // A copy that is not there is simply skipped: asking first would cost
    // every start a look at each of the copies.
    std::error_code ec;
    const std::string oldest = numbered(base, kMaxCopies);
    fs::remove(hostCopy(kMaxCopies), ec);
    if (ec) {
        writeExceptionLog(exceptionLogPath(), gotError(ec, "removing", oldest));
        return false;
    }

    for (int n = kMaxCopies - 1; n >= 0; --n) {
        fs::rename(hostCopy(n), hostCopy(n + 1), ec);
        if (ec == std::errc::no_such_file_or_directory) {
            ec.clear();
            continue;
        }
        if (ec && !copyAndTruncate(numbered(base, n), numbered(base, n + 1)))
            return false;
        if (ec)
            writeExceptionLog(exceptionLogPath(), gotError(ec, "renaming", numbered(base, n)));
    }

    const std::string first = numbered(base, 0);
    fs::copy_file(hostBase, hostCopy(0), fs::copy_options::none, ec);
    if (ec) {
        writeExceptionLog(exceptionLogPath(), gotError(ec, "renaming", base));
        if (!copyAndTruncate(base, first))
            return false;
    }
    fs::resize_file(hostBase, 0, ec);
    if (ec) {
        writeExceptionLog(exceptionLogPath(), gotError(ec, "truncating", base));
        return false;
    }
    return true;
}
