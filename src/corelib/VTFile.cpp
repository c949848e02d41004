/*
 * Answers questions about files given as Windows path texts, lists and deletes folders, and
 * computes file digests. Paths are turned into host paths by WinPath::toHost before the disk is
 * touched, and failures become 0, false or empty results. Deletion walks the tree through open
 * folder handles and removes entries by name relative to them. The two digests share the setup in
 * newDigest and the hexadecimal ending in finishHex, with a chunked read loop of their own in
 * between.
 */
#include "corelib/VTFile.h"

#include "common/KYVLogger.h"
#include "corelib/VTString.h"
#include "platform/files/FileInfo.h"
#include "platform/files/FolderHandle.h"
#include "platform/host/WinPath.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

namespace VTFile {
namespace fs = std::filesystem;
using kyv::platform::FileInfo;
using kyv::platform::FolderHandle;
using kyv::platform::WinPath;

namespace {

// Seconds between 1601-01-01 and 1970-01-01, in 100 ns units.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// Turns a host error into the number Windows would show, for use in log lines: 2 for a missing
// file, 3 for a path that runs through something that is no folder, 5 for refused access and 31
// for the rest.
uint32_t win32Error(const std::error_code& error)
{
    if (error == std::errc::no_such_file_or_directory)
        return 2;
    if (error == std::errc::not_a_directory)
        return 3;
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        return 5;
    return 31;
}

std::vector<std::string> listEntries(const std::string& folder, bool folders)
{
    std::vector<std::string> out;
    std::error_code ec;
    // Opening and stepping both report through ec instead of throwing. A missing folder gives an
    // empty list; an error halfway ends the walk and keeps the names found so far.
    for (fs::directory_iterator it(WinPath::toHost(folder), ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec so that one entry with an unreadable type does not end the walk. Such
        // an entry counts as not a folder and so appears among the files. The test follows links:
        // a link to a folder is listed as a folder.
        std::error_code typeError;
        if (it->is_directory(typeError) == folders)
            out.push_back(it->path().filename().string());
    }
    return out;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext newDigest(const EVP_MD* type)
{
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Failed allocation and failed setup both come out as an empty context, so callers have one
    // thing to test.
    if (context && EVP_DigestInit_ex(context.get(), type, nullptr) != 1)
        context.reset();
    return context;
}

std::string finishHex(EVP_MD_CTX* context)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1)
        return {};
    // One character more than the digits, for the terminator that pop_back then drops: 64 digest
    // bytes of SHA-512 need 129 characters and give 128 digits.
    std::string hex(length * 2 + 1, '\0');
    VTString::bytesToHex(digest, length, hex.data(), hex.size());
    hex.pop_back();
    return hex;
}

} // namespace

// Existing means that it can be opened for reading, so a file without read permission counts as
// absent. Folders are ruled out first, because opening one as a stream can succeed on some hosts.
bool fileExists(const std::string& path)
{
    fs::path host = WinPath::toHost(path);
    std::error_code ec;
    if (fs::is_directory(host, ec))
        return false;
    std::ifstream in(host);
    bool opened = in.is_open();
    in.close();
    return opened;
}

int32_t getFileSize(const std::string& path)
{
    FileInfo::Attributes info;
    // query answers with an error code, so true means failure. An empty file gives 0 as well;
    // callers cannot tell it from a missing one.
    if (FileInfo::query(WinPath::toHost(path), info) || info.size > INT32_MAX)
        return 0;
    return static_cast<int32_t>(info.size);
}

uint64_t getModificationTime(const std::string& path)
{
    FileInfo::Attributes info;
    if (std::error_code error = FileInfo::query(WinPath::toHost(path), info)) {
        KYV_LOG(LOG_WARN, "CreateFile failed, returning 0 for modification time, error: "
                              + std::to_string(win32Error(error)));
        return 0;
    }
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(info.lastWrite.time_since_epoch());
    // Nanoseconds become 100 ns ticks and are moved to the 1601 epoch: one second after 1970 is
    // 1000000000 / 100 = 10000000 ticks, which gives 116444736010000000.
    return kUnixEpochAsFileTime + static_cast<uint64_t>(sinceEpoch.count()) / 100;
}

std::vector<std::string> listFiles(const std::string& folder)
{
    return listEntries(folder, false);
}

std::vector<std::string> listFolders(const std::string& folder)
{
    return listEntries(folder, true);
}

namespace {

// Empties the folder held, through its handle: a link inside goes as a
// link, so the folder it points at keeps its files; names that begin with a
// dot stay.
void emptyFolder(const FolderHandle& folder, const std::string& shown)
{
    std::error_code error;
    for (const auto& name : folder.names(error)) {
        if (name.starts_with("."))
            continue;
        const std::string path = shown + "\\" + name;
        // Asks about the entry itself: a link is not reported as a folder and goes to removeFile
        // below, which takes the link and leaves its target.
        if (folder.entry(name) == FolderHandle::Entry::Folder) {
            const FolderHandle inner = folder.openFolder(name, error);
            if (inner.valid())
                emptyFolder(inner, path);
            KYV_LOG(LOG_DEBUG, "Deleting old path: " + path);
            // Removal works on empty folders alone. If "a\b\.keep" stays, then b cannot go, nor
            // can a, and deleteFolder ends with false. A folder that could not be opened is not
            // tried at all. Either way the loop moves on to the next name.
            const int result = inner.valid() && !folder.removeEmptyFolder(name) ? 0 : -1;
            KYV_LOG(LOG_DEBUG, "Result is : " + std::to_string(result));
            continue;
        }
        KYV_LOG(LOG_DEBUG, "Deleting old file: " + path);
        const int result = folder.removeFile(name) ? -1 : 0;
        KYV_LOG(LOG_DEBUG, "Result is : " + std::to_string(result));
    }
}

} // namespace

bool deleteFolder(const std::string& folder)
{
    std::string shown = folder;
    // A trailing separator would leave filename() empty below, so "C:\data\\" becomes "C:\data".
    // The limit of 3 keeps the separator of a drive root such as "C:\".
    while (shown.size() > 3 && (shown.back() == '\\' || shown.back() == '/'))
        shown.pop_back();
    const fs::path host = WinPath::toHost(shown);
    const std::string name = host.filename().string();
    std::error_code error;
    // The parent is held open because an entry is looked up, opened and finally removed by its
    // name inside that parent.
    const FolderHandle parent = FolderHandle::open(host.parent_path(), error);
    // Only a folder itself goes, never a file or a link given as one: what
    // a link or junction leads to is someone else's.
    FolderHandle self;
    if (parent.valid() && parent.entry(name) == FolderHandle::Entry::Folder)
        self = parent.openFolder(name, error);
    if (!self.valid()) {
        KYV_LOG(LOG_DEBUG, "Not deleting " + shown + ": no folder of that name");
        return false;
    }
    emptyFolder(self, shown);
    KYV_LOG(LOG_DEBUG, "Deleting old path: " + shown);
    const int result = parent.removeEmptyFolder(name) ? -1 : 0;
    KYV_LOG(LOG_DEBUG, "Result is : " + std::to_string(result));
    return result == 0;
}

std::string sha512Hex(const std::string& path)
{
    DigestContext context = newDigest(EVP_sha512());
    if (!context)
        return {};
    // A file that cannot be read has no digest; the digest of nothing would
    // pass for an empty file's.
    std::ifstream in(WinPath::toHost(path), std::ios::binary);
    // The folder test is needed because a folder may open as a stream and then deliver no bytes.
    if (!in.is_open() || fs::is_directory(WinPath::toHost(path)))
        return {};
    std::vector<char> buffer(32768);
    while (in.good()) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the fail bit, yet its bytes still count. A
        // file of 40000 bytes is hashed as 32768 and then 7232.
        if (in.gcount() > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount())) != 1)
            return {};
    }
    // Reaching the end also sets the fail bit, so the bad bit is what marks a real read error; the
    // digest would then cover just part of the file.
    if (in.bad())
        return {};
    return finishHex(context.get());
}

std::string md5Hex(const std::string& path)
{
    fs::path host = WinPath::toHost(path);
    std::error_code ec;
    // The owner does not call fclose for null, so a folder and a failed open share the test below.
    std::unique_ptr<FILE, decltype(&std::fclose)> file(
        fs::is_directory(host, ec) ? nullptr : std::fopen(host.c_str(), "rb"), std::fclose);
    if (!file) {
        KYV_LOG(LOG_ERROR, "MD5: Open file for reading in shared mode failed");
        return {};
    }
    KYV_LOG(LOG_DEBUG, "MD5: Open file for reading in shared mode worked");
    DigestContext context = newDigest(EVP_md5());
    if (!context) {
        KYV_LOG(LOG_ERROR, "Unable to create md5 context to calculate md5sum");
        return {};
    }
    std::vector<char> buffer(65535);
    for (;;) {
        size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got > 0 && EVP_DigestUpdate(context.get(), buffer.data(), got) != 1)
            return {};
        // A short read means either the end or an error, and ferror below tells them apart. A file
        // of exactly 65535 bytes takes a second read, which returns 0.
        if (got < buffer.size())
            break;
    }
    if (std::ferror(file.get()))
        return {};
    return finishHex(context.get());
}

} // namespace VTFile
