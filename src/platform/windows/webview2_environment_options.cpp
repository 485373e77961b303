#include "platform/windows/webview2_environment_options.h"

#include <cstring>
#include <utility>

namespace quorvel::win {
namespace {

HRESULT copy_out(const std::wstring& text, LPWSTR* value) {
    if (value == nullptr) return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *value = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*value == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*value, text.c_str(), bytes);
    return S_OK;
}

HRESULT copy_in(LPCWSTR value, std::wstring& text) {
    text = value != nullptr ? value : L"";
    return S_OK;
}

class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions> {
public:
    EnvironmentOptions(std::wstring arguments, std::wstring target_version)
        : arguments_(std::move(arguments)), target_version_(std::move(target_version)) {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return copy_out(arguments_, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        return copy_in(value, arguments_);
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_out(language_, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return copy_in(value, language_); }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return copy_out(target_version_, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        return copy_in(value, target_version_);
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (allow == nullptr) return E_POINTER;
        *allow = single_sign_on_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
        single_sign_on_ = allow;
        return S_OK;
    }

private:
    std::wstring arguments_;
    std::wstring language_;  // empty: the system's
    std::wstring target_version_;
    BOOL single_sign_on_ = FALSE;
};

}  // namespace

ComRef<ICoreWebView2EnvironmentOptions> make_environment_options(std::wstring browser_arguments,
                                                                 std::wstring target_version) {
    return ComRef<ICoreWebView2EnvironmentOptions>::adopt(
        new EnvironmentOptions(std::move(browser_arguments), std::move(target_version)));
}

}  // namespace quorvel::win
