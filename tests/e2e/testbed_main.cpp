// The program as built for the end-to-end tests, plus a control channel on
// standard input through which a test drives the shell the way hotkeys,
// workers and the tray will: page calls and window showing from threads.
//
//   text <hex UTF-8>   readText with that text, from the control thread
//   page <call>        call_page with a raw bridge call
//   calls <n>          one worker: n readText calls, then show the window
//   burst <t> <n>      t workers at once, each n readText calls then show
//   show               show the window from the control thread
//   state              prints "state visible=<0|1> fallback=<0|1> retrying=<0|1>"
//                      (retrying: a try of the reader page is on its way)
//   active             prints "active <0|1>": whether the Reader window has
//                      the keyboard focus, as the compositor told GTK
//   exit <code>        request exit with that code
//   restart            request a restart with the same arguments
//   check-updates      start a user-initiated update check
//
// Each command is answered with a line "ok <command>" once it was issued
// (exit and restart: just before).

#include <gtk/gtk.h>

#include <iostream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/main_thread.h"
#include "app/page_bridge.h"
#include "app/reader_page_retry.h"
#include "app/reader_window.h"
#include "app/run_app.h"
#include "platform/linux/fetch_process.h"
#include "platform/linux/gtk/gtk_app_builder.h"
#include "update/update_check.h"

namespace quorvel {
namespace {

std::mutex output_mutex;

void say(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

void worker_calls(const AppHandle& app, const std::string& tag, int count) {
    for (int i = 0; i < count; ++i) call_page(app, bridge_call_with_text("readText", tag + "-" + std::to_string(i)));
    show_reader_window(app);
}

void control_loop(AppHandle app) {
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "text") {
            std::string hex;
            words >> hex;
            call_page(app, bridge_call_with_text("readText", from_hex(hex)));
        } else if (command == "page") {
            call_page(app, line.substr(5));
        } else if (command == "calls") {
            int count = 0;
            words >> count;
            std::thread(worker_calls, app, std::string("c"), count).join();
        } else if (command == "burst") {
            int threads = 0, count = 0;
            words >> threads >> count;
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) workers.emplace_back(worker_calls, app, "t" + std::to_string(t), count);
            for (auto& worker : workers) worker.join();
        } else if (command == "show") {
            show_reader_window(app);
        } else if (command == "state") {
            const auto visible = query_window_visible(app, reader_window_label);
            std::promise<std::pair<bool, bool>> fallback;
            run_on_main_thread(app, [&fallback](Application& a) {
                Window* window = a.find_window(reader_window_label);
                const ReaderPageRetry* retry = window != nullptr ? window->page_retry() : nullptr;
                fallback.set_value({window != nullptr && window->showing_fallback_page(),
                                    retry != nullptr && retry->loading()});
            });
            const auto [shown, retrying] = fallback.get_future().get();
            say("state visible=" + std::to_string(visible.value_or(false)) + " fallback=" + std::to_string(shown) +
                " retrying=" + std::to_string(retrying));
        } else if (command == "active") {
            std::promise<bool> active;
            run_on_main_thread(app, [&active](Application&) {
                bool found = false;
                GList* windows = gtk_window_list_toplevels();
                for (GList* node = windows; node != nullptr; node = node->next) {
                    const char* title = gtk_window_get_title(GTK_WINDOW(node->data));
                    if (title != nullptr && std::string(title) == "Quorvel Read")
                        found = found || gtk_window_is_active(GTK_WINDOW(node->data));
                }
                g_list_free(windows);
                active.set_value(found);
            });
            say(std::string("active ") + (active.get_future().get() ? "1" : "0"));
        } else if (command == "check-updates") {
            app->spawn_background([app] { check_for_updates(app, /*user_initiated=*/true); });
        } else if (command == "restart" || command == "exit") {
            // Answered first: the process may be gone, or started over,
            // before this thread would get to say so afterwards.
            int code = 0;
            words >> code;
            say("ok " + command);
            if (command == "restart") {
                app->request_restart();
            } else {
                app->request_exit(code);
            }
            continue;
        } else {
            say("unknown " + command);
            continue;
        }
        say("ok " + command);
    }
}

// Adds the control channel once the program's own setup has run.
class TestbedBuilder final : public AppBuilder {
public:
    void register_single_instance(SecondInstanceHandler h) override { real_.register_single_instance(std::move(h)); }
    void register_autostart(std::vector<std::string> a) override { real_.register_autostart(std::move(a)); }
    void register_updater() override { real_.register_updater(); }
    void register_hotkeys(HotkeyHandler h) override { real_.register_hotkeys(std::move(h)); }
    void set_setup_hook(SetupHook hook) override {
        real_.set_setup_hook([hook = std::move(hook)](const AppHandle& app) {
            auto outcome = hook(app);
            if (outcome) std::thread(control_loop, app).detach();
            return outcome;
        });
    }
    void add_window_event_handler(WindowEventHandler h) override { real_.add_window_event_handler(std::move(h)); }
    std::expected<std::unique_ptr<BuiltApp>, Error> build(BuiltInConfig c, std::vector<std::string> a) override {
        return real_.build(std::move(c), std::move(a));
    }

private:
    gtk::GtkAppBuilder real_;
};

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    if (const auto status = quorvel::gtk::run_fetch_process_if_asked(argc, argv)) return *status;
    quorvel::TestbedBuilder builder;
    return quorvel::run_app(builder, std::vector<std::string>(argv, argv + argc), std::cerr);
}
