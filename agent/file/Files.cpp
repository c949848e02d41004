#include "agent/file/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>

#include "agent/typedefs/SystemError.h"
#include "platform/WinPath.h"

namespace kyv::agent::file {

namespace fs = std::filesystem;
using platform::WinPath;

namespace {
// Writes everything; false with errno set on failure or a short write.
bool writeAll(int fd, std::string_view data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}
// Feeds the file's content to sink in chunks until the end; a read failure
// comes back as readErr, a sink's failure as it is.
template <class Sink>
Error readChunks(int fd, const std::string& path, Error& readErr, Sink&& sink)
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            readErr = systemError("read", path, errno);
            return readErr;
        }
        if (n == 0) return {};
        if (Error err = sink(std::string_view(buf, static_cast<std::size_t>(n)))) return err;
    }
}
} // namespace

namespace {
// One open, one write, one close; a failure to close is ignored.
Error openAndWrite(const std::string& path, int flags, std::string_view data, const std::string& openFailed,
                   const std::string& writeFailed)
{
    int fd = ::open(WinPath::toHost(path).c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return Error::wrap(openFailed + path, systemError("open", path, errno));
    bool ok = writeAll(fd, data);
    int errnum = errno;
    ::close(fd);
    if (!ok) return Error::wrap(writeFailed + path, systemError("write", path, errnum));
    return {};
}
} // namespace

Error Files::Save(const std::string& path, std::string_view data)
{
    return openAndWrite(path, O_RDWR | O_CREAT | O_TRUNC, data, "SaveFile: Failed creating file: ", "SaveFile: Failed saving file: ");
}

Error Files::AppendToFile(const std::string& path, std::string_view data)
{
    return openAndWrite(path, O_RDWR | O_APPEND | O_CREAT, data, "AppendToFile: Failed opening file: ",
                        "AppendToFile: failed saving file: ");
}

Result<std::string> Files::Hash(const std::string& path)
{
    int fd = ::open(WinPath::toHost(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, Error::wrap("HashFile: Failed opening file", systemError("open", path, errno))};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
    Error readErr;
    readChunks(fd, path, readErr, [ctx](std::string_view chunk) {
        EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
        return Error();
    });
    Error err = readErr ? Error::wrap("HashFile: Failed reading file", readErr) : Error();
    ::close(fd);
    std::string digest(64, '\0');
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(digest.data()), &size);
    EVP_MD_CTX_free(ctx);
    if (err) return {{}, err};
    return {digest, {}};
}

Result<bool> Files::Exists(const std::string& path)
{
    struct stat st {};
    if (::stat(WinPath::toHost(path).c_str(), &st) == 0) return {true, {}};
    if (errno == ENOENT || errno == ENOTDIR) return {false, {}};
    return {false, systemError("stat", path, errno)};
}

Error Files::RemoveAndCheck(const std::string& path)
{
    std::error_code ec;
    fs::remove_all(WinPath::toHost(path), ec);
    if (ec) return Error::wrap("RemoveAndCheck: Failed removing: " + path, systemError("remove", path, ec));
    auto exists = Exists(path);
    if (exists.err) return Error::wrap("RemoveAndCheck: Failed checking if path exists: " + path, exists.err);
    if (exists.value) return Error::make("RemoveAndCheck: Failed removing path: " + path);
    return {};
}

Error Files::CopyFile(const std::string& srcPath, const std::string& destPath)
{
    auto src = WinPath::toHost(srcPath);
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0)
        return Error::wrapText("CopyFile: Can't read srcPath " + srcPath, systemError("stat", srcPath, errno));
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Error::wrapText("CopyFile: Can't open srcPath " + srcPath, systemError("open", srcPath, errno));
    int out = ::open(WinPath::toHost(destPath).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        int errnum = errno;
        ::close(in);
        return Error::wrapText("CopyFile: Can't open destPath " + destPath, systemError("open", destPath, errnum));
    }
    Error readErr;
    Error err = readChunks(in, srcPath, readErr, [&](std::string_view chunk) {
        if (writeAll(out, chunk)) return Error();
        return Error::wrapText("CopyFile: write failed", systemError("write", destPath, errno));
    });
    if (readErr) err = Error::wrapText("CopyFile: read failed", readErr);
    ::close(in);
    if (err) {
        ::close(out);
        return err;
    }
    ::fchmod(out, st.st_mode & 07777);
    if (::close(out) != 0)
        return Error::wrapText("CopyFile: closeing destPath: " + destPath, systemError("close", destPath, errno));
    return {};
}

} // namespace kyv::agent::file
