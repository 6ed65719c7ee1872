#include "capi_quirks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "DerCodec.h"
#include "capi2_h.h"

namespace CapiQuirks {

namespace {

// crypt32's own entry point, for the wrappers below (the binding that
// installed them keeps crypt32 loaded).
template <class Fn>
Fn Crypt32(const char* Name) {
  HMODULE M = GetModuleHandleW(L"crypt32.dll");
  return M ? reinterpret_cast<Fn>(GetProcAddress(M, Name)) : nullptr;
}

// Quirk: Wine's crypt32 has no codec for PKCS#10 request info, CMC data,
// content-info sequences, key attributes (2.5.29.2) and the certificate
// template extension (encode and decode fail with ERROR_FILE_NOT_FOUND), and
// none for other-name entries of alternative names (encode fails, decode gives
// CRYPT_E_ASN1_BADTAG). Under Wine these types go through the DER codec; for
// alternative names without other names its output is the same as Wine's.
bool NeedsOwnCodec(LPCSTR StructType) {
  return Der::HandlesStructType(StructType) && StructType != X509_CERT;
}

BOOL WINAPI EncodeObjectOnWine(DWORD Encoding, LPCSTR StructType, const void* Info, BYTE* Out, DWORD* OutSize) {
  if (NeedsOwnCodec(StructType)) return DerEncodeObject(Encoding, StructType, Info, Out, OutSize);
  auto Real = Crypt32<decltype(&::CryptEncodeObject)>("CryptEncodeObject");
  return Real ? Real(Encoding, StructType, Info, Out, OutSize) : FALSE;
}

BOOL WINAPI DecodeObjectOnWine(DWORD Encoding, LPCSTR StructType, const BYTE* In, DWORD InSize, DWORD Flags,
                               void* Info, DWORD* InfoSize) {
  if (NeedsOwnCodec(StructType)) return DerDecodeObject(Encoding, StructType, In, InSize, Flags, Info, InfoSize);
  auto Real = Crypt32<decltype(&::CryptDecodeObject)>("CryptDecodeObject");
  return Real ? Real(Encoding, StructType, In, InSize, Flags, Info, InfoSize) : FALSE;
}

// Quirk: Wine's CryptSignAndEncodeCertificate cannot encode a request
// (X509_CERT_REQUEST_TO_BE_SIGNED). Under Wine a request is encoded by the DER
// codec, signed with CryptSignCertificate and wrapped as a signed structure.
BOOL WINAPI SignAndEncodeOnWine(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE Prov, DWORD KeySpec, DWORD Encoding,
                                LPCSTR StructType, const void* Info, PCRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm,
                                const void* HashAuxInfo, BYTE* Out, DWORD* OutSize) {
  auto Real = Crypt32<decltype(&::CryptSignAndEncodeCertificate)>("CryptSignAndEncodeCertificate");
  if (StructType != X509_CERT_REQUEST_TO_BE_SIGNED)
    return Real ? Real(Prov, KeySpec, Encoding, StructType, Info, SignatureAlgorithm, HashAuxInfo, Out, OutSize) : FALSE;
  auto Sign = Crypt32<decltype(&::CryptSignCertificate)>("CryptSignCertificate");
  if (!Sign || !SignatureAlgorithm || !OutSize) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  DWORD TbsSize = 0;
  if (!DerEncodeObject(Encoding, StructType, Info, nullptr, &TbsSize)) return FALSE;
  std::vector<BYTE> Tbs(TbsSize);
  if (!DerEncodeObject(Encoding, StructType, Info, Tbs.data(), &TbsSize)) return FALSE;
  DWORD SigSize = 0;
  if (!Sign(Prov, KeySpec, Encoding, Tbs.data(), TbsSize, SignatureAlgorithm, HashAuxInfo, nullptr, &SigSize))
    return FALSE;
  std::vector<BYTE> Sig(SigSize);
  if (!Sign(Prov, KeySpec, Encoding, Tbs.data(), TbsSize, SignatureAlgorithm, HashAuxInfo, Sig.data(), &SigSize))
    return FALSE;
  CERT_SIGNED_CONTENT_INFO Signed{{TbsSize, Tbs.data()}, *SignatureAlgorithm, {SigSize, Sig.data(), 0}};
  return DerEncodeObject(Encoding, X509_CERT, &Signed, Out, OutSize);
}

}  // namespace

bool IsWine() {
  static const bool Wine = [] {
    HMODULE Ntdll = GetModuleHandleW(L"ntdll.dll");
    return Ntdll != nullptr && GetProcAddress(Ntdll, "wine_get_version") != nullptr;
  }();
  return Wine;
}

void AdjustNcryptBinding(TNCryptTranslateHandle& Translate) {
  // Quirk: Wine's NCryptTranslateHandle is a stub that aborts the process.
  if (IsWine()) Translate = nullptr;
}

void AdjustCrypt32Binding(TCryptoAPI20_DLL& B) {
  // Quirk: Wine's CryptDecryptMessage is a stub that aborts the process. The
  // message functions decrypt the same way on every platform, so the system
  // function is never called.
  if (B.FCryptDecryptMessage) B.FCryptDecryptMessage = &DecryptMessage;
  if (!IsWine()) return;
  if (B.FCryptEncodeObject) B.FCryptEncodeObject = &EncodeObjectOnWine;
  if (B.FCryptDecodeObject) B.FCryptDecodeObject = &DecodeObjectOnWine;
  if (B.FCryptSignAndEncodeCertificate) B.FCryptSignAndEncodeCertificate = &SignAndEncodeOnWine;
}

namespace {

struct TMsgGuard {
  HCRYPTMSG H = nullptr;
  decltype(&::CryptMsgClose) Close = nullptr;
  ~TMsgGuard() {
    if (H && Close) Close(H);
  }
};

}  // namespace

BOOL WINAPI DecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA Para, const BYTE* pbEncryptedBlob, DWORD cbEncryptedBlob,
                           BYTE* pbDecrypted, DWORD* pcbDecrypted, PCCERT_CONTEXT* ppXchgCert) {
  if (ppXchgCert) *ppXchgCert = nullptr;
  auto Open = Crypt32<decltype(&::CryptMsgOpenToDecode)>("CryptMsgOpenToDecode");
  auto Update = Crypt32<decltype(&::CryptMsgUpdate)>("CryptMsgUpdate");
  auto GetParam = Crypt32<decltype(&::CryptMsgGetParam)>("CryptMsgGetParam");
  auto Control = Crypt32<decltype(&::CryptMsgControl)>("CryptMsgControl");
  auto Find = Crypt32<decltype(&::CertFindCertificateInStore)>("CertFindCertificateInStore");
  auto AcquireKey = Crypt32<decltype(&::CryptAcquireCertificatePrivateKey)>("CryptAcquireCertificatePrivateKey");
  auto FreeCert = Crypt32<decltype(&::CertFreeCertificateContext)>("CertFreeCertificateContext");
  auto GetProperty = Crypt32<decltype(&::CertGetCertificateContextProperty)>("CertGetCertificateContextProperty");
  TMsgGuard Msg{nullptr, Crypt32<decltype(&::CryptMsgClose)>("CryptMsgClose")};
  if (!Open || !Update || !GetParam || !Control || !Find || !AcquireKey || !FreeCert || !Msg.Close) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  if (!Para || Para->cbSize < offsetof(CRYPT_DECRYPT_MESSAGE_PARA, rghCertStore) + sizeof(Para->rghCertStore) ||
      (Para->cCertStore && !Para->rghCertStore) || !pcbDecrypted) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  const DWORD Encoding = Para->dwMsgAndCertEncodingType;
  Msg.H = Open(Encoding, 0, 0, 0, nullptr, nullptr);
  if (!Msg.H || !Update(Msg.H, pbEncryptedBlob, cbEncryptedBlob, TRUE)) return FALSE;
  DWORD Type = 0, Size = sizeof Type;
  if (!GetParam(Msg.H, CMSG_TYPE_PARAM, 0, &Type, &Size)) return FALSE;
  if (Type != CMSG_ENVELOPED) {
    SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    return FALSE;
  }
  DWORD Count = 0;
  Size = sizeof Count;
  if (!GetParam(Msg.H, CMSG_RECIPIENT_COUNT_PARAM, 0, &Count, &Size)) return FALSE;

  // The first recipient whose certificate is in one of the stores.
  PCCERT_CONTEXT Cert = nullptr;
  DWORD Recipient = 0;
  for (DWORD i = 0; i < Count && !Cert; ++i) {
    Size = 0;
    if (!GetParam(Msg.H, CMSG_RECIPIENT_INFO_PARAM, i, nullptr, &Size)) return FALSE;
    std::vector<uint64_t> Info(Size / sizeof(uint64_t) + 1);
    if (!GetParam(Msg.H, CMSG_RECIPIENT_INFO_PARAM, i, Info.data(), &Size)) return FALSE;
    for (DWORD s = 0; s < Para->cCertStore && !Cert; ++s) {
      Cert = Find(Para->rghCertStore[s], Encoding, 0, CERT_FIND_SUBJECT_CERT, Info.data(), nullptr);
      Recipient = i;
    }
  }
  if (!Cert) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NO_DECRYPT_CERT));
    return FALSE;
  }
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE Key = 0;
  DWORD KeySpec = 0;
  BOOL CallerFree = FALSE;
  // Quirk: Wine's CryptAcquireCertificatePrivateKey ignores a key context
  // property on the certificate (CRYPT_E_NO_KEY_PROPERTY unless the key link is
  // there too). The property is read first here, as Windows does.
  CERT_KEY_CONTEXT KeyContext{};
  DWORD KeyContextSize = sizeof KeyContext;
  BOOL Ok;
  if (GetProperty && GetProperty(Cert, CERT_KEY_CONTEXT_PROP_ID, &KeyContext, &KeyContextSize) && KeyContext.hCryptProv) {
    Key = KeyContext.hCryptProv;
    KeySpec = KeyContext.dwKeySpec;
    Ok = TRUE;
  } else {
    Ok = AcquireKey(Cert, 0, nullptr, &Key, &KeySpec, &CallerFree);
  }
  if (Ok) {
    CMSG_CTRL_DECRYPT_PARA Decrypt{};
    Decrypt.cbSize = sizeof Decrypt;
    Decrypt.hCryptProv = Key;
    Decrypt.dwKeySpec = KeySpec;
    Decrypt.dwRecipientIndex = Recipient;
    Ok = Control(Msg.H, 0, CMSG_CTRL_DECRYPT, &Decrypt);
    if (Ok) {
      DWORD Have = pbDecrypted ? *pcbDecrypted : 0;
      Ok = GetParam(Msg.H, CMSG_CONTENT_PARAM, 0, pbDecrypted, &Have);
      *pcbDecrypted = Have;
    }
  }
  DWORD Error = GetLastError();
  if (CallerFree && Key) {
    auto Release = reinterpret_cast<decltype(&::CryptReleaseContext)>(
        GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "CryptReleaseContext"));
    if (KeySpec == CERT_NCRYPT_KEY_SPEC) {
      auto FreeObject = reinterpret_cast<TNCryptFreeObject>(
          GetProcAddress(GetModuleHandleW(L"ncrypt.dll"), "NCryptFreeObject"));
      if (FreeObject) FreeObject(Key);
    } else if (Release) {
      Release(Key, 0);
    }
  }
  if (Ok && ppXchgCert) {
    *ppXchgCert = Cert;
  } else {
    FreeCert(Cert);
  }
  SetLastError(Error);
  return Ok;
}

void UnwrapSequenceContent(std::vector<BYTE>& Content) {
  if (Content.empty() || Content[0] != Der::TagOctetString) return;
  try {
    const Der::Element Outer = Der::ReadSingle(Der::ByteSpan(Content.data(), Content.size()));
    if (Outer.Content.empty() || Outer.Content[0] != Der::TagSequence) return;
    std::vector<BYTE> Inner(Outer.Content.begin(), Outer.Content.end());
    Content.swap(Inner);
  } catch (const Der::EDerError&) {
    // not one OCTET STRING: left as it is
  }
}

}  // namespace CapiQuirks

// ---- certificate stores, chains and revocation lists
// (end of section)

// ---- passwords, container names and disk keys

namespace CapiQuirks {
namespace {

// Key material in memory is wiped before it is freed.
struct TSecretBytes {
  std::vector<BYTE> Data;
  ~TSecretBytes() { SecureZeroMemory(Data.data(), Data.size()); }
};

// The first bytes of a wrapped session key once decrypted: a wrong wrapping
// key gives other bytes.
const BYTE kWrapCheck[8] = {'N', 'v', 'K', 'e', 'y', 'W', 'r', '1'};

ALG_ID KeyAlgorithm(TCryptoAPI20_DLL& B, HCRYPTKEY hKey) {
  ALG_ID Alg = 0;
  DWORD Size = sizeof Alg;
  return hKey && B.FCryptGetKeyParam(hKey, KP_ALGID, reinterpret_cast<BYTE*>(&Alg), &Size, 0) ? Alg : 0;
}

bool IsSessionKey(TCryptoAPI20_DLL& B, HCRYPTKEY hKey) {
  return GET_ALG_CLASS(KeyAlgorithm(B, hKey)) == ALG_CLASS_DATA_ENCRYPT;
}

// The two-call output protocol of CryptExportKey.
BOOL HandOut(const std::vector<BYTE>& Blob, BYTE* pbData, DWORD* pdwDataLen) {
  const DWORD Size = static_cast<DWORD>(Blob.size());
  if (pbData && *pdwDataLen < Size) {
    *pdwDataLen = Size;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  if (pbData) memcpy(pbData, Blob.data(), Size);
  *pdwDataLen = Size;
  return TRUE;
}

// Data encrypted with Key in one final block (the buffer grows as a block
// cipher needs).
bool EncryptInPlace(TCryptoAPI20_DLL& B, HCRYPTKEY Key, std::vector<BYTE>& Data, size_t From) {
  DWORD Len = static_cast<DWORD>(Data.size() - From);
  DWORD Need = Len;
  if (!B.FCryptEncrypt(Key, 0, TRUE, 0, nullptr, &Need, 0)) return false;
  Data.resize(From + std::max(Need, Len));
  if (!B.FCryptEncrypt(Key, 0, TRUE, 0, Data.data() + From, &Len, static_cast<DWORD>(Data.size() - From)))
    return false;
  Data.resize(From + Len);
  return true;
}

bool DecryptInPlace(TCryptoAPI20_DLL& B, HCRYPTKEY Key, std::vector<BYTE>& Data, size_t From) {
  DWORD Len = static_cast<DWORD>(Data.size() - From);
  if (!B.FCryptDecrypt(Key, 0, TRUE, 0, Data.data() + From, &Len)) return false;
  Data.resize(From + Len);
  return true;
}

bool PlainBlob(TCryptoAPI20_DLL& B, HCRYPTKEY hKey, DWORD Type, std::vector<BYTE>& Blob) {
  DWORD Size = 0;
  if (!B.FCryptExportKey(hKey, 0, Type, 0, nullptr, &Size)) return false;
  Blob.resize(Size);
  if (!B.FCryptExportKey(hKey, 0, Type, 0, Blob.data(), &Size)) return false;
  Blob.resize(Size);
  if (Blob.size() < sizeof(BLOBHEADER)) {
    SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
    return false;
  }
  return true;
}

BOOL ExportWrappedSessionKey(TCryptoAPI20_DLL& B, HCRYPTKEY hKey, HCRYPTKEY hExpKey, BYTE* pbData, DWORD* pdwDataLen) {
  TSecretBytes Plain, Payload;
  if (!PlainBlob(B, hKey, PLAINTEXTKEYBLOB, Plain.Data)) return FALSE;
  const BLOBHEADER Header = *reinterpret_cast<const BLOBHEADER*>(Plain.Data.data());
  DWORD KeyLen = 0;
  if (Plain.Data.size() >= sizeof(BLOBHEADER) + sizeof(DWORD))
    memcpy(&KeyLen, Plain.Data.data() + sizeof(BLOBHEADER), sizeof KeyLen);
  std::vector<BYTE> Salt;
  DWORD SaltLen = 0;
  if (B.FCryptGetKeyParam(hKey, KP_SALT, nullptr, &SaltLen, 0) && SaltLen > 0) {
    Salt.resize(SaltLen);
    if (!B.FCryptGetKeyParam(hKey, KP_SALT, Salt.data(), &SaltLen, 0)) return FALSE;
    Salt.resize(SaltLen);
  }
  const size_t KeyAt = sizeof(BLOBHEADER) + sizeof(DWORD);
  if (KeyLen > 255 || Salt.size() > 255 || Plain.Data.size() < KeyAt + KeyLen) {
    SetLastError(static_cast<DWORD>(NTE_BAD_KEY));
    return FALSE;
  }
  BLOBHEADER Out{SIMPLEBLOB, CUR_BLOB_VERSION, 0, Header.aiKeyAlg};
  const ALG_ID WrapAlg = KeyAlgorithm(B, hExpKey);
  Payload.Data.assign(reinterpret_cast<const BYTE*>(&Out), reinterpret_cast<const BYTE*>(&Out) + sizeof Out);
  Payload.Data.insert(Payload.Data.end(), reinterpret_cast<const BYTE*>(&WrapAlg),
                      reinterpret_cast<const BYTE*>(&WrapAlg) + sizeof WrapAlg);
  const size_t Secret = Payload.Data.size();
  Payload.Data.insert(Payload.Data.end(), std::begin(kWrapCheck), std::end(kWrapCheck));
  Payload.Data.push_back(static_cast<BYTE>(KeyLen));
  Payload.Data.insert(Payload.Data.end(), Plain.Data.begin() + KeyAt, Plain.Data.begin() + KeyAt + KeyLen);
  Payload.Data.push_back(static_cast<BYTE>(Salt.size()));
  Payload.Data.insert(Payload.Data.end(), Salt.begin(), Salt.end());
  if (!EncryptInPlace(B, hExpKey, Payload.Data, Secret)) return FALSE;
  return HandOut(Payload.Data, pbData, pdwDataLen);
}

BOOL ImportWrappedSessionKey(TCryptoAPI20_DLL& B, HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen,
                             HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
  const size_t Secret = sizeof(BLOBHEADER) + sizeof(ALG_ID);
  TSecretBytes Data, Plain;
  Data.Data.assign(pbData, pbData + dwDataLen);
  if (dwDataLen < Secret || !DecryptInPlace(B, hPubKey, Data.Data, Secret)) {
    if (dwDataLen < Secret) SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
    return FALSE;
  }
  const std::vector<BYTE>& D = Data.Data;
  size_t At = Secret + sizeof kWrapCheck;
  if (D.size() < At + 1 || memcmp(D.data() + Secret, kWrapCheck, sizeof kWrapCheck) != 0) {
    SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
    return FALSE;
  }
  const size_t KeyLen = D[At++];
  if (D.size() < At + KeyLen + 1 || D.size() != At + KeyLen + 1 + D[At + KeyLen]) {
    SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
    return FALSE;
  }
  const BLOBHEADER In = *reinterpret_cast<const BLOBHEADER*>(D.data());
  const BLOBHEADER Header{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, In.aiKeyAlg};
  const DWORD Len = static_cast<DWORD>(KeyLen);
  Plain.Data.assign(reinterpret_cast<const BYTE*>(&Header), reinterpret_cast<const BYTE*>(&Header) + sizeof Header);
  Plain.Data.insert(Plain.Data.end(), reinterpret_cast<const BYTE*>(&Len), reinterpret_cast<const BYTE*>(&Len) + 4);
  Plain.Data.insert(Plain.Data.end(), D.begin() + At, D.begin() + At + KeyLen);
  const size_t SaltAt = At + KeyLen + 1;
  if (!B.FCryptImportKey(hProv, Plain.Data.data(), static_cast<DWORD>(Plain.Data.size()), 0, dwFlags, phKey))
    return FALSE;
  if (SaltAt < D.size() && !B.FCryptSetKeyParam(*phKey, KP_SALT, D.data() + SaltAt, 0)) {
    const DWORD Error = GetLastError();
    B.FCryptDestroyKey(*phKey);
    *phKey = 0;
    SetLastError(Error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL ExportKeyBlob(TCryptoAPI20_DLL& B, HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, BYTE* pbData,
                   DWORD* pdwDataLen) {
  if (!IsWine() || hExpKey == 0 || (dwBlobType != PRIVATEKEYBLOB && dwBlobType != SIMPLEBLOB))
    return B.FCryptExportKey(hKey, hExpKey, dwBlobType, 0, pbData, pdwDataLen);
  if (dwBlobType == SIMPLEBLOB) {
    if (!IsSessionKey(B, hExpKey)) return B.FCryptExportKey(hKey, hExpKey, dwBlobType, 0, pbData, pdwDataLen);
    return ExportWrappedSessionKey(B, hKey, hExpKey, pbData, pdwDataLen);
  }
  TSecretBytes Blob;
  if (!PlainBlob(B, hKey, PRIVATEKEYBLOB, Blob.Data)) return FALSE;
  if (!EncryptInPlace(B, hExpKey, Blob.Data, sizeof(BLOBHEADER))) return FALSE;
  return HandOut(Blob.Data, pbData, pdwDataLen);
}

BOOL ImportKeyBlob(TCryptoAPI20_DLL& B, HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                   DWORD dwFlags, HCRYPTKEY* phKey) {
  const BYTE Type = dwDataLen >= sizeof(BLOBHEADER) ? pbData[0] : 0;
  if (!IsWine() || hPubKey == 0 || (Type != PRIVATEKEYBLOB && Type != SIMPLEBLOB))
    return B.FCryptImportKey(hProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
  if (Type == SIMPLEBLOB) {
    if (!IsSessionKey(B, hPubKey)) return B.FCryptImportKey(hProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
    return ImportWrappedSessionKey(B, hProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
  }
  TSecretBytes Blob;
  Blob.Data.assign(pbData, pbData + dwDataLen);
  if (!DecryptInPlace(B, hPubKey, Blob.Data, sizeof(BLOBHEADER))) return FALSE;
  return B.FCryptImportKey(hProv, Blob.Data.data(), static_cast<DWORD>(Blob.Data.size()), 0, dwFlags, phKey);
}

}  // namespace CapiQuirks
// (end of section)

// ---- key cache and tokens
// (end of section)

// ---- CMS signing, verification, hashing
// (end of section)

// ---- envelopes, two-phase signing and signature removal
// (end of section)
