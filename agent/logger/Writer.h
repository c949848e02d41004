#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/typedefs/Error.h"
#include "platform/files/FileHandle.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kyv::agent::logger {

// The agent's log file: appends records to one active file, as one
// continuous AES-256-CBC stream unless plain text was asked for, and moves
// it into time-stamped backups when it reaches its size limit.
class Writer {
public:
    static constexpr std::int64_t megabyte = 1048576;

    using Key = std::array<unsigned char, 32>;
    using IV = std::array<unsigned char, 16>;

    struct Options {
        Key key{};
        IV initialIV{};
        bool haveKey = true; // false: the install holds no log key
        // Local wall clock: backup names and the reopen pause.
        std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
        // Draws a new file's IV; false when the random source failed.
        std::function<bool(IV&)> random;
    };

    struct Result {
        std::size_t written = 0;
        Error err;
    };

    // The built-in key and initial IV (the install's protected settings).
    static Options builtInOptions();

    // logName is a Windows path text. The writer is returned in every case;
    // err tells that the first open failed (writes then retry the open).
    static std::shared_ptr<Writer> NewWriter(const std::string& logName, bool encrypt, int maxFiles, int maxMegaBytes,
                                             Error* err = nullptr);
    static std::shared_ptr<Writer> NewWriter(const std::string& logName, bool encrypt, int maxFiles, int maxMegaBytes,
                                             Options options, Error* err = nullptr);

    Result Write(std::string_view record);
    Error Close();

    // Pads a record for the encrypted stream: trimmed, then spaces and a line
    // feed up to the next multiple of 16 bytes.
    static std::string pad(std::string_view record);

    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

private:
    Writer(std::string name, bool encrypt, int maxFiles, std::int64_t maxBytes, Options options);

    Error openLog();
    Error createLog();
    Error openAppendLog();
    Error openLogForAppend();
    Error rotateLogFiles();
    Error renameLogFile(const std::string& backup);
    std::string backupName() const;
    bool tailFitsMode(std::int64_t size);
    void closeFile();

    std::string name_; // Windows path text
    platform::FileHandle file_;
    std::int64_t fileSize_ = 0;
    int maxFiles_;
    std::int64_t maxBytes_;
    bool encrypt_;
    Key encryptKey_;
    IV encryptIV_;
    EVP_CIPHER_CTX* cbc_ = nullptr;
    std::optional<std::chrono::system_clock::time_point> lastError_;
    Options options_;
    std::mutex mu_;
};

} // namespace kyv::agent::logger
