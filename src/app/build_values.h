#pragma once

#include <chrono>
#include <string_view>

namespace quorvel {

// The values an executable is built with. Each executable links exactly one
// generated definition of build_values(); production's come from the CMake
// cache, tests and the demonstration bring their own.
struct BuildValues {
    std::string_view reader_url;
    std::string_view update_endpoint;
    std::string_view update_public_key;  // Base64 of the minisign public-key file
    std::string_view extra_ca_pem;       // empty: trust only the system's CAs
    // The fallback page's waits before the reader page is tried again:
    // the first, doubled each time up to the cap. Test builds wait less.
    std::chrono::milliseconds page_retry_first;
    std::chrono::milliseconds page_retry_cap;
    // How long nothing must have happened before the Windows web view is
    // made again on a newer WebView2 Runtime. Test builds wait less.
    std::chrono::milliseconds runtime_update_idle;
    // How long the update manifest's request may take in all, and a
    // package's at the least. Test builds wait less.
    std::chrono::milliseconds update_manifest_time_limit;
    std::chrono::milliseconds update_package_time_floor;
};

BuildValues build_values();

}  // namespace quorvel
