#pragma once

#include <windows.h>

#include <WebView2.h>

#include <string>

#include "platform/windows/com_object.h"

namespace quorvel::win {

// The environment options the Reader window's web view starts with: the
// configured browser arguments exactly as written (they replace the
// runtime's default set) and the oldest runtime the program accepts.
ComRef<ICoreWebView2EnvironmentOptions> make_environment_options(std::wstring browser_arguments,
                                                                 std::wstring target_version);

}  // namespace quorvel::win
