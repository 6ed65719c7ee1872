#include "capi_quirks.h"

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
// (end of section)

// ---- key cache and tokens
// (end of section)

// ---- CMS signing, verification, hashing
#include <cstring>

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(CapiQuirks::TCmsSignMessagePara) == 84);
static_assert(sizeof(CRYPT_VERIFY_MESSAGE_PARA) == 20);
static_assert(sizeof(CRYPT_HASH_MESSAGE_PARA) == 28);
#endif
namespace CapiQuirks {

DWORD SignMessageParaSize(const TCmsSignMessagePara& P) {
  const bool CmsFieldsEmpty = P.HashEncryptionAlgorithm.pszObjId == nullptr &&
                              P.HashEncryptionAlgorithm.Parameters.cbData == 0 && P.pvHashEncryptionAuxInfo == nullptr;
  if (IsWine() && CmsFieldsEmpty) return sizeof(CRYPT_SIGN_MESSAGE_PARA);
  return sizeof(TCmsSignMessagePara);
}

BOOL HashMessageDetached(decltype(&::CryptHashMessage) HashMessage, PCRYPT_HASH_MESSAGE_PARA pHashPara,
                         DWORD cToBeHashed, const BYTE* rgpbToBeHashed[], DWORD rgcbToBeHashed[],
                         BYTE* pbComputedHash, DWORD* pcbComputedHash) {
  DWORD HashedBlobSize = 0;
  return HashMessage(pHashPara, TRUE, cToBeHashed, rgpbToBeHashed, rgcbToBeHashed, nullptr, &HashedBlobSize,
                     pbComputedHash, pcbComputedHash);
}

namespace {
// Under Wine, one more reference on the provider that the call will release.
void KeepVerifyProvider(TCryptoAPI20_DLL& B, PCRYPT_VERIFY_MESSAGE_PARA P) {
  if (IsWine() && P && P->hCryptProv && B.FCryptContextAddRef) B.FCryptContextAddRef(P->hCryptProv, nullptr, 0);
}
}  // namespace

// The messageDigest check after a verification that succeeded: the signed
// blob decoded again (detached with Content, or attached with the content it
// carries). On a mismatch the signer certificate handed out is freed.
static BOOL CheckSignedDigest(TCryptoAPI20_DLL& B, DWORD OpenFlags, const BYTE* pbBlob, DWORD cbBlob, DWORD Index,
                              const std::vector<BYTE>* Content, PCCERT_CONTEXT* ppSignerCert) {
  BOOL Ok = FALSE;
  HCRYPTMSG Msg = B.FCryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, OpenFlags, 0,
                                          B.FProviderHandle.Get(), nullptr, nullptr);
  if (Msg && B.FCryptMsgUpdate(Msg, pbBlob, cbBlob, TRUE)) {
    std::vector<BYTE> Carried;
    if (!Content) {
      DWORD Size = 0;
      if (B.FCryptMsgGetParam(Msg, CMSG_CONTENT_PARAM, 0, nullptr, &Size)) {
        Carried.resize(Size);
        if (B.FCryptMsgGetParam(Msg, CMSG_CONTENT_PARAM, 0, Carried.data(), &Size)) {
          Carried.resize(Size);
          UnwrapSequenceContent(Carried);
          Content = &Carried;
        }
      }
    }
    Ok = Content && ContentMatchesSignedDigest(B, Msg, Index, Content->data(), static_cast<DWORD>(Content->size()));
  }
  const DWORD Error = GetLastError();
  if (Msg) B.FCryptMsgClose(Msg);
  if (!Ok && ppSignerCert && *ppSignerCert) {
    B.FCertFreeCertificateContext(*ppSignerCert);
    *ppSignerCert = nullptr;
  }
  if (!Ok) SetLastError(Error ? Error : static_cast<DWORD>(CRYPT_E_HASH_VALUE));
  return Ok;
}

BOOL VerifyDetachedMessageSignature(TCryptoAPI20_DLL& B, PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                    DWORD dwSignerIndex, const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                    DWORD cToBeSigned, const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                    PCCERT_CONTEXT* ppSignerCert) {
  KeepVerifyProvider(B, pVerifyPara);
  if (!B.FCryptVerifyDetachedMessageSignature(pVerifyPara, dwSignerIndex, pbDetachedSignBlob, cbDetachedSignBlob,
                                              cToBeSigned, rgpbToBeSigned, rgcbToBeSigned, ppSignerCert))
    return FALSE;
  if (!IsWine()) return TRUE;
  std::vector<BYTE> Content;
  for (DWORD i = 0; i < cToBeSigned; ++i)
    Content.insert(Content.end(), rgpbToBeSigned[i], rgpbToBeSigned[i] + rgcbToBeSigned[i]);
  return CheckSignedDigest(B, CMSG_DETACHED_FLAG, pbDetachedSignBlob, cbDetachedSignBlob, dwSignerIndex, &Content,
                           ppSignerCert);
}

BOOL VerifyMessageSignature(TCryptoAPI20_DLL& B, PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                            const BYTE* pbSignedBlob, DWORD cbSignedBlob, BYTE* pbDecoded, DWORD* pcbDecoded,
                            PCCERT_CONTEXT* ppSignerCert) {
  KeepVerifyProvider(B, pVerifyPara);
  if (!B.FCryptVerifyMessageSignature(pVerifyPara, dwSignerIndex, pbSignedBlob, cbSignedBlob, pbDecoded, pcbDecoded,
                                      ppSignerCert))
    return FALSE;
  if (!IsWine()) return TRUE;
  return CheckSignedDigest(B, 0, pbSignedBlob, cbSignedBlob, dwSignerIndex, nullptr, ppSignerCert);
}

BOOL GetEncryptedDigest(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, DWORD dwIndex, std::vector<BYTE>& Digest) {
  DWORD Size = 0;
  if (B.FCryptMsgGetParam(hMsg, CMSG_ENCRYPTED_DIGEST, dwIndex, nullptr, &Size)) {
    Digest.assign(Size, 0);
    if (!B.FCryptMsgGetParam(hMsg, CMSG_ENCRYPTED_DIGEST, dwIndex, Digest.data(), &Size)) return FALSE;
    Digest.resize(Size);
    return TRUE;
  }
  const DWORD Error = GetLastError();
  Size = 0;
  if (!B.FCryptMsgGetParam(hMsg, CMSG_SIGNER_INFO_PARAM, dwIndex, nullptr, &Size)) {
    SetLastError(Error);
    return FALSE;
  }
  std::vector<uint64_t> Info(Size / sizeof(uint64_t) + 1);
  if (!B.FCryptMsgGetParam(hMsg, CMSG_SIGNER_INFO_PARAM, dwIndex, Info.data(), &Size)) return FALSE;
  const CMSG_SIGNER_INFO* Signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(Info.data());
  Digest.assign(Signer->EncryptedHash.pbData, Signer->EncryptedHash.pbData + Signer->EncryptedHash.cbData);
  return TRUE;
}


namespace {
constexpr DWORD kMsgEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

BOOL Fail(DWORD Error) {
  SetLastError(Error);
  return FALSE;
}
}  // namespace

BOOL ContentMatchesSignedDigest(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, DWORD dwIndex, const BYTE* pbContent,
                                DWORD cbContent) {
  DWORD Size = 0;
  if (!B.FCryptMsgGetParam(hMsg, CMSG_SIGNER_INFO_PARAM, dwIndex, nullptr, &Size)) return FALSE;
  std::vector<uint64_t> Info(Size / sizeof(uint64_t) + 1);
  if (!B.FCryptMsgGetParam(hMsg, CMSG_SIGNER_INFO_PARAM, dwIndex, Info.data(), &Size)) return FALSE;
  const CMSG_SIGNER_INFO* Signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(Info.data());
  const CRYPT_ATTR_BLOB* Digest = nullptr;
  for (DWORD i = 0; i < Signer->AuthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& A = Signer->AuthAttrs.rgAttr[i];
    if (A.pszObjId && std::strcmp(A.pszObjId, szOID_RSA_messageDigest) == 0 && A.cValue == 1) Digest = A.rgValue;
  }
  if (Signer->AuthAttrs.cAttr == 0) return TRUE;
  if (!Digest) return Fail(static_cast<DWORD>(CRYPT_E_HASH_VALUE));
  DWORD OctetsSize = 0;
  if (!B.FCryptDecodeObject(kMsgEncoding, X509_OCTET_STRING, Digest->pbData, Digest->cbData, 0, nullptr, &OctetsSize))
    return FALSE;
  std::vector<uint64_t> Octets(OctetsSize / sizeof(uint64_t) + 1);
  if (!B.FCryptDecodeObject(kMsgEncoding, X509_OCTET_STRING, Digest->pbData, Digest->cbData, 0, Octets.data(),
                            &OctetsSize))
    return FALSE;
  const CRYPT_DATA_BLOB* Signed = reinterpret_cast<const CRYPT_DATA_BLOB*>(Octets.data());

  CRYPT_HASH_MESSAGE_PARA Para{};
  Para.cbSize = sizeof Para;
  Para.dwMsgEncodingType = kMsgEncoding;
  Para.hCryptProv = B.FProviderHandle.Get();
  Para.HashAlgorithm.pszObjId = Signer->HashAlgorithm.pszObjId;
  const BYTE* Blocks[] = {pbContent};
  DWORD Sizes[] = {cbContent};
  DWORD HashSize = 0;
  if (!HashMessageDetached(B.FCryptHashMessage, &Para, 1, Blocks, Sizes, nullptr, &HashSize)) return FALSE;
  std::vector<BYTE> Hash(HashSize);
  if (!HashMessageDetached(B.FCryptHashMessage, &Para, 1, Blocks, Sizes, Hash.data(), &HashSize)) return FALSE;
  if (HashSize != Signed->cbData || std::memcmp(Hash.data(), Signed->pbData, HashSize) != 0)
    return Fail(static_cast<DWORD>(CRYPT_E_HASH_VALUE));
  return TRUE;
}

BOOL VerifyDecodedSignature(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, PCERT_INFO pCertInfo, const BYTE* pbContent,
                            DWORD cbContent) {
  if (!B.FCryptMsgControl(hMsg, 0, CMSG_CTRL_VERIFY_SIGNATURE, pCertInfo)) return FALSE;
  return !IsWine() || ContentMatchesSignedDigest(B, hMsg, 0, pbContent, cbContent);
}

}  // namespace CapiQuirks
// (end of section)

// ---- envelopes, two-phase signing and signature removal
// (end of section)
