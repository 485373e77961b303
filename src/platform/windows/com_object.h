#pragma once

#include <objbase.h>

#include <atomic>
#include <functional>
#include <utility>

namespace quorvel::win {

// Holds one COM reference.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef& other) : pointer_(other.pointer_) {
        if (pointer_ != nullptr) pointer_->AddRef();
    }
    ComRef& operator=(ComRef other) {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~ComRef() { reset(); }

    // Takes a reference the caller already owns.
    static ComRef adopt(T* pointer) {
        ComRef ref;
        ref.pointer_ = pointer;
        return ref;
    }
    // Adds a reference of its own.
    static ComRef share(T* pointer) {
        if (pointer != nullptr) pointer->AddRef();
        return adopt(pointer);
    }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    T** put() {
        reset();
        return &pointer_;
    }
    void reset() {
        if (pointer_ != nullptr) std::exchange(pointer_, nullptr)->Release();
    }

    // The same object through another of its interfaces, or empty.
    template <typename Other>
    ComRef<Other> query(REFIID iid) const {
        ComRef<Other> other;
        if (pointer_ != nullptr) pointer_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
        return other;
    }

private:
    T* pointer_ = nullptr;
};

// A COM object implementing an interface, known by its IID (MinGW has no
// __uuidof for interfaces it does not ship), and answering for the IIDs of
// the interfaces it derives from too when they are given. Reference counts
// are atomic: a web view may release from any thread.
template <typename Interface, const IID&... Iids>
class ComObject : public Interface {
public:
    virtual ~ComObject() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || (IsEqualIID(iid, Iids) || ...)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> references_{1};
};

// A completion or event handler whose Invoke calls `function`.
template <typename Interface, const IID& Iid, typename... Args>
class ComHandler final : public ComObject<Interface, Iid> {
public:
    explicit ComHandler(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

    static ComRef<Interface> make(std::function<HRESULT(Args...)> function) {
        return ComRef<Interface>::adopt(new ComHandler(std::move(function)));
    }

private:
    std::function<HRESULT(Args...)> function_;
};

}  // namespace quorvel::win
