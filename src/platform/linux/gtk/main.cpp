#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "platform/linux/fetch_process.h"
#include "platform/linux/gtk/gtk_app_builder.h"

int main(int argc, char** argv) {
    // Started by the updater to make one request: no toolkit, no window.
    if (argc == 2 && argv[1] == quorvel::gtk::fetch_process_argument)
        return quorvel::gtk::run_fetch_process(STDIN_FILENO, STDOUT_FILENO);
    quorvel::gtk::GtkAppBuilder builder;
    return quorvel::run_app(builder, std::vector<std::string>(argv, argv + argc), std::cerr);
}
