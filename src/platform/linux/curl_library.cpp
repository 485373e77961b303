#include "platform/linux/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace quorvel::gtk {
namespace {

// The Debian package libcurl4 is the OpenSSL build, the one whose TLS
// context our extra CAs can be added to.
constexpr const char* curl_soname = "libcurl.so.4";
constexpr const char* crypto_soname = "libcrypto.so.3";
constexpr const char* ssl_soname = "libssl.so.3";

std::string dl_reason() {
    const char* reason = dlerror();
    return reason != nullptr ? reason : "unknown reason";
}

template <typename Function>
bool bind(void* library, const char* name, Function*& into, std::string& missing) {
    into = reinterpret_cast<Function*>(dlsym(library, name));
    if (into == nullptr && missing.empty()) missing = name;
    return into != nullptr;
}

std::expected<CurlLibrary, Error> open_libraries() {
    // Never closed: libcurl keeps global state, and OpenSSL cannot be unloaded.
    void* curl = dlopen(curl_soname, RTLD_NOW | RTLD_LOCAL);
    if (curl == nullptr) return fail(std::string("libcurl could not be loaded: ") + dl_reason());
    void* crypto = dlopen(crypto_soname, RTLD_NOW | RTLD_LOCAL);
    if (crypto == nullptr) return fail(std::string("OpenSSL could not be loaded: ") + dl_reason());
    void* ssl = dlopen(ssl_soname, RTLD_NOW | RTLD_LOCAL);
    if (ssl == nullptr) return fail(std::string("OpenSSL could not be loaded: ") + dl_reason());

    CurlLibrary library{};
    std::string missing;
    bind(curl, "curl_global_init", library.global_init, missing);
    bind(curl, "curl_easy_init", library.easy_init, missing);
    bind(curl, "curl_easy_cleanup", library.easy_cleanup, missing);
    bind(curl, "curl_easy_setopt", library.easy_setopt, missing);
    bind(curl, "curl_easy_perform", library.easy_perform, missing);
    bind(curl, "curl_easy_getinfo", library.easy_getinfo, missing);
    bind(curl, "curl_easy_strerror", library.easy_strerror, missing);
    bind(curl, "curl_slist_append", library.slist_append, missing);
    bind(curl, "curl_slist_free_all", library.slist_free_all, missing);
    bind(crypto, "BIO_new_mem_buf", library.bio_new_mem_buf, missing);
    bind(crypto, "BIO_free", library.bio_free, missing);
    bind(crypto, "PEM_read_bio_X509", library.pem_read_bio_x509, missing);
    bind(crypto, "X509_free", library.x509_free, missing);
    bind(crypto, "X509_STORE_add_cert", library.x509_store_add_cert, missing);
    bind(crypto, "ERR_clear_error", library.err_clear_error, missing);
    bind(crypto, "ERR_peek_last_error", library.err_peek_last_error, missing);
    bind(crypto, "ERR_error_string_n", library.err_error_string_n, missing);
    bind(ssl, "SSL_CTX_get_cert_store", library.ssl_ctx_get_cert_store, missing);
    if (!missing.empty()) return fail("libcurl or OpenSSL lacks " + missing);
    return library;
}

}  // namespace

std::expected<const CurlLibrary*, Error> curl_library() {
    // Initialised once, thread-safely; immutable afterwards.
    static const std::expected<CurlLibrary, Error> library = open_libraries();
    if (!library) return std::unexpected(library.error());
    return &*library;
}

}  // namespace quorvel::gtk
