#include "platform/linux/local_scheme.h"

#include <array>

#include "app/embedded_resources.h"
#include "app/local_content.h"
#include "platform/linux/brotli_decode.h"
#include "platform/linux/gobject_ptr.h"

namespace quorvel::gtk {
namespace {

constexpr std::array<LocalContentEntry, 1> content_table{{{"/index.html", "text/html"}}};

}  // namespace

void LocalContentServer::register_on(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, local_scheme, &LocalContentServer::on_request, this,
                                           nullptr);
    // Our own origin is as trustworthy as a page from https.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          local_scheme);
}

void LocalContentServer::on_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<LocalContentServer*>(self)->answer(request);
}

void LocalContentServer::answer(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto entry = find_local_content(content_table, path != nullptr ? path : "/");
    if (!fallback_page_) {
        auto page = brotli_decompress(resources::fallback_page_brotli());
        if (!page) {
            GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "built-in page: %s",
                                        page.error().message.c_str()));
            webkit_uri_scheme_request_finish_error(request, error.get());
            return;
        }
        fallback_page_ = *std::move(page);
    }
    if (!entry) {
        GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", path));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // The page lives as long as this server, which outlives the context.
    GObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(fallback_page_->data(), static_cast<gssize>(fallback_page_->size()),
                                            nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(fallback_page_->size())));
    const std::string mime(entry->mime_type);
    webkit_uri_scheme_response_set_content_type(response.get(), (mime + "; charset=utf-8").c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace quorvel::gtk
