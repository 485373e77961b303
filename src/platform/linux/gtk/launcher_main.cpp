// The command users and desktop shortcuts run. A second start (an action
// such as --play-pause bound to a key) is handed to the running copy from
// here, before GTK and WebKit are loaded, which takes most of a start;
// otherwise the program itself replaces this process, keeping its id, its
// arguments and its standard streams.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/built_in_config.h"
#include "app/handover.h"
#include "app/run_app.h"
#include "platform/linux/handover_client.h"
#include "platform/linux/program_layout.h"
#include "platform/linux/runtime_folder.h"

namespace {

int fail_to_start(const std::string& reason) {
    std::cerr << quorvel::start_failure_message << ": " << reason << '\n' << std::flush;
    return quorvel::start_failure_exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvel;
    if (const auto folder = gtk::private_runtime_folder()) {
        const auto names = instance_names(application_identifier);
        if (gtk::running_copy_holds_lock(*folder, names)) {
            // As the program's own second copy does: whether or not the
            // running copy got it, this start is done.
            const std::vector<std::string> args(argv, argv + argc);
            (void)gtk::hand_over(*folder, names, handover_current_layout,
                                 build_handover_payload(gtk::handover_working_directory(), args),
                                 gtk::take_activation_token());
            return 0;
        }
    }
    // A copy starting at this moment is sorted out by the program's own
    // check, which it makes before anything else.
    std::error_code error;
    const auto launcher = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail_to_start("cannot find the running executable: " + error.message());
    const auto program = gtk::program_behind_launcher(launcher);
    ::execv(program.c_str(), argv);
    return fail_to_start("cannot run " + program.string() + ": " + std::strerror(errno));
}
