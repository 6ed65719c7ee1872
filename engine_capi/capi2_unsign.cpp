// Signature removal: an attached CMS SignedData turned back into its
// content, in place in the caller's buffer, after the signature and its
// signer were checked (RemoveSign, RemoveSignWOSignerCert) or without any
// check (RemoveSignFromCMSDer, RemoveSignFromCMS). Methods of TCryptoAPI20_DLL.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

// Message and certificate encodings together, as every CryptoAPI message call in this unit takes
// them.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Result codes of this unit.
constexpr int32_t kNoSignerCert = 7;  // no signer certificate, or not the store's copy
// Returned by RemoveSign when the identifiers name no place to read the signer's UID from; it is
// checked only on the path where the message carries certificates.
constexpr int32_t kNoUIDLocation = 20;
// Returned by RemoveSignWOSignerCert when the UID read from the store's certificate comes out
// empty.
constexpr int32_t kEmptyUID = 31;

// Log and failure texts.
const wchar_t kVerify[] = L"RemoveSign - CryptVerifyMessageSignature";
const wchar_t kFreeSigner[] = L"RemoveSign - CertFreeCertificateContext";
const wchar_t kWoOpen[] = L"RemoveSignWOSignerCert - FCryptMsgOpenToDecode ";
const wchar_t kWoUpdate[] = L"RemoveSignWOSignerCert - FCryptMsgUpdate";
const wchar_t kWoSignerLen[] = L"RemoveSignWOSignerCert - FCryptMsgGetParam (len)";
const wchar_t kWoSigner[] = L"RemoveSignWOSignerCert - FCryptMsgGetParam";
const wchar_t kWoControl[] = L"RemoveSignWOSignerCert - FCryptMsgControl ";
const wchar_t kWoUID[] = L"RemoveSignWOSignerCert - GetUIDFromCertContext";
const wchar_t kWoContentLen[] = L"RemoveSignWOSignerCert - FCryptMsgGetParam CMSG_CONTENT_PARAM (len)";
const wchar_t kWoContent[] = L"RemoveSignWOSignerCert - FCryptMsgGetParam CMSG_CONTENT_PARAM";
const wchar_t kDerOpen[] = L"RemoveSignFromCMS - FCryptMsgOpenToDecode";
const wchar_t kDerUpdate[] = L"RemoveSignFromCMS - FCryptMsgUpdate";
const wchar_t kDerContentLen[] = L"RemoveSignFromCMS - FCryptMsgGetParam (len)";
const wchar_t kDerContent[] = L"RemoveSignFromCMS - FCryptMsgGetParam";

// The content of a decoded message over the message in the caller's
// buffer: 5 with the size left as it was when it does not fit.
int32_t ContentIntoBuffer(TCryptoAPI20_DLL& B, HCRYPTMSG hMsg, void* aBuffer, DWORD& aBufSize, const wchar_t* LenText,
                          const wchar_t* Text) {
  // Size-then-value protocol: the first call with a null buffer only reports the content length,
  // so nothing is written over the message until the caller's buffer is known to hold the content.
  // Example: a 900-byte message with 600 bytes of content ends with aBufSize 600; content larger
  // than aBufSize returns CapiBufferTooSmall and leaves aBufSize as given.
  DWORD ContentSize = 0;
  if (!B.FCryptMsgGetParam(hMsg, CMSG_CONTENT_PARAM, 0, nullptr, &ContentSize))
    return B.LastErrorOrCode(LenText, CapiDefaultErrorCode);
  if (aBufSize < ContentSize) return CapiBufferTooSmall;
  if (!B.FCryptMsgGetParam(hMsg, CMSG_CONTENT_PARAM, 0, aBuffer, &ContentSize))
    return B.LastErrorOrCode(Text, CapiDefaultErrorCode);
  // From here aBufSize is the content length, no longer the message length.
  aBufSize = ContentSize;
  return 0;
}

}  // namespace

// Checks an attached signature and its signer against the local store, then puts the content over
// the message in aBuffer. A message without certificates goes to RemoveSignWOSignerCert, which
// finds the signer through its identifier alone.
int32_t TCryptoAPI20_DLL::RemoveSign(void* aBuffer, DWORD& aBufSize, const TPubKeyIdentifiers& PubKeyIdent,
                                     std::wstring& aSignerName) {
  if (!MessageHasCertificates(aBuffer, aBufSize))
    return RemoveSignWOSignerCert(aBuffer, aBufSize, PubKeyIdent, aSignerName);
  if (PubKeyIdent.aUIDLocation.empty()) return kNoUIDLocation;

  // The content is verified into a separate buffer of the message's size, so aBuffer keeps the
  // message until every check has passed; ContentSize goes in as this capacity and comes back as
  // the content length.
  std::vector<BYTE> Content(aBufSize);
  DWORD ContentSize = aBufSize;
  CRYPT_VERIFY_MESSAGE_PARA Para{};
  Para.cbSize = sizeof Para;
  Para.dwMsgAndCertEncodingType = kEncoding;
  Para.hCryptProv = FProviderHandle.Get();
  PCCERT_CONTEXT pSigner = nullptr;
  // A failed verify may still hand back a signer context, so it is freed before the error code
  // returns.
  if (!CapiQuirks::VerifyMessageSignature(*this, &Para, 0, static_cast<const BYTE*>(aBuffer), aBufSize,
                                          Content.data(), &ContentSize, &pSigner)) {
    const int32_t Result = LastErrorOrCode(kVerify, CapiDefaultErrorCode);
    if (pSigner) FCertFreeCertificateContext(pSigner);
    return Result;
  }
  if (!pSigner) return kNoSignerCert;

  // The signer must be the local store's copy and pass its checks; the
  // caller learns the signer also when it does not.
  PCCERT_CONTEXT pStored = nullptr;
  // The store's copy is looked up by the signer's serial number and issuer; a zero result that
  // finds no certificate also counts as kNoSignerCert.
  int32_t Result = GetPublicKeyObjectsBySNandIssuer(PubKeyIdent, pSigner->pCertInfo, pStored);
  if (Result == 0 && pStored) {
    GetUIDFromCertContext(pSigner, PubKeyIdent.aUIDLocation.c_str(), aSignerName);
    Result = CheckFoundSignerCert(pStored, pSigner, PubKeyIdent);
  } else if (Result == 0) {
    Result = kNoSignerCert;
  }
  if (pStored) FCertFreeCertificateContext(pStored);
  // Content is written back only when every check passed and it fits the caller's buffer; aBufSize
  // then shrinks to the content length.
  if (Result == 0 && ContentSize <= aBufSize) {
    std::memcpy(aBuffer, Content.data(), ContentSize);
    aBufSize = ContentSize;
  }
  // The signer context is freed on every path after a successful verify; a failure to free
  // replaces the result only when nothing failed before.
  if (!FCertFreeCertificateContext(pSigner) && Result == 0) Result = LastErrorOrCode(kFreeSigner, CapiDefaultErrorCode);
  return Result;
}

// For messages with no certificates: the signer identifier (issuer and serial number) decoded from
// the message picks the store's certificate, whose key then checks the signature before the
// content replaces the message.
int32_t TCryptoAPI20_DLL::RemoveSignWOSignerCert(void* aBuffer, DWORD& aBufSize,
                                                 const TPubKeyIdentifiers& PubKeyIdent, std::wstring& aSignerName) {
  // TCapiMsg closes the message handle with FCryptMsgClose on every return path below.
  TCapiMsg Msg(FCryptMsgOpenToDecode(kEncoding, 0, 0, FProviderHandle.Get(), nullptr, nullptr), FCryptMsgClose);
  if (!Msg) return LastErrorOrCode(kWoOpen, CapiDefaultErrorCode);
  // One update with the final flag set, since the whole encoded message is in aBuffer.
  if (!FCryptMsgUpdate(Msg.Get(), static_cast<const BYTE*>(aBuffer), aBufSize, TRUE))
    return LastErrorOrCode(kWoUpdate, CapiDefaultErrorCode);
  DWORD InfoSize = 0;
  if (!FCryptMsgGetParam(Msg.Get(), CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &InfoSize))
    return LastErrorOrCode(kWoSignerLen, CapiDefaultErrorCode);
  // The CERT_INFO is read into uint64_t words so that the structure CryptoAPI writes is 8-byte
  // aligned; the extra word covers the rounding down. Example: InfoSize 300 gives 37 + 1 = 38
  // words, 304 bytes.
  std::vector<uint64_t> Info(InfoSize / sizeof(uint64_t) + 1, 0);
  if (!FCryptMsgGetParam(Msg.Get(), CMSG_SIGNER_CERT_INFO_PARAM, 0, Info.data(), &InfoSize))
    return LastErrorOrCode(kWoSigner, CapiDefaultErrorCode);

  PCCERT_CONTEXT pStored = nullptr;
  int32_t Result = GetPublicKeyObjectsBySNandIssuer(PubKeyIdent, reinterpret_cast<PCERT_INFO>(Info.data()), pStored);
  // Stored is wrapped before Result is tested, so a certificate handed back together with an error
  // is still freed.
  TCapiCert Stored(pStored, FCertFreeCertificateContext);
  if (Result != 0) return Result;
  if (!pStored) return kNoSignerCert;
  // The signature is checked with the key of the store's certificate, as the message carries none
  // of its own.
  if (!CapiQuirks::VerifyDecodedSignature(*this, Msg.Get(), pStored->pCertInfo))
    return LastErrorOrCode(kWoControl, CapiDefaultErrorCode);
  GetUIDFromCertContext(pStored, PubKeyIdent.aUIDLocation.c_str(), aSignerName);
  // An empty UID is a failure here, with kEmptyUID as the fallback code.
  if (aSignerName.empty()) return LastErrorOrCode(kWoUID, kEmptyUID);
  // The signer's certificate gets the same checks as in RemoveSign.
  Result = CheckFoundSignerCert(pStored, nullptr, PubKeyIdent);
  if (Result != 0) return Result;

  // The content reaches the caller's buffer only after the signature, the UID and the certificate
  // checks have all passed.
  return ContentIntoBuffer(*this, Msg.Get(), aBuffer, aBufSize, kWoContentLen, kWoContent);
}

// Removes the signature without checking anything: the content of the decoded DER message replaces
// the message in aBuffer under the same size rules as the checked paths.
int32_t TCryptoAPI20_DLL::RemoveSignFromCMSDer(void* aBuffer, DWORD& aBufSize) {
  TCapiMsg Msg(FCryptMsgOpenToDecode(kEncoding, 0, 0, FProviderHandle.Get(), nullptr, nullptr), FCryptMsgClose);
  if (!Msg) return LastErrorOrCode(kDerOpen, CapiDefaultErrorCode);
  if (!FCryptMsgUpdate(Msg.Get(), static_cast<const BYTE*>(aBuffer), aBufSize, TRUE)) LogLastError(kDerUpdate);
  return ContentIntoBuffer(*this, Msg.Get(), aBuffer, aBufSize, kDerContentLen, kDerContent);
}

// Takes PEM or DER text: when PemToDer does not decode the input, the buffer is handled as DER
// just as it stands.
int32_t TCryptoAPI20_DLL::RemoveSignFromCMS(void* inBuffer, DWORD& inBufSize) {
  void* Decoded = nullptr;
  int32_t DecodedSize = 0;
  if (!PemToDer(static_cast<const char*>(inBuffer), static_cast<int32_t>(inBufSize), Decoded, DecodedSize))
    return RemoveSignFromCMSDer(inBuffer, inBufSize);
  DWORD Size = static_cast<DWORD>(DecodedSize);
  // The signature is removed inside the decoded copy, so the caller's text is written only once
  // the content is known to fit.
  int32_t Result = RemoveSignFromCMSDer(Decoded, Size);
  // The caller's text stays as it was when the removal fails.
  if (Result == 0) {
    // The content is measured against the caller's capacity, the size of the PEM text, not against
    // the size of the decoded DER.
    if (inBufSize < Size) {
      Result = CapiBufferTooSmall;
    } else {
      std::memcpy(inBuffer, Decoded, Size);
      inBufSize = Size;
    }
  }
  // The decoded copy is released with std::free on the success and the failure branch alike.
  std::free(Decoded);
  return Result;
}
