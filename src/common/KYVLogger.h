#pragma once

#include "common/SecureString.h"
#include "platform/files/FileLock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class CbcCipher;

// Levels of the core family's log. 6 (Local) is always written.
enum LogLevel : int32_t {
    LOG_NONE = 0,
    LOG_ERROR = 1,
    LOG_WARN = 2,
    LOG_INFO = 3,
    LOG_DEBUG = 4,
    LOG_TRACE = 5,
    LOG_LOCAL = 6,
};

// Which file a program logs to.
enum LogFileKind : int32_t {
    LOG_FILE_CORE = 0,
    LOG_FILE_WATCHDOG = 1,
    LOG_FILE_UPDATER = 2,
    LOG_FILE_GUI = 3,
    LOG_FILE_TEST = 4,
};

// A queued line: the length of its text, time and process-id prefix
// included, in the queue's text.
struct QueuedLine {
    size_t length = 0;
};

// The logger of the core family (one per process). Callers filter, format
// and queue whole lines, time and process id first; one writer thread writes
// the program's log file, encrypted unless plain text is on.
class KYVLogger {
public:
    static constexpr int64_t kMaxFileSize = 5242880;
    static constexpr int kMaxCopies = 20;
    static constexpr const char* kLogFolder = "c:\\ProgramData\\KYV Connect\\log\\";

    // Creates and publishes the process-wide logger; throws std::logic_error
    // "Logger already initialized" when one exists, and std::runtime_error
    // when the log cipher key is not installed.
    static void init(const std::string& name, bool plainText, LogFileKind kind);
    // Unpublishes the logger, then writes what is queued and stops it.
    static void shutdown();

    // The one entry every component logs through; without a logger the bare
    // text goes to the console.
    static void log(LogLevel level, const char* sourceFile, int32_t sourceLine, const std::string& text);

    // What the lines one thread writes pass through first (the command
    // socket's budget for one client's input, a test's capture). It sees
    // only lines the level lets through; its own lines pass it by.
    class LineGate {
    public:
        virtual ~LineGate() = default;
        // False: the line is not written.
        virtual bool admit(LogLevel level, const std::string& text) = 0;
    };
    // The calling thread's gate from now on (null: none); returns the one before.
    static LineGate* setThreadGate(LineGate* gate);

    static void setLogLevel(LogLevel level);
    static void setPlainText(bool on);
    static std::string getLogFilePath();

    // Statistics record of one back-end call ("DDOS:" api:result:channel).
    static void logDdosEvent(const std::string& api, const std::string& channel, const std::string& result);
    // Moves the installer's logs into the log folder and copies them into the log.
    static void importInstallerLogs();
    // Queues a whole file as one entry, then rotates that file.
    static void logFromFile(const std::string& path);

    // Rotates any file (Windows path): the file is copied to ".0" and
    // truncated, older copies move up to ".20". A writer of that file in any
    // program is kept out meanwhile (see lockFor).
    static bool rotateFile(const std::string& base);

    // One AES-256-CBC operation with PKCS#7 padding; throw std::runtime_error
    // with the cipher library's last error line.
    static void encrypt(const SecureString& key, const SecureString& iv, const SecureString& plaintext,
                        SecureString& output);
    static void decrypt(const SecureString& key, const SecureString& iv, const SecureString& ciphertext,
                        SecureString& output);

    // How long the writer keeps appending to the live file after a failed
    // rotation before it tries again (a minute unless changed).
    static void setRotationRetryDelay(std::chrono::milliseconds delay);

    // Filters, formats and queues one line.
    void write(LogLevel level, const char* sourceFile, int32_t sourceLine, const std::string& text);

    KYVLogger(const std::string& name, bool plainText, LogFileKind kind);
    ~KYVLogger();
    KYVLogger(const KYVLogger&) = delete;
    KYVLogger& operator=(const KYVLogger&) = delete;

private:
    // The rotation itself, by a caller that holds the file's lock.
    static bool rotateLocked(const std::string& base);
    // Rotation and each batch of writes of one file exclude each other
    // across programs. A lock that cannot be had lets the caller go on
    // without it (the lines matter more than the race); the failure goes to
    // the exception log unless reported says it is there already.
    static kyv::platform::FileLock lockFor(const std::filesystem::path& lockFile, bool& reported);
    static std::filesystem::path lockFileFor(const std::string& base);

    void enqueue(std::string_view text);
    void writerThread();
    // Adds the batch's line at offset to the chunk of lines not written yet,
    // rotating first where that line would have rotated the file.
    void addLine(size_t offset, size_t length);
    // Takes what is queued into the writer's batch, after any lines a failed
    // write left in it.
    void takeQueue();
    // Writes the chunk with one write (and, encrypted, one seek back over
    // the last block): on the flusher when handOff is set, so that the
    // writer encrypts the next chunk meanwhile, else on the calling thread.
    void writeChunk(bool handOff);
    // Writes the chunks handed to it, one at a time.
    void flusherThread();
    // Waits until the chunk handed to the flusher is in the file; throws
    // when it could not be written, after closing the file for a reopen.
    void waitWritten();
    // The file size once the chunk is written.
    int64_t projectedPosition() const;
    // Encrypts the chunk into m_output as the continuation of the file's
    // stream; returns where the output goes and the tail and remainder it leaves.
    int64_t encryptChunk(const unsigned char* chunk, size_t size, SecureString& tail, SecureString& remainder);
    void loadRemainder();
    bool tailIsWhole() const;
    int64_t rotateAndReopen();
    bool rotationDue() const;
    void openLog(bool keepContent);
    void adoptExistingFile();
    // Continues at the file's real end when another program rotated it
    // (copied it aside and emptied it in place) or wrote to it since the
    // last batch. Called with the file's lock held.
    void followRotation();

    std::atomic<bool> m_stop{false};
    std::atomic<int32_t> m_level{LOG_DEBUG};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ready = false;
    // The queue is the lines' text one after the other and one record per
    // line, so queuing a line allocates nothing once the buffers have grown.
    static constexpr size_t kQueueReserve = 1 << 20;
    std::string m_queueText;
    std::vector<QueuedLine> m_queueLines;
    std::thread m_writer;
    std::string m_name;
    std::atomic<bool> m_plainText;
    LogFileKind m_kind;
    std::string m_path;
    // Writer thread only: the file's lock and the file itself as host
    // paths, resolved once rather than for every batch.
    std::filesystem::path m_lockFile;
    std::filesystem::path m_hostPath;
    bool m_lockFailureReported = false;
    SecureString m_key;
    SecureString m_iv;

    // Writer thread only.
    // The lines taken from the queue; the writer's and the queue's buffers
    // are swapped, so both keep their storage. next is the first line not
    // written yet and offset where its text starts. The batch's text is the
    // file's plain text as it stands, so a chunk is a run of it: encrypted
    // or written from where it lies, never copied.
    std::string m_batchText;
    std::vector<QueuedLine> m_batchLines;
    size_t m_batchNext = 0;
    size_t m_batchOffset = 0;
    // A chunk is written once it holds 512 KiB: small enough that the file
    // is written while the next chunk is encrypted from early in a burst on,
    // large enough that the hand-overs to the flusher (each may wait for a
    // sleeping thread to be scheduled) stay few.
    static constexpr size_t kChunkLimit = 1 << 19;
    std::fstream m_out;
    // In a burst the file is written on a thread of its own, so that the
    // next chunk is encrypted while the last one is written; a batch's last
    // chunk (all of an idle program's batch) the writer writes itself. One
    // chunk is in flight at a time; the writer waits for it before it
    // touches the stream itself and before it sleeps.
    enum class FlushState {
        Idle,
        Queued,
        Done,
    };
    enum class FlushFailure {
        None,
        Seek,
        Write,
    };
    // The write itself, of the chunk the flush members describe; errno on failure.
    FlushFailure writeFlushing(int& error);
    std::thread m_flusher;
    std::mutex m_flushMutex;
    std::condition_variable m_flushCv;
    FlushState m_flushState = FlushState::Idle;
    bool m_flushStop = false;
    // The cipher text being written (its data, or a run of the batch for a
    // plain chunk, is what the flusher writes).
    SecureString m_flushing;
    const unsigned char* m_flushData = nullptr;
    size_t m_flushSize = 0;
    int64_t m_flushAt = 0;
    bool m_flushSeek = false;
    FlushFailure m_flushFailure = FlushFailure::None;
    int m_flushError = 0;
    int64_t m_position = 0;
    bool m_encryptedFile = false;
    // The file's last two cipher blocks (the block before the last is the
    // base IV for a one-block file), and the plaintext in the last block
    // before its padding once known.
    SecureString m_tail;
    SecureString m_remainder;
    bool m_remainderKnown = false;
    std::unique_ptr<CbcCipher> m_cipher;
    // The chunk: where it starts in the batch's text and its length.
    size_t m_chunkBegin = 0;
    size_t m_chunkSize = 0;
    SecureString m_output;
    bool m_chunkEncrypted = false;
    // Set before the writer starts; read by the callers' line prefixes.
    std::string m_pidText;
    // Set after a failed rotation: the live file still holds lines no copy
    // has, so it is appended to, never reopened empty.
    bool m_keepContent = false;
    std::optional<std::chrono::steady_clock::time_point> m_rotationFailedAt;
    std::atomic<int64_t> m_rotationRetryMs{60000};
};

// Logs with the caller's source file and line.
#define KYV_LOG(level, text) KYVLogger::log((level), __FILE__, __LINE__, (text))
