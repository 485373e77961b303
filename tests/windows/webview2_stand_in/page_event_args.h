// The stand-in's arguments of the events a page starts in its web view:
// a navigation of the main frame and a download.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <string>
#include <utility>

#include "platform/windows/com_object.h"
#include "stand_in.h"
#include "webview2_stubs.h"

namespace stand_in {

template <typename Stub, const IID&... Iids>
class EventArgs : public quorvel::win::ComObject<Stub, Iids...> {
protected:
    HRESULT unexpected_call(const char* name) override {
        record("call", {{"name", name}});
        return E_NOTIMPL;
    }
    static HRESULT flag(BOOL answer, BOOL* value) {
        if (value == nullptr) return E_POINTER;
        *value = answer;
        return S_OK;
    }
};

class NavigationStartingArgs final
    : public EventArgs<StubICoreWebView2NavigationStartingEventArgs, IID_ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationStartingArgs(std::wstring uri, bool user_initiated, bool redirected, UINT64 id)
        : uri_(std::move(uri)), user_initiated_(user_initiated), redirected_(redirected), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override { return copy_out(uri_, value); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return flag(user_initiated_, value); }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override { return flag(redirected_, value); }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return flag(cancel_, value); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel_ = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        if (value == nullptr) return E_POINTER;
        *value = id_;
        return S_OK;
    }
    bool cancelled() const { return cancel_ != FALSE; }

private:
    std::wstring uri_;
    BOOL user_initiated_;
    BOOL redirected_;
    UINT64 id_;
    BOOL cancel_ = FALSE;
};

class DownloadOperation final
    : public EventArgs<StubICoreWebView2DownloadOperation, IID_ICoreWebView2DownloadOperation> {
public:
    explicit DownloadOperation(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override { return copy_out(uri_, value); }

private:
    std::wstring uri_;
};

class DownloadStartingArgs final
    : public EventArgs<StubICoreWebView2DownloadStartingEventArgs, IID_ICoreWebView2DownloadStartingEventArgs> {
public:
    explicit DownloadStartingArgs(std::wstring uri)
        : operation_(quorvel::win::ComRef<ICoreWebView2DownloadOperation>::adopt(new DownloadOperation(std::move(uri)))) {}
    HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** value) override {
        if (value == nullptr) return E_POINTER;
        *value = operation_.get();
        operation_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return flag(cancel_, value); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel_ = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override { return flag(handled_, value); }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled_ = value;
        return S_OK;
    }
    bool cancelled() const { return cancel_ != FALSE; }

private:
    quorvel::win::ComRef<ICoreWebView2DownloadOperation> operation_;
    BOOL cancel_ = FALSE;
    BOOL handled_ = FALSE;
};

}  // namespace stand_in
