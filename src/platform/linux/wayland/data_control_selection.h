#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "app/error.h"

namespace quorvel::gtk {

// What data-control made of the primary selection.
enum class DataControlAnswer {
    text,         // read
    unavailable,  // the compositor offers no data-control with a primary selection
};

struct DataControlRead {
    DataControlAnswer answer = DataControlAnswer::unavailable;
    std::string text;
};

// Reads the primary selection's text (the bytes as its owner sends them)
// through the compositor's data-control protocol (ext-data-control-v1, else
// zwlr_data_control_manager_v1 version 2) over a connection of its own.
// Fails when there is no primary selection, it offers no text type, or its
// owner does not deliver it within `timeout`; "unavailable" when the
// compositor cannot be reached or offers neither protocol (the caller may
// then try another way). The CLIPBOARD's offer is never read.
std::expected<DataControlRead, Error> read_primary_by_data_control(const std::string& wayland_display,
                                                                    std::chrono::milliseconds timeout);

}  // namespace quorvel::gtk
