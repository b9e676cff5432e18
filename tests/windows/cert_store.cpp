// tests/windows/cert_store.cpp: puts a CA certificate into the user's "Root" certificate
// store, or takes it out again, as an administrator would with certmgr.msc.
//
// Usage: cert_store.exe add|remove CA_PEM
// Exits 0 on success, 1 with a message otherwise.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "cert_store: %s (Windows error %lu)\n", what, ::GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return fail("usage: cert_store.exe add|remove CA_PEM");
  const std::wstring action = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  const std::string pem{std::istreambuf_iterator<char>(in), {}};
  DWORD size = 0;
  if (pem.empty() || !::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr,
                                             &size, nullptr, nullptr))
    return fail("no PEM certificate in the file");
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                         nullptr);
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) return fail("cannot open the Root store");
  PCCERT_CONTEXT added = nullptr;
  int status = 0;
  if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
    status = fail("cannot add the certificate");
  } else if (action == L"remove") {
    // The stored copy (just replaced by an equal one) is deleted.
    if (!::CertDeleteCertificateFromStore(added)) status = fail("cannot remove the certificate");
    added = nullptr;
  } else if (action != L"add") {
    status = fail("the action is add or remove");
  }
  if (added) ::CertFreeCertificateContext(added);
  ::CertCloseStore(store, 0);
  return status;
}
