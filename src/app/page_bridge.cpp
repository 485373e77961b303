#include "app/page_bridge.h"

#include "app/json_string.h"
#include "app/main_thread.h"
#include "app/reader_window.h"

namespace quorvel {

std::string bridge_call_with_text(std::string_view method, std::string_view text) {
    const auto literal = json_string_literal(text);
    std::string call(method);
    call += '(';
    call += literal ? std::string_view(*literal) : std::string_view(R"("")");
    call += ')';
    return call;
}

std::string updating_notice_call(std::string_view version) {
    std::string notice = "Updating Quorvel Read to version ";
    notice += version;
    notice += "\u2026";
    return bridge_call_with_text("notify", notice);
}

void call_page(const AppHandle& app, std::string_view call) {
    std::string script;
    script.reserve(bridge_prefix.size() + call.size());
    script += bridge_prefix;
    script += call;
    run_on_main_thread(app, [script = std::move(script)](Application& application) {
        Window* window = application.find_window(reader_window_label);
        if (window == nullptr) return;
        (void)window->evaluate_script(script);
    });
}

}  // namespace quorvel
