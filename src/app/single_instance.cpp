#include "app/single_instance.h"

#include "app/reader_window.h"

namespace quorvel {

void on_second_instance(const AppHandle& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
    show_reader_window(app);
}

}  // namespace quorvel
