#include <iostream>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "platform/linux/gtk/gtk_app_builder.h"

int main(int argc, char** argv) {
    quorvel::gtk::GtkAppBuilder builder;
    return quorvel::run_app(builder, std::vector<std::string>(argv, argv + argc), std::cerr);
}
