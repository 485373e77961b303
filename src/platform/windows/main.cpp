#include <windows.h>
#include <shellapi.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "platform/windows/dpi_awareness.h"
#include "platform/windows/wide_string.h"
#include "platform/windows/win_app_builder.h"

namespace {

// The process's own command line split as Windows programs read it, in
// UTF-8; the program path first.
std::vector<std::string> process_arguments() {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return args;
    for (int i = 0; i < count; ++i) args.push_back(quorvel::win::to_utf8(wide[i]));
    LocalFree(wide);
    return args;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    quorvel::win::become_dpi_aware();
    quorvel::win::WinAppBuilder builder;
    return quorvel::run_app(builder, process_arguments(), std::cerr);
}
