#include "platform/linux/gtk/local_scheme.h"

#include <array>

#include "app/embedded_resources.h"
#include "platform/linux/brotli_decode.h"
#include "platform/linux/gtk/gobject_ptr.h"

namespace quorvel::gtk {
namespace {

// The table holds one file, so every path resolves to the fallback page.
constexpr std::array<LocalContentEntry, 1> content_table{{{"/index.html", "text/html; charset=utf-8"}}};

}  // namespace

void LocalContentServer::register_on(WebKitWebContext* context, std::function<bool(WebKitWebView*)> serves) {
    serves_ = std::move(serves);
    webkit_web_context_register_uri_scheme(context, local_scheme, &LocalContentServer::on_request, this,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          local_scheme);
}

std::expected<LocalPage, Error> LocalContentServer::page(std::string_view request_path) {
    const auto entry = find_local_content(content_table, request_path);
    if (!entry) return fail("no built-in page answers " + std::string(request_path));
    if (!fallback_page_) {
        auto page = brotli_decompress(resources::fallback_page_brotli());
        if (!page) return fail("built-in page: " + page.error().message);
        fallback_page_ = *std::move(page);
    }
    return LocalPage{*fallback_page_, entry->mime_type};
}

void LocalContentServer::on_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<LocalContentServer*>(self)->answer(request);
}

void LocalContentServer::answer(WebKitURISchemeRequest* request) {
    if (!serves_ || !serves_(webkit_uri_scheme_request_get_web_view(request))) {
        GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                            "the built-in content is not for this page"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto found = page(path != nullptr ? path : "/");
    if (!found) {
        GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", found.error().message.c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // The bytes live as long as this server, which outlives the context.
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        found->bytes.data(), static_cast<gssize>(found->bytes.size()), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(found->bytes.size())));
    const std::string mime(found->mime_type);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace quorvel::gtk
