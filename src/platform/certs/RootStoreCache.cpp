#include "platform/certs/RootStoreCache.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <ctime>
#include <mutex>

namespace kyv::platform {

namespace {

struct FileIdentity {
    ino_t inode = 0;
    off_t size = -1;
    struct timespec modified { };

    bool operator==(const FileIdentity& other) const
    {
        return inode == other.inode && size == other.size && modified.tv_sec == other.modified.tv_sec &&
            modified.tv_nsec == other.modified.tv_nsec;
    }
};

struct Cache {
    std::mutex mutex;
    // The bundle the last handle was pointed at: the machine has one.
    std::string bundle;
    std::string loadedFrom;
    FileIdentity identity;
    // File times are coarse: a store read within a moment of the file's
    // last write might miss a second write of the same size in the same
    // tick, so it is read again until the file has been still for a while.
    bool settled = false;
    X509_STORE* store = nullptr;
};

constexpr time_t kSettledSeconds = 2;

Cache& cache()
{
    // Left to the process's end: a TLS context of a transfer still running
    // on another thread may hold the store.
    static Cache* shared = new Cache;
    return *shared;
}

bool identify(const std::string& path, FileIdentity& identity)
{
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0)
        return false;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modified = status.st_mtim;
    return true;
}

// A new store with the bundle's certificates and revocation lists and the
// verification flags the library sets on a store it loads itself.
X509_STORE* loadStore(const std::string& path)
{
    X509_STORE* store = X509_STORE_new();
    if (!store)
        return nullptr;
    if (X509_STORE_load_file(store, path.c_str()) != 1) {
        X509_STORE_free(store);
        return nullptr;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

} // namespace

bool RootStoreCache::apply(CURL* handle, const std::string& bundle)
{
    {
        Cache& shared = cache();
        std::lock_guard lock(shared.mutex);
        shared.bundle = bundle;
    }
    return curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &RootStoreCache::installStore) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, nullptr) == CURLE_OK;
}

CURLcode RootStoreCache::installStore(CURL*, void* sslContext, void*)
{
    Cache& shared = cache();
    std::lock_guard lock(shared.mutex);
    FileIdentity now;
    if (!identify(shared.bundle, now))
        return CURLE_SSL_CACERT_BADFILE;
    if (!shared.store || !shared.settled || shared.loadedFrom != shared.bundle || !(shared.identity == now)) {
        X509_STORE* fresh = loadStore(shared.bundle);
        if (!fresh)
            return CURLE_SSL_CACERT_BADFILE;
        if (shared.store)
            X509_STORE_free(shared.store);
        shared.store = fresh;
        shared.loadedFrom = shared.bundle;
        shared.identity = now;
        shared.settled = ::time(nullptr) - now.modified.tv_sec > kSettledSeconds;
    }
    // The context takes its own reference: the cache may replace its store
    // while this transfer still verifies with the old one.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), shared.store);
    return CURLE_OK;
}

} // namespace kyv::platform
