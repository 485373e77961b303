#include <iostream>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "platform/linux/fetch_process.h"
#include "platform/linux/gtk/gtk_app_builder.h"

int main(int argc, char** argv) {
    // Started by the updater to make one request: no toolkit, no window.
    if (const auto status = quorvel::gtk::run_fetch_process_if_asked(argc, argv)) return *status;
    quorvel::gtk::GtkAppBuilder builder;
    return quorvel::run_app(builder, std::vector<std::string>(argv, argv + argc), std::cerr);
}
