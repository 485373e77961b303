#include "app/single_instance.h"

#include "app/reader_window.h"
#include "reading/launch_actions.h"

namespace quorvel {

void on_second_instance(const AppHandle& app, std::vector<std::string> args, std::string /*cwd*/) {
    if (const auto action = find_launch_action(args)) {
        run_launch_action(app, *action);
        return;
    }
    show_reader_window(app);
}

}  // namespace quorvel
