// The Reader window where the program is built without the WebView2 SDK: the
// same top-level window with no web view inside. Scripts and page loads go
// nowhere; test builds write them down (script_record.h).
#include <optional>
#include <string>

#include "platform/windows/reader_frame.h"
#include "platform/windows/reader_window_factory.h"
#include "platform/windows/script_record.h"

namespace quorvel::win {
namespace {

class PlainReaderWindow final : public Window {
public:
    PlainReaderWindow(const WindowDefinition& definition, ReaderWindowHooks hooks)
        : label_(definition.label),
          reader_url_(definition.url.text),
          hooks_(std::move(hooks)),
          record_(ScriptRecord::open(script_record_path())) {}

    Outcome open(const WindowDefinition& definition) {
        auto frame = ReaderFrame::create(definition, FrameEvents{.close_requested = [this] {
            WindowEvent event(WindowEventKind::close_requested);
            if (hooks_.events) hooks_.events(*this, event);
            return event.close_vetoed();
        }});
        if (!frame) return std::unexpected(frame.error());
        frame_ = *std::move(frame);
        return load_reader_page();
    }

    std::string_view label() const override { return label_; }
    Outcome show() override { return frame_->show(); }
    Outcome unminimize() override { return frame_->unminimize(); }
    Outcome focus() override { return frame_->focus(); }
    Outcome hide() override { return frame_->hide(); }
    bool is_visible() const override { return frame_->is_visible(); }

    Outcome evaluate_script(std::string_view script) override {
        if (record_) record_->script(script);
        return {};
    }

    Outcome load_fallback_page() override {
        fallback_shown_ = true;
        if (record_) record_->load_fallback();
        return {};
    }

    Outcome load_reader_page() override {
        fallback_shown_ = false;
        if (record_) record_->load_reader(reader_url_);
        return {};
    }

    bool showing_fallback_page() const override { return fallback_shown_; }

private:
    std::string label_;
    std::string reader_url_;
    ReaderWindowHooks hooks_;
    std::optional<ScriptRecord> record_;
    std::unique_ptr<ReaderFrame> frame_;
    bool fallback_shown_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Window>, Error> create_reader_window(const WindowDefinition& definition,
                                                                   ReaderWindowHooks hooks) {
    auto window = std::make_unique<PlainReaderWindow>(definition, std::move(hooks));
    if (auto opened = window->open(definition); !opened) return std::unexpected(opened.error());
    return window;
}

}  // namespace quorvel::win
