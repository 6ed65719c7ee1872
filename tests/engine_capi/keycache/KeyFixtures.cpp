/*
 * Builds and removes per-process CryptoAPI key containers in the fixed RSA provider, and turns
 * their certificates back into contexts. MakeKeyContainer deletes any old container of that name
 * and creates it anew. It can generate one 1024-bit exportable key in the given slot, then
 * releases the context so the key is kept. It then self-signs a certificate whose subject common
 * name is the container name and keeps only its DER bytes; Ok stays false if any step fails.
 * CertFromBytes and SetKeyProvInfo let a test rebuild a context from those bytes and point it at
 * any container.
 */
#include "KeyFixtures.h"

const wchar_t kTestProvider[] = L"Microsoft Enhanced Cryptographic Provider v1.0";

void DeleteKeyContainer(const std::wstring& Name) {
  HCRYPTPROV H = 0;
  // The result is ignored, so deleting a container that does not exist is not an error.
  CryptAcquireContextW(&H, Name.c_str(), kTestProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
}

bool KeyContainerExists(const std::wstring& Name) {
  HCRYPTPROV H = 0;
  // Opening with flags 0 fails when no container of that name exists, so success means it exists;
  // the handle is released at once.
  if (!CryptAcquireContextW(&H, Name.c_str(), kTestProvider, PROV_RSA_FULL, 0)) return false;
  CryptReleaseContext(H, 0);
  return true;
}

TKeyContainer MakeKeyContainer(const std::wstring& Base, DWORD KeySpec) {
  const std::wstring Name = Base + L"_" + std::to_wstring(GetCurrentProcessId());
  TKeyContainer C;
  C.Name = Name;
  C.KeySpec = KeySpec;
  DeleteKeyContainer(Name);
  HCRYPTPROV H = 0;
  if (!CryptAcquireContextW(&H, Name.c_str(), kTestProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) return C;
  if (KeySpec != 0) {
    HCRYPTKEY K = 0;
    // The upper 16 bits of the flags give the key length, so 1024 << 16 asks for a 1024-bit key.
    if (!CryptGenKey(H, KeySpec, (1024u << 16) | CRYPT_EXPORTABLE, &K)) {
      CryptReleaseContext(H, 0);
      return C;
    }
    CryptDestroyKey(K);
  }
  // The key is kept only once the context that made it is released.
  CryptReleaseContext(H, 0);
  if (KeySpec == 0) {
    C.Ok = true;
    return C;
  }
  const std::wstring Subject = L"CN=" + Name;
  BYTE NameBuf[512];
  DWORD NameSize = sizeof NameBuf;
  if (!CertStrToNameW(X509_ASN_ENCODING, Subject.c_str(), CERT_X500_NAME_STR, nullptr, NameBuf, &NameSize, nullptr))
    return C;
  // NameSize now holds the length actually written, so the blob covers only the encoded name and
  // not the rest of the 512-byte buffer.
  CERT_NAME_BLOB NameBlob{NameSize, NameBuf};
  CRYPT_KEY_PROV_INFO Prov{};
  Prov.pwszContainerName = const_cast<wchar_t*>(Name.c_str());
  Prov.pwszProvName = const_cast<wchar_t*>(kTestProvider);
  Prov.dwProvType = PROV_RSA_FULL;
  Prov.dwKeySpec = KeySpec;
  // With a provider handle of 0, the key-provider information is used to open the container again
  // by name, so the certificate is signed with the key just generated.
  PCCERT_CONTEXT Cert = CertCreateSelfSignCertificate(0, &NameBlob, 0, &Prov, nullptr, nullptr, nullptr, nullptr);
  if (!Cert) return C;
  C.CertDer.assign(Cert->pbCertEncoded, Cert->pbCertEncoded + Cert->cbCertEncoded);
  CertFreeCertificateContext(Cert);
  C.Ok = true;
  return C;
}

PCCERT_CONTEXT CertFromBytes(const TKeyBytes& Der) {
  return CertCreateCertificateContext(X509_ASN_ENCODING, Der.data(), static_cast<DWORD>(Der.size()));
}

bool SetKeyProvInfo(PCCERT_CONTEXT Cert, const std::wstring& Container, const wchar_t* Provider, DWORD ProvType,
                    DWORD KeySpec) {
  CRYPT_KEY_PROV_INFO Prov{};
  Prov.pwszContainerName = const_cast<wchar_t*>(Container.c_str());
  Prov.pwszProvName = const_cast<wchar_t*>(Provider);
  Prov.dwProvType = ProvType;
  Prov.dwKeySpec = KeySpec;
  // The property call copies the structure, so the pointers into Container and Provider only have
  // to live for this call.
  return CertSetCertificateContextProperty(Cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &Prov) != FALSE;
}
