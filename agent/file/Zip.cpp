/*
 * Unpacks zip archives into a destination folder and packs a folder into a new archive, both
 * through libzip. Extraction takes the entries in archive order and puts each through two checks
 * before writing it: relativeTarget judges the name alone, then insideDestination resolves the
 * links already on the disk. The first failure ends the call, and what was extracted before it
 * stays. Packing walks the folder recursively and registers entries; libzip reads the file
 * contents only when zip_close writes the archive.
 */
#include "agent/file/Zip.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <vector>

#include "agent/typedefs/SystemError.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileInfo.h"
#include "platform/host/WinPath.h"

namespace kyv::agent::file {

namespace fs = std::filesystem;
using platform::FileHandle;
using platform::FileInfo;
using platform::WinPath;

namespace {
// The Unix mode an archive entry's external attributes carry (in their
// upper 16 bits): the archive format's own file-type bits.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kUnixRegular = 0100000;
constexpr std::uint32_t kUnixLink = 0120000;

Error zipError(zip_t* archive)
{
    return Error::make(zip_strerror(archive));
}

// The text comes from the open entry, so this must be called before zip_fclose.
Error zipFileError(zip_file_t* file)
{
    return Error::make(zip_file_strerror(file));
}

// The entry's path below the destination, or nothing when the name is
// absolute, names a drive or climbs out of the destination.
std::optional<fs::path> relativeTarget(const std::string& name)
{
    // Both slashes count as separators, so a name is judged the same whichever system wrote the
    // archive.
    if (name.empty() || name[0] == '/' || name[0] == '\\') return std::nullopt;
    std::vector<std::string> parts;
    std::string part;
    // Ends the current path part. The name "a/b/../c.txt" pushes a and b, pops b, then pushes
    // c.txt, giving a/c.txt; "a/../../x" finds nothing left to pop at its second ".." and is
    // refused. Empty parts and "." are dropped.
    auto flush = [&]() -> bool {
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            if (part.find(':') != std::string::npos) return false; // drive letters and streams
            parts.push_back(part);
        }
        part.clear();
        return true;
    };
    for (char c : name) {
        if (c == '/' || c == '\\') {
            if (!flush()) return std::nullopt;
        } else {
            part += c;
        }
    }
    // The last part has no separator after it, so it is ended here.
    if (!flush()) return std::nullopt;
    fs::path rel;
    for (const auto& p : parts) rel /= p;
    // The result can be an empty path, for "./" for example, which stands for the destination
    // itself.
    return rel;
}

// Whether the path, with the links of its existing part resolved, still
// lies inside the destination.
bool insideDestination(const fs::path& path, const fs::path& destination)
{
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and keeps the rest as
    // text. With destination /out and a link /out/l to /etc, the path /out/l/x becomes /etc/x,
    // which relative to /out is ../etc/x and so lies outside. The destination must be resolved the
    // same way, or the comparison would mix two spellings of one folder.
    fs::path real = fs::weakly_canonical(path, ec);
    if (ec) return false;
    auto rel = real.lexically_relative(destination);
    return !rel.empty() && *rel.begin() != "..";
}

Error refuse(const std::string& name)
{
    return Error::make("ExtractZip: entry " + name + " would be written outside the destination folder");
}
} // namespace

// Existing files of the same name are overwritten. When written is given, it gains the path of
// each extracted file, but not of folders.
Error Zip::ExtractZip(const std::string& archivePath, const std::string& destination, std::vector<std::string>* written)
{
    int code = 0;
    zip_t* archive = zip_open(WinPath::toHost(archivePath).c_str(), ZIP_RDONLY, &code);
    if (!archive) {
        // There is no archive handle to ask for a message after a failed open, so the text is made
        // from the code alone.
        zip_error_t ze;
        zip_error_init_with_code(&ze, code);
        Error cause = Error::make(zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return Error::wrap("ExtractZip: Failed opening archive " + archivePath + " archiveFilename", cause);
    }
    struct Closer {
        zip_t* a;
        // Runs on every return below. The archive was only read, so it is discarded, not written
        // back.
        ~Closer() { zip_discard(a); }
    } closer{archive};

    fs::path destHost = WinPath::toHost(destination);
    std::error_code ec;
    fs::create_directories(destHost, ec);
    // Resolved after the folder is created, so that links in its own path are followed as they
    // will be for the entries.
    fs::path destReal = fs::weakly_canonical(destHost, ec);

    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
            return Error::wrap("ExtractZip: Failed opening entry " + std::to_string(i), zipError(archive));
        }
        std::string name = st.name ? st.name : "";
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
        // The upper bits hold a mode only for entries made on Unix. Attributes 0x81A40000 give
        // 0x81A4, octal 0100644: a regular file with permissions 0644. For other systems the mode
        // is 0, and a folder is known only by its trailing slash.
        std::uint32_t unixMode = opsys == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
        bool isDir = (!name.empty() && name.back() == '/') || (unixMode & kUnixTypeMask) == kUnixDirectory;
        if ((unixMode & kUnixTypeMask) == kUnixLink) return refuse(name); // links could point anywhere
        // An entry without permission bits gets 0666 instead of a file nobody could open.
        std::uint32_t fileMode = (unixMode & 0777) ? (unixMode & 0777) : 0666;

        auto rel = relativeTarget(name);
        if (!rel) return refuse(name);
        fs::path target = destHost / *rel;
        std::string targetText = WinPath::toWindows(target);
        // Tested for each entry just before it is written, because entries before it may have
        // changed the folder tree. An empty rel is the destination itself and needs no test.
        if (!rel->empty() && !insideDestination(target, destReal)) return refuse(name);

        if (isDir) {
            fs::create_directories(target, ec);
            if (ec) return Error::wrap("ExtractZip: Failed creating directory " + targetText, systemError("mkdir", targetText, ec));
        } else {
            // An archive need not list a folder before its files, or at all, so the parent is made
            // here.
            fs::create_directories(target.parent_path(), ec);
            if (ec) return Error::wrap("ExtractZip: Failed creating parent directory " + name, systemError("mkdir", targetText, ec));
            FileHandle::Options options;
            options.access = FileHandle::Access::Write;
            options.disposition = FileHandle::Disposition::CreateOrTruncate;
            // The link test on the path is a separate step before the open; this makes the open
            // itself refuse a link at the target.
            options.refuseLink = true;
            options.permissions = static_cast<fs::perms>(fileMode);
            FileHandle file = FileHandle::open(target, options, ec);
            if (ec) return Error::wrap("ExtractZip: Failed creating file " + name, systemError("open", targetText, ec));
            zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
            if (!entry) {
                file.close();
                return Error::wrap("ExtractZip: Failed opening entry " + name, zipError(archive));
            }
            char buf[65536];
            Error copyErr;
            for (;;) {
                zip_int64_t n = zip_fread(entry, buf, sizeof buf);
                if (n < 0) {
                    // Taken before zip_fclose below, which frees the entry that the message is
                    // read from.
                    copyErr = zipFileError(entry);
                    break;
                }
                if (n == 0) break;
                std::error_code writeEc;
                if (!file.writeAll(std::string_view(buf, static_cast<std::size_t>(n)), writeEc)) {
                    copyErr = systemError("write", targetText, writeEc);
                    break;
                }
            }
            zip_fclose(entry);
            if (copyErr) {
                file.close();
                return Error::wrap("ExtractZip: Failed writing file " + name, copyErr);
            }
            if (std::error_code closeEc = file.close())
                return Error::wrap("ExtractZip: Failed saving file " + name, systemError("close", targetText, closeEc));
            // Added only after a successful close, so on a later failure the list still names just
            // the files extracted completely.
            if (written) written->push_back(targetText);
        }
        // Set after the file is closed, since writing would move the time forward again. Entries
        // without a stored time keep the time of extraction.
        if (st.valid & ZIP_STAT_MTIME) FileInfo::setLastWrite(target, std::chrono::system_clock::from_time_t(st.mtime));
    }
    return {};
}

// Entry names start with the folder's own name, so unpacking yields that folder and not its loose
// contents.
Error Zip::ArchiveDir(const std::string& folder, const std::string& archivePath)
{
    fs::path archiveHost = WinPath::toHost(archivePath);
    {
        // Creating the file first makes an unwritable archive path fail before the walk, with the
        // system's own error.
        FileHandle::Options options;
        options.access = FileHandle::Access::ReadWrite;
        options.disposition = FileHandle::Disposition::CreateOrTruncate;
        options.permissions = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
            | fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
        std::error_code ec;
        FileHandle::open(archiveHost, options, ec);
        if (ec) return Error::wrapText("ArchiveDir failed to create archive", systemError("open", archivePath, ec));
    }
    int code = 0;
    zip_t* archive = zip_open(archiveHost.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) return Error::make("ArchiveDir failed to create archive open " + archivePath + ": libzip error " + std::to_string(code));

    fs::path root = WinPath::toHost(folder);
    // Names are taken relative to the parent: for a folder logs, its file a.txt becomes
    // logs/a.txt.
    fs::path parent = root.parent_path();
    Error walkErr;

    auto addEntry = [&](const fs::path& path, bool isDir) -> Error {
        std::string name = path.lexically_relative(parent).generic_string();
        if (isDir) name += "/";
        FileInfo::Attributes info;
        if (std::error_code ec = FileInfo::query(path, info)) return systemError("lstat", WinPath::toWindows(path), ec);
        zip_int64_t index;
        if (isDir) {
            // zip_dir_add supplies the closing slash, so the name goes in without it.
            index = zip_dir_add(archive, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // Opened here so that an unreadable file stops the walk now.
            std::ifstream probe(path, std::ios::binary);
            if (!probe) return systemError("open", WinPath::toWindows(path), errno);
            // The source only records the path; the file is read during zip_close, so it must stay
            // in place until then. Start 0 and length -1 mean the whole file.
            zip_source_t* source = zip_source_file(archive, path.c_str(), 0, -1);
            if (!source) return zipError(archive);
            index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) {
                // The archive owns the source only once zip_file_add succeeds; after a failure it
                // must be freed here.
                zip_source_free(source);
                return zipError(archive);
            }
            // File contents are stored uncompressed.
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        }
        if (index < 0) return zipError(archive);
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), std::chrono::system_clock::to_time_t(info.lastWrite), 0);
        // The mode goes where ExtractZip looks for it: a regular file with 0644 gives 0100644,
        // shifted to 0x81A40000.
        const std::uint32_t unixMode = (info.directory ? kUnixDirectory : kUnixRegular)
            | static_cast<std::uint32_t>(info.permissions & fs::perms::mask);
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, unixMode << 16);
        return {};
    };

    // Depth first, the folder before its entries, entries in lexical order.
    std::function<Error(const fs::path&)> walk = [&](const fs::path& dir) -> Error {
        if (Error err = addEntry(dir, true)) return err;
        std::vector<fs::directory_entry> entries;
        std::error_code ec;
        // An error while opening or advancing stops the loop through ec, so the test below catches
        // both and a partly read folder is not archived as complete.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
        if (ec) return systemError("open", WinPath::toWindows(dir), ec);
        // The iterator's order is unspecified; sorting by name makes the entry order repeatable.
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
        for (const auto& entry : entries) {
            std::error_code typeEc;
            // is_directory follows links, so a link to a folder is walked like a folder. If the
            // type can't be read the answer is false, and addEntry treats the path as a file.
            Error err = entry.is_directory(typeEc) ? walk(entry.path()) : addEntry(entry.path(), false);
            if (err) return err;
        }
        return {};
    };
    walkErr = walk(root);
    zip_close(archive);
    if (walkErr) return Error::wrapText("ArchiveDir: failed to create archive", walkErr);
    return {};
}

} // namespace kyv::agent::file
