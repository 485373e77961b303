// Adds a test CA (PEM) to, or removes it from, the local machine's Root
// store, which WinHTTP trusts: "test_root_certificate add|remove <ca.pem>".
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

struct StoreClose {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct CertificateFree {
    void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};

int complain(const char* what) {
    std::fprintf(stderr, "test_root_certificate: %s (error %lu)\n", what, GetLastError());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: test_root_certificate add|remove <ca.pem>\n");
        return 2;
    }
    const std::wstring action = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (pem.empty()) return complain("cannot read the certificate file");

    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
        return complain("not a PEM certificate");
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr))
        return complain("not a PEM certificate");

    std::unique_ptr<void, StoreClose> store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                          CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
    if (!store) return complain("cannot open the local machine's Root store");

    if (action == L"add") {
        if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            return complain("cannot add the certificate");
        return 0;
    }
    if (action == L"remove") {
        std::unique_ptr<const CERT_CONTEXT, CertificateFree> wanted(
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size));
        if (!wanted) return complain("cannot read the certificate");
        const CERT_CONTEXT* found = CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                               wanted.get(), nullptr);
        if (found == nullptr) return 0;
        // CertDeleteCertificateFromStore frees the context it is given.
        if (!CertDeleteCertificateFromStore(found)) return complain("cannot remove the certificate");
        return 0;
    }
    std::fprintf(stderr, "test_root_certificate: unknown action\n");
    return 2;
}
