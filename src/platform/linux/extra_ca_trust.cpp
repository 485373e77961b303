#include "platform/linux/extra_ca_trust.h"

#include <string>

namespace quorvel::gtk {

std::expected<ExtraCaTrust, Error> ExtraCaTrust::from_pem(std::string_view pem) {
    ExtraCaTrust trust;
    if (pem.empty()) return trust;
    GError* raw_error = nullptr;
    trust.ca_.reset(g_tls_certificate_new_from_pem(pem.data(), static_cast<gssize>(pem.size()), &raw_error));
    GErrorPtr error(raw_error);
    if (!trust.ca_) return fail(std::string("extra CA certificate: ") + (error ? error->message : "unreadable"));
    return trust;
}

bool ExtraCaTrust::accepts(GTlsCertificate* certificate, const char* host) const {
    if (!ca_ || certificate == nullptr || host == nullptr) return false;
    GObjectPtr<GSocketConnectable> identity(g_network_address_new(host, 0));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const GTlsCertificateFlags problems = g_tls_certificate_verify(certificate, identity.get(), ca_.get());
    G_GNUC_END_IGNORE_DEPRECATIONS
    return problems == 0;
}

}  // namespace quorvel::gtk
