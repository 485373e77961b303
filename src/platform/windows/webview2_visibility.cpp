#include "platform/windows/webview2_visibility.h"

namespace quorvel::win {
namespace {

using AudioChanged = ComHandler<ICoreWebView2IsDocumentPlayingAudioChangedEventHandler,
                                IID_ICoreWebView2IsDocumentPlayingAudioChangedEventHandler, ICoreWebView2*, IUnknown*>;

}  // namespace

void WebView2Visibility::attach(ICoreWebView2Controller* controller, ICoreWebView2* web_view, bool window_shown) {
    detach();
    controller_ = ComRef<ICoreWebView2Controller>::share(controller);
    window_shown_ = window_shown;
    auto audio = ComRef<ICoreWebView2>::share(web_view).query<ICoreWebView2_8>(IID_ICoreWebView2_8);
    if (audio) {
        auto changed = AudioChanged::make([weak = std::weak_ptr<WebView2Visibility*>(self_)](ICoreWebView2*, IUnknown*) {
            if (const auto self = weak.lock()) (*self)->apply();
            return S_OK;
        });
        if (SUCCEEDED(audio->add_IsDocumentPlayingAudioChanged(changed.get(), &audio_token_))) audio_ = audio;
    }
    apply();
}

void WebView2Visibility::detach() {
    if (audio_) audio_->remove_IsDocumentPlayingAudioChanged(audio_token_);
    audio_.reset();
    controller_.reset();
}

void WebView2Visibility::window_shown(bool shown) {
    window_shown_ = shown;
    apply();
}

void WebView2Visibility::apply() {
    if (!controller_) return;
    BOOL playing = TRUE;  // unknown counts as playing
    if (audio_ && FAILED(audio_->get_IsDocumentPlayingAudio(&playing))) playing = TRUE;
    const BOOL seen = window_shown_ || playing ? TRUE : FALSE;
    BOOL now = TRUE;
    // Set only when it changes: each change makes the runtime redo work.
    if (SUCCEEDED(controller_->get_IsVisible(&now)) && now == seen) return;
    (void)controller_->put_IsVisible(seen);
}

}  // namespace quorvel::win
