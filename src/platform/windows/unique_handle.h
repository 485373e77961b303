#pragma once

#include <windows.h>

#include <utility>

namespace quorvel::win {

// One owned Win32 object, released by `Release` when the owner goes.
template <typename T, auto Release, T Empty = nullptr>
class UniqueWin {
public:
    UniqueWin() = default;
    explicit UniqueWin(T value) : value_(value) {}
    UniqueWin(const UniqueWin&) = delete;
    UniqueWin& operator=(const UniqueWin&) = delete;
    UniqueWin(UniqueWin&& other) noexcept : value_(std::exchange(other.value_, Empty)) {}
    UniqueWin& operator=(UniqueWin&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, Empty));
        return *this;
    }
    ~UniqueWin() { reset(); }

    T get() const { return value_; }
    explicit operator bool() const { return value_ != Empty; }
    T release() { return std::exchange(value_, Empty); }
    void reset(T value = Empty) {
        if (value_ != Empty) Release(value_);
        value_ = value;
    }

private:
    T value_ = Empty;
};

namespace detail {
inline void close_handle(HANDLE handle) { CloseHandle(handle); }
inline void destroy_window(HWND window) { DestroyWindow(window); }
inline void destroy_icon(HICON icon) { DestroyIcon(icon); }
}  // namespace detail

// Kernel objects (mutexes, processes, threads, files).
using UniqueHandle = UniqueWin<HANDLE, detail::close_handle>;
// A window; destroy it on the thread that made it.
using UniqueWindow = UniqueWin<HWND, detail::destroy_window>;
// An icon loaded as a private copy (not LR_SHARED).
using UniqueIcon = UniqueWin<HICON, detail::destroy_icon>;

}  // namespace quorvel::win
