#pragma once

#include <objbase.h>

namespace quorvel::win {

// COM on the calling thread, single-threaded apartment, for as long as this
// lives. Where COM was set up differently already, nothing is undone.
class ComApartment {
public:
    ComApartment() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (initialised_) CoUninitialize();
    }

private:
    bool initialised_;
};

}  // namespace quorvel::win
