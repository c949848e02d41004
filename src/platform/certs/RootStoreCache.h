#pragma once

#include <curl/curl.h>

#include <string>

namespace kyv::platform {

// The machine's trusted roots as one OpenSSL store that every request
// shares. Reading the bundle afresh for each request decoded every root
// certificate again, tens of milliseconds of CPU a request; the store is
// read again only when the bundle file changes (its path, inode, size or
// modification time), so a root added or removed reaches the next request.
class RootStoreCache {
public:
    // Has the handle's TLS trust the bundle's roots and nothing else: the
    // library's own bundle and folder are cleared, and the shared store is
    // set when the library makes its TLS context. A bundle that cannot be
    // read fails the transfer with CURLE_SSL_CACERT_BADFILE, as the library
    // does with its own file. False when the handle refused an option.
    static bool apply(CURL* handle, const std::string& bundle);

private:
    static CURLcode installStore(CURL* handle, void* sslContext, void* unused);
};

} // namespace kyv::platform
