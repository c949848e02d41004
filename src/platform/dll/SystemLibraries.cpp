/*
 * Resolves library and procedure names the way the Windows loader does, for both simulated system
 * libraries and real shared objects. LoadLibraryExW returns the address of a kLibraries entry or
 * of a g_productLibraries entry, and GetProcAddress tells the two apart by that address before
 * searching an export table or calling dlsym. Missing libraries, missing procedures and faults are
 * rows in the shared "dll" state, read anew at each lookup, so a change made by the controls
 * affects the next one.
 */
#include "platform/dll/SystemLibraries.h"

#include "platform/dll/FwpuclntExports.h"
#include "platform/dll/IphlpapiExports.h"
#include "platform/dll/Kernel32Exports.h"
#include "platform/dll/LastError.h"
#include "platform/dll/NtdllExports.h"
#include "platform/dll/SetupapiExports.h"
#include "platform/host/HostState.h"
#include "platform/host/WinPath.h"
#include "platform/system/SystemInfo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <list>
#include <mutex>

namespace kyv::platform {
namespace {

// An empty procedure in dll_missing stands for the whole library. The primary keys let the INSERT
// OR REPLACE statements below overwrite an earlier setting instead of adding a second row.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS dll_missing(library TEXT NOT NULL, procedure TEXT NOT NULL, PRIMARY KEY(library, procedure));
CREATE TABLE IF NOT EXISTS dll_faults(procedure TEXT PRIMARY KEY, code INTEGER NOT NULL);
)";

struct Library {
    const char* name;
    std::vector<SystemLibraries::Export> (*exports)();
};

// The product reaches the remote-access API through platform/ras; of
// rasapi32.dll only whether it loads is simulated, so it has no procedures.
std::vector<SystemLibraries::Export> rasapiTable()
{
    return {};
}

// The address of an entry serves as the module handle, so the array must live as long as the
// process. Names are in lower case because they are compared with a lower-cased file name.
const Library kLibraries[] = {
    {"iphlpapi.dll", &IphlpapiExports::table},
    {"fwpuclnt.dll", &FwpuclntExports::table},
    {"kernel32.dll", &Kernel32Exports::table},
    {"ntdll.dll", &NtdllExports::table},
    {"setupapi.dll", &SetupapiExports::table},
    {"rasapi32.dll", &rasapiTable},
};

// A library of the product's own (wireguard.dll in the program folder): a
// real shared object at the host path of its Windows path, kept loaded for
// the life of the process as Windows keeps a library nobody frees.
struct ProductLibrary {
    std::string name; // lower-case file name
    void* handle;
};

std::mutex g_productMutex;
// A list, because pointers to its elements are handed out as modules and must stay valid when more
// libraries are added; a vector could move them.
std::list<ProductLibrary> g_productLibraries;

// Compares addresses without following the pointer, which has to happen before the untyped module
// is cast to Library or ProductLibrary.
bool isSystemLibrary(SystemLibraries::Module module)
{
    for (const auto& library : kLibraries) {
        if (module == &library)
            return true;
    }
    return false;
}

HostState& state()
{
    return HostState::of({"dll", kSchema});
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A whole-library row hides every procedure, while asking with an empty procedure matches only
// such a row. With only ("iphlpapi.dll", "GetIfEntry") stored, the library still loads but that
// one procedure is not found.
bool missing(std::string_view library, std::string_view procedure)
{
    bool out = false;
    state().read([&](HostState::Tx& tx) {
        out = !tx.query("SELECT 1 FROM dll_missing WHERE CAST(library AS TEXT) = CAST(? AS TEXT) AND "
                        "(CAST(procedure AS TEXT) = '' OR CAST(procedure AS TEXT) = CAST(? AS TEXT))",
                        {std::string(library), std::string(procedure)})
                   .empty();
    });
    return out;
}

// What a procedure needs of the machine's facts to exist at all.
bool factAllows(std::string_view procedure)
{
    if (procedure == "RtlGetVersion")
        return SystemInfo::version().has_value();
    if (procedure == "GetMachineTypeAttributes")
        return SystemInfo::machineTypeAttributes(SystemInfo::kMachineAmd64).has_value();
    return true;
}

} // namespace

SystemLibraries::Module SystemLibraries::LoadLibraryExW(const char16_t* name, void*, uint32_t flags)
{
    std::string text;
    for (; name && *name; ++name)
        text += *name < 0x80 ? static_cast<char>(*name) : '?';
    std::string file = lower(text);
    std::replace(file.begin(), file.end(), '/', '\\');
    const std::string systemFolder = "c:\\windows\\system32\\";
    // A full system path needs no search flag: "C:/Windows/System32/NTDLL.dll" becomes "ntdll.dll"
    // after lower-casing, slash replacement and removal of the folder.
    if (file.starts_with(systemFolder)) {
        file = file.substr(systemFolder.size());
    } else if (file.size() > 2 && file[1] == ':' && file[2] == '\\') {
        // The path goes on in its original case, for the mapping to a host file; only the file
        // name used as key is lower-cased.
        return loadProductLibrary(text, file.substr(file.find_last_of('\\') + 1));
    } else if (file.find('\\') != std::string::npos || !(flags & LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        std::fprintf(stderr, "stand-in: loading %s from outside the system folder is not simulated\n", text.c_str());
        LastError::set(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    for (const auto& library : kLibraries) {
        if (file == library.name && !missing(library.name, "")) {
            LastError::set(0);
            return &library;
        }
    }
    LastError::set(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

SystemLibraries::Module SystemLibraries::loadProductLibrary(const std::string& path, const std::string& file)
{
    auto host = WinPath::toHost(path);
    if (missing(file, "") || !std::filesystem::is_regular_file(host)) {
        LastError::set(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Held through dlopen as well, so two threads loading the same library cannot both add an
    // entry.
    std::lock_guard<std::mutex> lock(g_productMutex);
    for (const auto& loaded : g_productLibraries) {
        // Libraries are known by file name alone: a second path with the same file name, if its
        // file exists, gets the module already loaded.
        if (loaded.name == file) {
            LastError::set(0);
            return &loaded;
        }
    }
    // Every import is bound now, so a library that needs what this process
    // lacks fails here, as Windows fails it on loading.
    void* handle = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "stand-in: %s could not be loaded: %s\n", path.c_str(), ::dlerror());
        LastError::set(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    g_productLibraries.push_back({file, handle});
    LastError::set(0);
    return &g_productLibraries.back();
}

void* SystemLibraries::GetProcAddress(Module module, const char* procedure)
{
    if (!module || !procedure) {
        LastError::set(6); // ERROR_INVALID_HANDLE
        return nullptr;
    }
    // A module that is not a kLibraries entry is taken to be a ProductLibrary, so callers must
    // pass only what LoadLibraryExW returned.
    if (!isSystemLibrary(module)) {
        const auto* product = static_cast<const ProductLibrary*>(module);
        void* address = missing(product->name, procedure) ? nullptr : ::dlsym(product->handle, procedure);
        LastError::set(address ? 0 : ERROR_PROC_NOT_FOUND);
        return address;
    }
    const auto* library = static_cast<const Library*>(module);
    // Checked only while resolving; an address obtained earlier keeps working after its procedure
    // is marked missing. Faults, in contrast, are looked up when a wrapper that supports them is
    // called.
    if (factAllows(procedure) && !missing(library->name, procedure)) {
        for (const auto& entry : library->exports()) {
            if (std::strcmp(entry.name, procedure) == 0)
                return entry.address;
        }
    }
    LastError::set(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

std::optional<uint32_t> SystemLibraries::fault(std::string_view procedure)
{
    std::optional<uint32_t> out;
    state().read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT code FROM dll_faults WHERE CAST(procedure AS TEXT) = CAST(? AS TEXT)",
                             {std::string(procedure)});
        // A stored code of 0 still counts as a fault: the optional then holds 0, and unlessFaulted
        // returns success without calling the facility.
        if (!rows.empty() && rows[0][0])
            out = static_cast<uint32_t>(std::stoul(*rows[0][0]));
    });
    return out;
}

void SystemLibraries::setMissing(std::string_view library, std::string_view procedure)
{
    state().transaction([&](HostState::Tx& tx) {
        // The library is lower-cased to match the names used in lookups. The procedure keeps its
        // case, as export names are compared exactly.
        tx.exec("INSERT OR REPLACE INTO dll_missing(library, procedure) VALUES(CAST(? AS TEXT), CAST(? AS TEXT))",
                {lower(library), std::string(procedure)});
    });
}

void SystemLibraries::setFault(std::string_view procedure, uint32_t code)
{
    state().transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT OR REPLACE INTO dll_faults(procedure, code) VALUES(CAST(? AS TEXT), CAST(? AS INTEGER))",
                {std::string(procedure), std::to_string(code)});
    });
}

void SystemLibraries::clear()
{
    // Both tables are emptied in one transaction, so the two kinds of setting are cleared
    // together.
    state().transaction([&](HostState::Tx& tx) {
        tx.exec("DELETE FROM dll_missing");
        tx.exec("DELETE FROM dll_faults");
    });
}

std::vector<std::string> SystemLibraries::describe()
{
    std::vector<std::string> out;
    state().read([&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT library, procedure FROM dll_missing ORDER BY library, procedure")) {
            std::string procedure = row[1].value_or("");
            // A whole-library row prints as "missing iphlpapi.dll", a single procedure as "missing
            // iphlpapi.dll GetIfEntry". Faults follow after all of these, with the code in
            // decimal.
            out.push_back("missing " + row[0].value_or("") + (procedure.empty() ? "" : " " + procedure));
        }
        for (const auto& row : tx.query("SELECT procedure, code FROM dll_faults ORDER BY procedure"))
            out.push_back("fault " + row[0].value_or("") + " " + row[1].value_or(""));
    });
    return out;
}

} // namespace kyv::platform
