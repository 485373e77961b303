#include "app/reader_window.h"

#include "app/main_thread.h"

namespace quorvel {

void show_reader_window(const AppHandle& app) {
    run_on_main_thread(app, [](Application& application) {
        Window* window = application.find_window(reader_window_label);
        if (window == nullptr) return;
        if (window->showing_fallback_page()) (void)window->load_reader_page();
        // Each step is attempted whatever the one before returned.
        (void)window->show();
        (void)window->unminimize();
        (void)window->focus();
    });
}

void on_window_event(Window& window, WindowEvent& event) {
    switch (event.kind()) {
        case WindowEventKind::close_requested:
            event.veto_close();
            (void)window.hide();
            break;
        case WindowEventKind::page_load_failed:
            // A failed retry leaves the fallback page in place; loading it
            // again would only flicker.
            if (!window.showing_fallback_page()) (void)window.load_fallback_page();
            break;
    }
}

}  // namespace quorvel
