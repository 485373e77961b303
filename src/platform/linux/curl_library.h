#pragma once

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <expected>

#include "app/error.h"

namespace quorvel::gtk {

// libcurl, and the few OpenSSL calls that put extra CAs into its trust
// store, opened at run time rather than linked. The program stays up all day
// and fetches updates now and then: linked, libcurl and the TLS, LDAP, SSH
// and Kerberos libraries it brings would sit in its memory all that time.
// Only the short-lived fetch process opens them (see fetch_process.h).
//
// Each member stands for the C function of the same name with the
// library's prefix (curl_, BIO_, ...).
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* handle);
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);

    BIO* (*bio_new_mem_buf)(const void* data, int length);
    int (*bio_free)(BIO* bio);
    X509* (*pem_read_bio_x509)(BIO* bio, X509** into, pem_password_cb* password, void* user);
    void (*x509_free)(X509* certificate);
    int (*x509_store_add_cert)(X509_STORE* store, X509* certificate);
    X509_STORE* (*ssl_ctx_get_cert_store)(const SSL_CTX* context);
    void (*err_clear_error)();
    unsigned long (*err_peek_last_error)();
    void (*err_error_string_n)(unsigned long code, char* text, std::size_t length);
};

// Opens the libraries the first time and hands back the same table after
// that; they stay open for the life of the process. Fails, with dlopen's
// reason, where the OpenSSL build of libcurl 4 or OpenSSL 3 is missing.
// Any thread.
std::expected<const CurlLibrary*, Error> curl_library();

}  // namespace quorvel::gtk
