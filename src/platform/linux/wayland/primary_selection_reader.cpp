/*
 * Answers a request for the selected text by asking the compositor first and the X bridge second.
 * The tracker opened at the end hands out a new holder for each request, with its own copy of the
 * sources. A holder does no reading until its text is asked for, and it checks the result of
 * either route for UTF-8 before passing it on.
 */
#include "platform/linux/wayland/primary_selection_reader.h"

#include <string_view>
#include <utility>

#include "app/utf8.h"
#include "platform/linux/wayland/data_control_selection.h"
#include "platform/linux/wayland/xwayland_selection.h"

namespace quorvel::gtk {
namespace {

// Steps over ASCII bytes one at a time and leaves the rest to utf8_sequence_at(), so "aé", three
// bytes long, takes `at` from 0 to 1 to 3. Empty text passes.
bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const Utf8Sequence sequence = utf8_sequence_at(text, at);
        if (!sequence.valid) return false;
        at += sequence.length;
    }
    return true;
}

class SelectionHolder final : public FocusedProgram {
public:
    explicit SelectionHolder(const PrimarySelectionSources& sources) : sources_(sources) {}

    CopyWay way_of_copying() const override { return CopyWay::no_key; }
    bool owns_clipboard() override { return false; }

    std::expected<std::string, Error> selected_text() override {
        auto text = read();
        if (text && !is_utf8(*text)) return fail("primary selection: the text is not UTF-8");
        return text;
    }

private:
    std::expected<std::string, Error> read() {
        auto by_data_control = read_primary_by_data_control(sources_.wayland_display, sources_.timeout);
        // An error ends the read here: the X bridge is tried only after a successful result whose
        // answer is not text.
        if (!by_data_control) return std::unexpected(by_data_control.error());
        if (by_data_control->answer == DataControlAnswer::text) return std::move(by_data_control->text);
        if (sources_.x_display.empty())
            return fail("primary selection: the compositor offers no data-control and there is no X bridge");
        return read_x_primary(sources_.x_display, sources_.timeout);
    }

    PrimarySelectionSources sources_;
};

class PrimarySelectionReader final : public FocusTracker {
public:
    explicit PrimarySelectionReader(PrimarySelectionSources sources) : sources_(std::move(sources)) {}

    std::expected<std::unique_ptr<FocusedProgram>, Error> focused_program() override {
        return std::make_unique<SelectionHolder>(sources_);
    }

private:
    const PrimarySelectionSources sources_;
};

}  // namespace

std::shared_ptr<FocusTracker> open_primary_selection_reader(PrimarySelectionSources sources) {
    return std::make_shared<PrimarySelectionReader>(std::move(sources));
}

}  // namespace quorvel::gtk
