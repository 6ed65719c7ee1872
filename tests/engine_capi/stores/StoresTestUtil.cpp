/*
 * Backs the store tests with a scratch folder beside the test program, certificates built and
 * signed here with the test PKI's user key, and counts and lookups over certificate stores.
 * MakeCert encodes the issuer's name parts and passes them to MakeCertIssuedBy, which encodes the
 * subject the same way and signs with the user container's exchange key. PkiIdent starts the
 * settings from the test PKI's UID location.
 */
#include "StoresTestUtil.h"

#include <filesystem>
#include <fstream>

// The folder name joins the process id and the millisecond tick count, so separate test programs
// get separate folders.
TScratchDir::TScratchDir() {
  wchar_t Exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, Exe, MAX_PATH);
  std::wstring Base(Exe, n);
  // Cutting at the last backslash leaves the program's folder, without a trailing separator.
  Base.resize(Base.find_last_of(L'\\'));
  FPath = Base + L"\\stores_tmp_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount64());
  std::filesystem::create_directories(FPath);
}

// The error_code overload reports a failed removal there instead of throwing from the destructor.
TScratchDir::~TScratchDir() {
  std::error_code E;
  std::filesystem::remove_all(FPath, E);
}

// Nested names such as "ab\\sub" are made level by level, and an existing folder is not an error.
std::wstring TScratchDir::Sub(const std::wstring& Name) const {
  std::filesystem::create_directories(File(Name));
  return File(Name);
}

// Lists one level only: regular files, not sub-folders, and names without their path; an empty
// name lists the scratch folder itself.
std::vector<std::wstring> TScratchDir::Files(const std::wstring& Sub) const {
  std::vector<std::wstring> R;
  for (auto& E : std::filesystem::directory_iterator(Sub.empty() ? FPath : File(Sub)))
    if (E.is_regular_file()) R.push_back(E.path().filename().wstring());
  return R;
}

// An existing file is truncated and rewritten; its folder must already exist.
void TScratchDir::Put(const std::wstring& Name, const TBytes& Data) const {
  std::ofstream F(std::filesystem::path(File(Name)), std::ios::binary);
  F.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

namespace {

// Each part becomes its own RDN of one UTF-8 attribute; the wide value's size is in bytes, so
// L"Ring A" gives 12. Attrs and Rdns must live until both encode calls end, because Info points
// into them.
TBytes EncodeName(const TNameParts& Parts) {
  std::vector<CERT_RDN_ATTR> Attrs(Parts.size());
  std::vector<CERT_RDN> Rdns(Parts.size());
  for (size_t i = 0; i < Parts.size(); ++i) {
    Attrs[i].pszObjId = const_cast<char*>(Parts[i].first.c_str());
    Attrs[i].dwValueType = CERT_RDN_UTF8_STRING;
    Attrs[i].Value.pbData = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(Parts[i].second.c_str()));
    Attrs[i].Value.cbData = static_cast<DWORD>(Parts[i].second.size() * sizeof(wchar_t));
    Rdns[i] = {1, &Attrs[i]};
  }
  CERT_NAME_INFO Info{static_cast<DWORD>(Rdns.size()), Rdns.data()};
  DWORD n = 0;
  // The first call only asks for the size; the second writes, and n then holds the length actually
  // used.
  CryptEncodeObject(X509_ASN_ENCODING, X509_UNICODE_NAME, &Info, nullptr, &n);
  TBytes Out(n);
  CryptEncodeObject(X509_ASN_ENCODING, X509_UNICODE_NAME, &Info, Out.data(), &n);
  Out.resize(n);
  return Out;
}

}  // namespace

TBytes MakeCert(const TNameParts& Subject, const TNameParts& Issuer, BYTE Serial) {
  TBytes IssuerDer = EncodeName(Issuer);
  return MakeCertIssuedBy(Subject, CERT_NAME_BLOB{static_cast<DWORD>(IssuerDer.size()), IssuerDer.data()}, Serial);
}

TBytes MakeCertIssuedBy(const TNameParts& Subject, const CERT_NAME_BLOB& Issuer, BYTE Serial) {
  const TTestPki& P = TestPki();
  HCRYPTPROV Prov = 0;
  // No context for the user's container yields an empty certificate.
  if (!CryptAcquireContextW(&Prov, P.UserContainer.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)) return {};
  DWORD n = 0;
  CryptExportPublicKeyInfo(Prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &n);
  TBytes KeyInfo(n);
  // Key points into KeyInfo, so KeyInfo must outlive the signing below.
  auto* Key = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(KeyInfo.data());
  CryptExportPublicKeyInfo(Prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, Key, &n);
  TBytes SubjectDer = EncodeName(Subject);
  CERT_INFO Info{};
  Info.dwVersion = CERT_V3;
  BYTE Sn[1] = {Serial};
  Info.SerialNumber = {1, Sn};
  Info.SignatureAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_SHA1RSA);
  Info.Issuer = Issuer;
  Info.Subject = {static_cast<DWORD>(SubjectDer.size()), SubjectDer.data()};
  // GetSystemTime gives UTC, so the certificate is valid from now for one calendar year.
  SYSTEMTIME Now;
  GetSystemTime(&Now);
  SystemTimeToFileTime(&Now, &Info.NotBefore);
  Now.wYear = static_cast<WORD>(Now.wYear + 1);
  SystemTimeToFileTime(&Now, &Info.NotAfter);
  Info.SubjectPublicKeyInfo = *Key;
  CRYPT_ALGORITHM_IDENTIFIER Alg{const_cast<char*>(szOID_RSA_SHA1RSA), {}};
  n = 0;
  CryptSignAndEncodeCertificate(Prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &Info, &Alg, nullptr,
                                nullptr, &n);
  TBytes Cert(n);
  if (!CryptSignAndEncodeCertificate(Prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &Info, &Alg,
                                     nullptr, Cert.data(), &n))
    Cert.clear();
  Cert.resize(n);
  CryptReleaseContext(Prov, 0);
  return Cert;
}

DWORD CertCount(HCERTSTORE Store) {
  DWORD n = 0;
  PCCERT_CONTEXT C = nullptr;
  while ((C = CertEnumCertificatesInStore(Store, C)) != nullptr) ++n;
  return n;
}

DWORD CrlCount(HCERTSTORE Store) {
  DWORD n = 0;
  PCCRL_CONTEXT C = nullptr;
  while ((C = CertEnumCRLsInStore(Store, C)) != nullptr) ++n;
  return n;
}

bool StoreHas(HCERTSTORE Store, const TBytes& Der) {
  PCCERT_CONTEXT Probe = PkiCert(Der);
  // CERT_FIND_EXISTING looks for an exact match of the probe certificate.
  PCCERT_CONTEXT Found = CertFindCertificateInStore(Store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, Probe, nullptr);
  CertFreeCertificateContext(Probe);
  if (Found) CertFreeCertificateContext(Found);
  return Found != nullptr;
}

TPubKeyIdentifiers PkiIdent() {
  TPubKeyIdentifiers Id;
  Id.aUIDLocation = TestPki().UidLocation;
  Id.aContainerNameLocation = L"2.5.4.3";
  return Id;
}
