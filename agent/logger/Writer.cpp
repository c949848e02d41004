/*
 * Keeps one active log file open and appends records to it, moving it aside as a backup when the
 * next record would pass the size limit. In encrypted mode the file is a 16-byte IV followed by
 * one CBC stream, so each block depends on the one before it, even across restarts. Opening
 * therefore checks the tail of an existing file and takes its last block as the next chain value.
 * File handle, size, IV and cipher context change together under mu_, which Write, Close and
 * NewWriter take; the private methods expect it to be held.
 */
#include "agent/logger/Writer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/typedefs/SystemError.h"
#include "platform/system/LocalTime.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/host/WinPath.h"

namespace kyv::agent::logger {

namespace fs = std::filesystem;
using platform::FileHandle;
using platform::WinPath;

namespace {
constexpr auto kReopenPause = std::chrono::seconds(30);

template <std::size_t N>
bool fromHex(const std::string& hex, std::array<unsigned char, N>& out)
{
    // The exact length keeps the scan inside the string: a 32-byte key needs 64 digits, a 16-byte
    // IV needs 32.
    if (hex.size() != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1) return false;
        out[i] = static_cast<unsigned char>(value);
    }
    return true;
}

FileHandle::Options forWriting(FileHandle::Disposition disposition, bool append, std::filesystem::perms permissions)
{
    FileHandle::Options options;
    options.access = FileHandle::Access::Write;
    options.disposition = disposition;
    options.append = append;
    options.permissions = permissions;
    return options;
}

bool isSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The record's last block, decrypted under the key with the block before it
// as chain value, ends in the padding's blank and line feed.
bool lastBlockIsPadding(FileHandle& file, std::int64_t size, const Writer::Key& key)
{
    // One IV and one cipher block make 32 bytes, the least that can hold a record.
    if (size < 32) return false;
    unsigned char blocks[32];
    if (!file.readAt(blocks, sizeof blocks, size - 32)) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char plain[32];
    int n = 0;
    // CBC needs only the preceding cipher block to decrypt a block, so the rest of the file isn't
    // read. Padding is turned off because OpenSSL would otherwise hold the last block back and n
    // would be 0.
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), blocks) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_DecryptUpdate(ctx, plain, &n, blocks + 16, 16) == 1 &&
              n == 16;
    EVP_CIPHER_CTX_free(ctx);
    return ok && plain[14] == ' ' && plain[15] == '\n';
}
} // namespace

Writer::Options Writer::builtInOptions()
{
    Options options;
    auto key = platform::ProtectedSettings::get("AgentLogKey");
    auto iv = platform::ProtectedSettings::get("AgentLogIV");
    // A missing or malformed key or IV clears haveKey, and createLog then refuses to start an
    // encrypted file.
    options.haveKey = key && iv && fromHex(*key, options.key) && fromHex(*iv, options.initialIV);
    return options;
}

std::shared_ptr<Writer> Writer::NewWriter(const std::string& logName, bool encrypt, int maxFiles, int maxMegaBytes,
                                          Error* err)
{
    return NewWriter(logName, encrypt, maxFiles, maxMegaBytes, builtInOptions(), err);
}

std::shared_ptr<Writer> Writer::NewWriter(const std::string& logName, bool encrypt, int maxFiles, int maxMegaBytes,
                                          Options options, Error* err)
{
    // The limit is multiplied in 64 bits, since 2048 megabytes already exceed a 32-bit int. A
    // failed open here doesn't set lastError_, so the first Write tries again at once.
    std::shared_ptr<Writer> writer(
        new Writer(logName, encrypt, maxFiles, static_cast<std::int64_t>(maxMegaBytes) * megabyte, std::move(options)));
    Error openErr;
    {
        std::lock_guard lock(writer->mu_);
        openErr = writer->openLog();
    }
    if (openErr) openErr = Error::wrap("failed to create log " + logName, openErr);
    if (err) *err = openErr;
    return writer;
}

// Members are initialized in the order of their declaration, so key and IV are copied before
// options is moved into options_. Declaring options_ earlier in the class would break that.
Writer::Writer(std::string name, bool encrypt, int maxFiles, std::int64_t maxBytes, Options options)
    : name_(std::move(name)), maxFiles_(maxFiles), maxBytes_(maxBytes), encrypt_(encrypt),
      encryptKey_(options.key), encryptIV_(options.initialIV), options_(std::move(options))
{
    if (!options_.random) {
        options_.random = [](IV& iv) { return RAND_bytes(iv.data(), static_cast<int>(iv.size())) == 1; };
    }
}

Writer::~Writer()
{
    Close();
}

std::string Writer::pad(std::string_view record)
{
    std::size_t begin = 0;
    std::size_t end = record.size();
    while (begin < end && isSpace(static_cast<unsigned char>(record[begin]))) ++begin;
    while (end > begin && isSpace(static_cast<unsigned char>(record[end - 1]))) --end;
    std::string out(record.substr(begin, end - begin));
    // The blank count runs from 1 to 16, so at least one blank precedes the line feed, which is
    // what lastBlockIsPadding looks for. Ten bytes get 5 blanks and make 16 in total; fifteen get
    // 16 blanks and make 32.
    std::size_t k = 16 - ((out.size() + 1) % 16);
    out.append(k, ' ');
    out += '\n';
    return out;
}

void Writer::closeFile()
{
    if (file_.valid()) {
        file_.flush();
        file_.close();
    }
    // The context belongs to the stream just closed. Without it the next Write sets up a new one
    // from the encryptIV_ that the open has chosen.
    if (cbc_) {
        EVP_CIPHER_CTX_free(cbc_);
        cbc_ = nullptr;
    }
}

Error Writer::openLog()
{
    closeFile();
    std::error_code ec;
    bool exists = fs::exists(WinPath::toHost(name_), ec);
    if (!ec && exists) return openAppendLog();
    return createLog();
}

Error Writer::createLog()
{
    closeFile();
    if (encrypt_ && !options_.haveKey) return Error::make("failed to create log file: the log key is not installed");
    fs::path host = WinPath::toHost(name_);
    std::error_code ec;
    fs::create_directories(host.parent_path(), ec);
    if (ec) return Error::wrap("failed to create log directory", systemError("mkdir", WinPath::toWindows(host.parent_path()), ec));
    FileHandle file = FileHandle::open(host, forWriting(FileHandle::Disposition::CreateOrTruncate, false, FileHandle::kShared), ec);
    if (ec) return Error::wrap("failed to create log file", systemError("open", name_, ec));
    fileSize_ = 0;
    if (encrypt_) {
        if (!options_.random(encryptIV_)) encryptIV_ = options_.initialIV;
        std::size_t written = 0;
        if (!file.writeAll(encryptIV_.data(), encryptIV_.size(), written, ec))
            return Error::wrap("failed to write IV to start of log file", systemError("write", name_, ec));
        // The IV counts towards the size limit like any other byte of the file.
        fileSize_ += 16;
    }
    // The handle is stored only after the IV is written, so a failure leaves file_ invalid and
    // Write takes its reopen path.
    file_ = std::move(file);
    return {};
}

// Whether the existing file can be continued in the current mode: an
// encrypted stream must end on a whole block (a crash may have torn the last
// write) and plain text must not be an encrypted stream left from before the
// mode was switched; otherwise appended records would not read back.
bool Writer::tailFitsMode(std::int64_t size)
{
    std::error_code ec;
    FileHandle file = FileHandle::open(WinPath::toHost(name_), {}, ec);
    if (ec) return true; // the append below reports the trouble
    bool aligned = size >= 16 && size % 16 == 0;
    bool encryptedTail = aligned && lastBlockIsPadding(file, size, encryptKey_);
    // An encrypted file of 16 bytes holds just its IV and can be continued. One of 40 bytes can't,
    // as 40 % 16 leaves 8 bytes of a torn block.
    bool readable = encrypt_ ? aligned && (size == 16 || encryptedTail) : !encryptedTail;
    // The last cipher block becomes the chain value for the next record: in a file of 48 bytes,
    // bytes 32 to 47. This changes encryptIV_, so the check must come before the append.
    if (encrypt_ && readable && !file.readAt(encryptIV_.data(), 16, size - 16)) readable = false;
    return readable;
}

Error Writer::openAppendLog()
{
    std::error_code ec;
    auto size = fs::file_size(WinPath::toHost(name_), ec);
    if (!ec && !tailFitsMode(static_cast<std::int64_t>(size))) {
        // Keep what the file holds as a backup and start a fresh stream.
        if (size == 0 || !renameLogFile(backupName())) return createLog();
    }
    Error err = openLogForAppend();
    if (err) return Error::wrap(encrypt_ ? "failed to open encrypted log for appending" : "failed to open plantext log for appending", err);
    return {};
}

Error Writer::openLogForAppend()
{
    closeFile();
    fs::path host = WinPath::toHost(name_);
    std::error_code ec;
    FileHandle file = FileHandle::open(host, forWriting(FileHandle::Disposition::OpenOrCreate, true, FileHandle::kOwnerOnly), ec);
    if (ec) return systemError("open", name_, ec);
    // Bytes from earlier runs count towards the limit too.
    if (auto size = file.size()) fileSize_ = static_cast<std::int64_t>(*size);
    file_ = std::move(file);
    return {};
}

std::string Writer::backupName() const
{
    auto now = options_.now();
    for (;;) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        std::time_t secs = static_cast<std::time_t>(ms / 1000);
        const std::tm local = kyv::platform::LocalTime::of(secs);
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H.%M.%S", &local);
        char millis[8];
        // Milliseconds are zero-padded, 7 becoming .007, so that names sort as text in the order
        // of their stamps; rotateLogFiles relies on this to find the oldest.
        std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms % 1000));
        std::string name = name_ + "." + stamp + millis + ".log";
        std::error_code ec;
        // Two rotations within one millisecond must not overwrite a backup.
        if (!fs::exists(WinPath::toHost(name), ec)) return name;
        now += std::chrono::milliseconds(1);
    }
}

Error Writer::renameLogFile(const std::string& backup)
{
    fs::path from = WinPath::toHost(name_);
    fs::path to = WinPath::toHost(backup);
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return {};
    // When the rename fails, the content is copied instead and the old file stays in place. Both
    // callers follow success with createLog, which empties it.
    std::ifstream in(from, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stream that couldn't be opened yields empty content. Reporting success here would let the
    // caller truncate lines that were never copied.
    if (!in && !in.eof()) return Error::wrap("failed ot read old file", systemError("read", name_, errno));
    FileHandle file = FileHandle::open(to, forWriting(FileHandle::Disposition::CreateOrTruncate, false, FileHandle::kOwnerOnly), ec);
    if (ec) return Error::wrap("failed to open new file", systemError("open", backup, ec));
    bool ok = file.writeAll(content, ec);
    file.close();
    if (!ok) return Error::wrap("failed to write old date to new file", systemError("write", backup, ec));
    return {};
}

Error Writer::rotateLogFiles()
{
    closeFile();
    fs::path host = WinPath::toHost(name_);
    std::string base = host.filename().string();
    std::vector<fs::path> backups;
    std::error_code ec;
    for (fs::directory_iterator it(host.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (it->is_directory(typeEc)) continue;
        std::string entry = it->path().filename().string();
        // Backups are the files whose name starts with the active file's name and is longer, which
        // leaves out the active file itself.
        if (entry.size() > base.size() && entry.compare(0, base.size(), base) == 0) backups.push_back(it->path());
    }
    // An unreadable folder or too many backups are no reason to lose the
    // active file's lines: it is moved aside like at every rotation.
    auto removeOld = [this](std::vector<fs::path>& list) {
        if (list.size() <= static_cast<std::size_t>(maxFiles_)) return;
        std::sort(list.begin(), list.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
        std::size_t excess = list.size() - static_cast<std::size_t>(maxFiles_);
        for (std::size_t i = 0; i < excess; ++i) {
            std::error_code removeEc;
            fs::remove(list[i], removeEc);
        }
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(excess));
    };
    // Early removal happens only above twice the limit. With maxFiles_ 3 and 7 backups the 4
    // oldest go; the new backup makes 4, and the last removeOld brings them back to 3.
    if (backups.size() > 2 * static_cast<std::size_t>(maxFiles_)) removeOld(backups);

    std::string backup = backupName();
    if (Error err = renameLogFile(backup)) {
        // The lines stay in the active file, which is continued.
        Error reopen = openLog();
        return reopen ? reopen : err;
    }
    backups.push_back(WinPath::toHost(backup));
    if (Error err = createLog()) return err;
    removeOld(backups);
    return {};
}

Writer::Result Writer::Write(std::string_view record)
{
    std::lock_guard lock(mu_);
    if (!file_.valid()) {
        auto now = options_.now();
        // lastError_ is set before the attempt, so a file that keeps failing is tried at most once
        // per kReopenPause instead of at every record.
        if (!lastError_ || now - *lastError_ >= kReopenPause) {
            lastError_ = now;
            if (Error err = openLog()) return {0, Error::wrap("failed to create log " + name_, err)};
        }
        return {0, Error::make("log file not open")};
    }
    std::string data = encrypt_ ? pad(record) : std::string(record);
    // Padding comes before this test, because the padded length is what gets written, and
    // encryption after it, because rotation replaces the IV and drops the context. A file that
    // exactly reaches maxBytes_ isn't rotated.
    if (fileSize_ + static_cast<std::int64_t>(data.size()) > maxBytes_) rotateLogFiles();
    // The handle decides, not the rotation's result: if the rename failed but the old file was
    // reopened, the record still goes there.
    if (!file_.valid()) return {0, Error::make("log file not open")};
    if (encrypt_) {
        // The context lives on between calls, so each record chains to the last block of the one
        // before.
        if (!cbc_) {
            cbc_ = EVP_CIPHER_CTX_new();
            if (!cbc_ || EVP_EncryptInit_ex(cbc_, EVP_aes_256_cbc(), nullptr, encryptKey_.data(), encryptIV_.data()) != 1 ||
                EVP_CIPHER_CTX_set_padding(cbc_, 0) != 1) {
                EVP_CIPHER_CTX_free(cbc_);
                cbc_ = nullptr;
                return {0, Error::make("failed to set up the log cipher")};
            }
        }
        std::string cipher(data.size(), '\0');
        int n = 0;
        if (EVP_EncryptUpdate(cbc_, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                              reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
            n != static_cast<int>(data.size()))
            return {0, Error::make("failed to encrypt log record")};
        data.swap(cipher);
    }
    fileSize_ += static_cast<std::int64_t>(data.size());
    std::size_t written = 0;
    std::error_code ec;
    if (!file_.writeAll(data.data(), data.size(), written, ec)) return {written, systemError("write", name_, ec)};
    return {written, {}};
}

// Close isn't final: a later Write finds no valid handle and goes through the reopen path.
Error Writer::Close()
{
    std::lock_guard lock(mu_);
    closeFile();
    return {};
}

} // namespace kyv::agent::logger
