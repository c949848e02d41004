/*
 * Reads, writes, hashes, copies and removes files by path, turning std::error_code into an Error
 * that names the failed step. Full paths go through WinPath::toHost before they reach the file
 * system, while messages keep the caller's text. Save and AppendToFile share openAndWrite; Hash,
 * CopyFile and PlaceFile pull their source through readChunks, each with its own sink. No state is
 * kept between calls.
 */
#include "agent/file/Files.h"

#include <openssl/evp.h>

#include <filesystem>

#include "agent/typedefs/SystemError.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileInfo.h"
#include "platform/files/FolderHandle.h"
#include "platform/host/WinPath.h"

namespace kyv::agent::file {

using platform::FileHandle;
using platform::FileInfo;
using platform::FolderHandle;
using platform::WinPath;

namespace {
// Feeds the file's content to sink in chunks until the end; a read failure
// comes back as readErr, a sink's failure as it is.
template <class Sink>
Error readChunks(FileHandle& file, const std::string& path, Error& readErr, Sink&& sink)
{
    // The buffer is reused, so a chunk is valid only during the sink call that receives it.
    // Callers need readErr to tell a failed read from a failed sink, since both come back as the
    // return value. An empty file never reaches the sink.
    char buf[4096];
    for (;;) {
        std::error_code ec;
        int64_t n = file.read(buf, sizeof buf, ec);
        if (n < 0) {
            readErr = systemError("read", path, ec);
            return readErr;
        }
        if (n == 0) return {};
        if (Error err = sink(std::string_view(buf, static_cast<std::size_t>(n)))) return err;
    }
}
} // namespace

namespace {
// One open, one write, one close; a failure to close is ignored.
FileHandle::Options forWriting(FileHandle::Disposition disposition, bool append)
{
    FileHandle::Options options;
    options.access = FileHandle::Access::ReadWrite;
    options.disposition = disposition;
    options.append = append;
    return options;
}

// openFailed and writeFailed are message prefixes to which the path is appended, so they must end
// in a separator.
Error openAndWrite(const std::string& path, const FileHandle::Options& options, std::string_view data,
                   const std::string& openFailed, const std::string& writeFailed)
{
    std::error_code ec;
    FileHandle file = FileHandle::open(WinPath::toHost(path), options, ec);
    if (ec) return Error::wrap(openFailed + path, systemError("open", path, ec));
    // The outcome stays in ok and ec, so the file can be closed on both paths before the error is
    // built.
    bool ok = file.writeAll(data, ec);
    file.close();
    if (!ok) return Error::wrap(writeFailed + path, systemError("write", path, ec));
    return {};
}
} // namespace

Error Files::Save(const std::string& path, std::string_view data)
{
    return openAndWrite(path, forWriting(FileHandle::Disposition::CreateOrTruncate, false), data, "SaveFile: Failed creating file: ", "SaveFile: Failed saving file: ");
}

Error Files::AppendToFile(const std::string& path, std::string_view data)
{
    return openAndWrite(path, forWriting(FileHandle::Disposition::OpenOrCreate, true), data, "AppendToFile: Failed opening file: ",
                        "AppendToFile: failed saving file: ");
}

// The digest is fed chunk by chunk, so memory use does not grow with the file. hashed carries
// success from step to step: once one OpenSSL call fails, the && skips those after it, and a null
// ctx is never passed to them.
Result<std::string> Files::Hash(const std::string& path)
{
    std::error_code ec;
    FileHandle file = FileHandle::open(WinPath::toHost(path), {}, ec);
    if (ec) return {{}, Error::wrap("HashFile: Failed opening file", systemError("open", path, ec))};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool hashed = ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1;
    Error readErr;
    // This sink returns no error even after a failed update, so only a read failure can come out
    // of readChunks. readErr already holds that one, and the return value can be ignored.
    readChunks(file, path, readErr, [ctx, &hashed](std::string_view chunk) {
        hashed = hashed && EVP_DigestUpdate(ctx, chunk.data(), chunk.size()) == 1;
        return Error();
    });
    Error err = readErr ? Error::wrap("HashFile: Failed reading file", readErr) : Error();
    file.close();
    std::string digest(64, '\0');
    unsigned int size = 0;
    hashed = hashed && EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(digest.data()), &size) == 1 && size == 64;
    // Errors are returned only after this point, so the context is freed on every path; freeing a
    // null one does nothing. A read error is reported ahead of a hashing error.
    EVP_MD_CTX_free(ctx);
    if (err) return {{}, err};
    if (!hashed) return {{}, Error::make("HashFile: Failed hashing file " + path)};
    return {digest, {}};
}

Result<bool> Files::Exists(const std::string& path)
{
    FileInfo::Attributes info;
    std::error_code ec = FileInfo::query(WinPath::toHost(path), info);
    if (!ec) return {true, {}};
    // not_a_directory means that a parent within the path is a plain file, so nothing can exist
    // below it.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {false, {}};
    return {false, systemError("stat", path, ec)};
}

Error Files::RemoveAndCheck(const std::string& path)
{
    std::error_code ec;
    // remove_all reports no error for a missing path, so that case passes on to the check below
    // and succeeds.
    std::filesystem::remove_all(WinPath::toHost(path), ec);
    if (ec) return Error::wrap("RemoveAndCheck: Failed removing: " + path, systemError("remove", path, ec));
    auto exists = Exists(path);
    if (exists.err) return Error::wrap("RemoveAndCheck: Failed checking if path exists: " + path, exists.err);
    if (exists.value) return Error::make("RemoveAndCheck: Failed removing path: " + path);
    return {};
}

// The source is queried and opened before the destination is truncated, so a source that can't be
// opened leaves an existing destination as it was. A failure to set the permissions does not fail
// the copy, but a failure to close the destination does.
Error Files::CopyFile(const std::string& srcPath, const std::string& destPath)
{
    auto src = WinPath::toHost(srcPath);
    FileInfo::Attributes info;
    if (std::error_code ec = FileInfo::query(src, info))
        return Error::wrapText("CopyFile: Can't read srcPath " + srcPath, systemError("stat", srcPath, ec));
    std::error_code ec;
    FileHandle in = FileHandle::open(src, {}, ec);
    if (ec) return Error::wrapText("CopyFile: Can't open srcPath " + srcPath, systemError("open", srcPath, ec));
    const std::filesystem::path dest = WinPath::toHost(destPath);
    FileHandle out = FileHandle::open(dest, forWriting(FileHandle::Disposition::CreateOrTruncate, false), ec);
    if (ec) return Error::wrapText("CopyFile: Can't open destPath " + destPath, systemError("open", destPath, ec));
    Error readErr;
    Error err = readChunks(in, srcPath, readErr, [&](std::string_view chunk) {
        std::error_code writeEc;
        if (out.writeAll(chunk, writeEc)) return Error();
        return Error::wrapText("CopyFile: write failed", systemError("write", destPath, writeEc));
    });
    // A write failure arrives already wrapped by the sink; only a read failure still needs its
    // text.
    if (readErr) err = Error::wrapText("CopyFile: read failed", readErr);
    in.close();
    if (err) return err;
    // The copy is used as the original was: the same permissions.
    std::error_code permissionsEc;
    std::filesystem::permissions(dest, info.permissions, permissionsEc);
    if (std::error_code closeEc = out.close())
        return Error::wrapText("CopyFile: closeing destPath: " + destPath, systemError("close", destPath, closeEc));
    return {};
}

Result<bool> Files::IsLinkOrDevice(const std::string& path)
{
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a regular file still gives true.
    const auto status = std::filesystem::symlink_status(WinPath::toHost(path), ec);
    // A missing path can show up in ec or in the status alone, so both are tested; either way the
    // answer is false without an error.
    if (ec && ec != std::errc::no_such_file_or_directory) return {false, systemError("lstat", path, ec)};
    if (ec || !std::filesystem::exists(status)) return {false, {}};
    return {!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status), {}};
}

// The content goes into a draft beside the final name, for example tool.exe.new for tool.exe, and
// only a complete draft is renamed. Creating, renaming and removing the draft all go through the
// one folder handle opened here.
Error Files::PlaceFile(const std::string& srcPath, const std::string& folderPath, const std::string& name)
{
    std::error_code ec;
    FileHandle in = FileHandle::open(WinPath::toHost(srcPath), {}, ec);
    if (ec) return Error::wrapText("PlaceFile: Can't open srcPath " + srcPath, systemError("open", srcPath, ec));
    const FolderHandle folder = FolderHandle::open(WinPath::toHost(folderPath), ec);
    if (ec) return Error::wrapText("PlaceFile: Can't open folder " + folderPath, systemError("open", folderPath, ec));
    const std::string draft = name + ".new";
    const std::string draftPath = folderPath + "\\" + draft;
    // A draft an earlier failure left; a link under its name goes as a link.
    (void)folder.removeFile(draft);
    FileHandle out = folder.createFile(draft, FileHandle::kShared, ec);
    if (ec) return Error::wrapText("PlaceFile: Can't create " + draftPath, systemError("open", draftPath, ec));
    Error readErr;
    Error err = readChunks(in, srcPath, readErr, [&](std::string_view chunk) {
        std::error_code writeEc;
        if (out.writeAll(chunk, writeEc)) return Error();
        return Error::wrapText("PlaceFile: write failed", systemError("write", draftPath, writeEc));
    });
    if (readErr) err = Error::wrapText("PlaceFile: read failed", readErr);
    // The draft is closed before the rename, so a failed close still leaves the old file under the
    // name.
    if (!err) {
        if (std::error_code closeEc = out.close())
            err = Error::wrapText("PlaceFile: closing " + draftPath, systemError("close", draftPath, closeEc));
    }
    if (!err) {
        if (std::error_code renameEc = folder.rename(draft, name))
            err = Error::wrapText("PlaceFile: renaming " + draftPath, systemError("rename", folderPath + "\\" + name, renameEc));
    }
    // Removing the draft is best effort; the caller gets the failure that came first.
    if (err) (void)folder.removeFile(draft);
    return err;
}

} // namespace kyv::agent::file
