#pragma once

#include <gio/gio.h>

#include <expected>
#include <string_view>

#include "app/error.h"
#include "platform/linux/gtk/gobject_ptr.h"

namespace quorvel::gtk {

// A CA certificate trusted in addition to the system's (test builds point
// the program at a loopback server whose certificate it signed). A server
// certificate is accepted only when it chains to this CA and names the host.
class ExtraCaTrust {
public:
    // Empty PEM: no extra CA; accepts() is always false.
    static std::expected<ExtraCaTrust, Error> from_pem(std::string_view pem);

    bool accepts(GTlsCertificate* certificate, const char* host) const;
    bool configured() const { return ca_ != nullptr; }

private:
    GObjectPtr<GTlsCertificate> ca_;
};

}  // namespace quorvel::gtk
