// Two-phase PKCS#7 signing: a detached SignedData "template" made with the
// signer's certificate only, whose one signer carries the PKIX no-signature
// algorithm and the hash of its signed attributes, and its completion with
// the private key later. Methods of TCryptoAPI20_DLL.
//
// The signer of a template is replaced by reading and writing the SignedData
// with the DER codec (crypt32 of some platforms can neither delete nor add a
// signer of a decoded message); the bytes are those that CryptMsgControl
// would give.
#define CMSG_SIGNER_ENCODE_INFO_HAS_CMS_FIELDS
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "DerCodec.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "capi_quirks.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Result codes of this unit.
constexpr int32_t kSignerDiffers = 7;    // the key's certificate is not the template's signer
constexpr int32_t kNotATemplate = 105;   // no placeholder signer, or a digest of the wrong length
constexpr int32_t kUnknownHash = 106;    // the template's hash algorithm is unknown to CryptoAPI

// Log and failure texts.
const wchar_t kAcquire[] = L"Pkcs7Prepare - FCryptAcquireContext";
const wchar_t kOpenToEncode[] = L"Pkcs7Prepare - FCryptMsgOpenToEncode";
const wchar_t kUpdate[] = L"Pkcs7Prepare - FCryptMsgUpdate";
const wchar_t kDecodeTemplate[] = L"Pkcs7Complete - FCryptMsgUpdate add sign";
const wchar_t kNotNoSignature[] = L"IPkcs7Complete - HashEncryptionAlgorithm %ls is not OID_PKIX_NO_SIGNATURE(%ls)";
const wchar_t kSignerMismatch[] = L"IPkcs7Complete - the key's certificate is not the signer of the template";
const wchar_t kHashNotFound[] = L"IPkcs7Complete - HashAlgorithm OID=%ls not found";
const wchar_t kCreateHash[] = L"IPkcs7Complete - FCryptCreateHash";
const wchar_t kHashSize[] = L"IPkcs7Complete - FCryptGetHashParam HP_HASHSIZE";
const wchar_t kHashSizeDiffers[] = L"IPkcs7Complete - Message hash size %d is not as required %d";
const wchar_t kSetHash[] = L"IPkcs7Complete - FCryptSetHashParam HP_HASHVAL";
const wchar_t kSignLen[] = L"IPkcs7Complete - FCryptSignHash (len)";
const wchar_t kSign[] = L"IPkcs7Complete - FCryptSignHash";
const wchar_t kEncodeCompleted[] = L"IPkcs7Complete - CMSG_ENCODED_MESSAGE";

std::wstring Wide(const std::string& S) { return std::wstring(S.begin(), S.end()); }

// The parts of a SignedData (in its ContentInfo) with one signer that the
// completion reads and writes back.
// SignedData ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo,
//   certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos SET }
// SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm, signedAttrs [0] IMPLICIT OPTIONAL,
//   signatureAlgorithm, signature OCTET STRING, unsignedAttrs [1] IMPLICIT OPTIONAL }
struct TTemplate {
  Der::ByteSpan Version, DigestAlgorithms, EncapContentInfo;
  Der::ByteSpan Certificates;  // content of [0]; empty when absent
  Der::ByteSpan Crls;          // whole [1]; empty when absent
  // signer 0
  Der::ByteSpan SignerVersion, Sid, DigestAlgorithm, SignedAttrs;
  std::string DigestOid, SignatureOid;
  Der::ByteSpan Signature;
};

// Reads the template; EDerError when it is not a SignedData with a signer.
TTemplate ReadTemplate(Der::ByteSpan Msg) {
  TTemplate T;
  Der::Reader Ci(Der::ReadSingle(Msg).Content);
  if (Ci.ReadOid() != szOID_RSA_signedData) throw Der::EDerError("not signed data", CRYPT_E_INVALID_MSG_TYPE);
  Der::Reader Outer = Ci.Enter(Der::ContextConstructed(0));
  Ci.ExpectEnd();
  Der::Reader Sd = Outer.Enter(Der::TagSequence);
  Outer.ExpectEnd();
  T.Version = Sd.Read(Der::TagInteger).Whole;
  T.DigestAlgorithms = Sd.Read(Der::TagSet).Whole;
  T.EncapContentInfo = Sd.Read(Der::TagSequence).Whole;
  Der::Element E;
  if (Sd.ReadOptional(Der::ContextConstructed(0), E)) T.Certificates = E.Content;
  if (Sd.ReadOptional(Der::ContextConstructed(1), E)) T.Crls = E.Whole;
  Der::Reader Signers = Sd.Enter(Der::TagSet);
  Sd.ExpectEnd();
  if (Signers.AtEnd()) throw Der::EDerError("no signer", CRYPT_E_INVALID_INDEX);
  Der::Reader Si = Signers.Enter(Der::TagSequence);
  T.SignerVersion = Si.Read(Der::TagInteger).Whole;
  T.Sid = Si.Read().Whole;
  Der::Element Alg = Si.Read(Der::TagSequence);
  T.DigestAlgorithm = Alg.Whole;
  T.DigestOid = Der::Reader(Alg.Content).ReadOid();
  if (Si.ReadOptional(Der::ContextConstructed(0), E)) T.SignedAttrs = E.Whole;
  T.SignatureOid = Der::Reader(Si.Read(Der::TagSequence).Content).ReadOid();
  T.Signature = Si.Read(Der::TagOctetString).Content;
  return T;
}

// Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF ANY }
Der::Bytes EncodeAttribute(const CRYPT_ATTRIBUTE& A) {
  if (!A.pszObjId || (A.cValue && !A.rgValue)) throw Der::EDerError("attribute without OID", E_INVALIDARG);
  std::vector<Der::Bytes> Values;
  for (DWORD i = 0; i < A.cValue; ++i) {
    Der::ByteSpan V(A.rgValue[i].pbData, A.rgValue[i].cbData);
    Der::ReadSingle(V);
    Values.emplace_back(V.begin(), V.end());
  }
  Der::Writer W;
  W.Begin(Der::TagSequence);
  W.AddOid(A.pszObjId);
  W.AddSetOf(Der::TagSet, std::move(Values));
  W.End();
  return W.Take();
}

// The completed message: the template with its signer replaced by one that
// carries the key's algorithm, the signature and the unsigned attributes,
// and the signer's certificate added when it is given.
Der::Bytes BuildCompleted(const TTemplate& T, const CRYPT_ALGORITHM_IDENTIFIER& KeyAlg, const Der::Bytes& Signature,
                          int32_t cUnauthAttr, const CRYPT_ATTRIBUTE* rgUnauthAttr, Der::ByteSpan Cert) {
  Der::Writer W;
  W.Begin(Der::TagSequence);
  W.AddOid(szOID_RSA_signedData);
  W.Begin(Der::ContextConstructed(0));
  W.Begin(Der::TagSequence);
  W.AddRaw(T.Version);
  W.AddRaw(T.DigestAlgorithms);
  W.AddRaw(T.EncapContentInfo);
  if (!T.Certificates.empty() || !Cert.empty()) {
    W.Begin(Der::ContextConstructed(0));
    std::vector<Der::Bytes> Certs;
    for (Der::Reader R(T.Certificates); !R.AtEnd();) {
      Der::ByteSpan One = R.Read().Whole;
      Certs.emplace_back(One.begin(), One.end());
    }
    if (!Cert.empty()) Certs.emplace_back(Cert.begin(), Cert.end());
    for (const Der::Bytes& C : Certs) W.AddRaw(C);
    W.End();
  }
  if (!T.Crls.empty()) W.AddRaw(T.Crls);
  W.Begin(Der::TagSet);
  W.Begin(Der::TagSequence);
  W.AddRaw(T.SignerVersion);
  W.AddRaw(T.Sid);
  W.AddRaw(T.DigestAlgorithm);
  if (!T.SignedAttrs.empty()) W.AddRaw(T.SignedAttrs);
  W.Begin(Der::TagSequence);
  W.AddOid(KeyAlg.pszObjId);
  if (KeyAlg.Parameters.cbData) W.AddRaw(Der::ByteSpan(KeyAlg.Parameters.pbData, KeyAlg.Parameters.cbData));
  W.End();
  W.Add(Der::TagOctetString, Signature);
  if (cUnauthAttr > 0 && rgUnauthAttr) {
    std::vector<Der::Bytes> Attrs;
    for (int32_t i = 0; i < cUnauthAttr; ++i) Attrs.push_back(EncodeAttribute(rgUnauthAttr[i]));
    W.AddSetOf(Der::ContextConstructed(1), std::move(Attrs));
  }
  W.End();
  W.End();
  W.End();
  W.End();
  W.End();
  return W.Take();
}

}  // namespace

int32_t TCryptoAPI20_DLL::Pkcs7Start(const void* aBuffer, DWORD aBufSize, void* aSign, int32_t& aSignSize,
                                     const TPubKeyIdentifiers& PubKeyIdent, const std::wstring& UID,
                                     const std::string& aHashAlgorithm) {
  TPubKeyIdentifiers Ident = PubKeyIdent;
  Ident.aVerifyCert = false;
  Ident.aVerifyCertOnSign = false;
  PCCERT_CONTEXT pCert = nullptr;
  int32_t Result = GetPublicKeyObjects(Ident, UID, pCert, false);
  TCapiCert Cert(pCert, FCertFreeCertificateContext);
  if (Result != 0) return Result;
  if (!pCert) return CapiDefaultErrorCode;
  return Pkcs7Prepare(aBuffer, aBufSize, aSign, aSignSize, pCert, aHashAlgorithm);
}

int32_t TCryptoAPI20_DLL::Pkcs7Prepare(const void* aBuffer, DWORD aBufSize, void* aSign, int32_t& aSignSize,
                                       PCCERT_CONTEXT aSignCert, const std::string& aHashAlgorithm) {
  TCapiProv Prov;
  if (!FCryptAcquireContext(Prov.Receive(FCryptReleaseContext), nullptr, GetProviderNamePtr(), FProviderType,
                            CRYPT_VERIFYCONTEXT))
    return LastErrorOrCode(kAcquire, CapiDefaultErrorCode);
  const BYTE* Data = static_cast<const BYTE*>(aBuffer);

  if (CapiQuirks::IsWine()) {
    DWORD Size = 0;
    if (!CapiQuirks::EncodeNoSignatureTemplate(Prov.Get(), aSignCert->pCertInfo, aHashAlgorithm.c_str(), Data,
                                               aBufSize, nullptr, &Size))
      return LastErrorOrCode(kOpenToEncode, CapiDefaultErrorCode);
    std::vector<BYTE> Template(Size);
    if (!CapiQuirks::EncodeNoSignatureTemplate(Prov.Get(), aSignCert->pCertInfo, aHashAlgorithm.c_str(), Data,
                                               aBufSize, Template.data(), &Size))
      return LastErrorOrCode(kUpdate, CapiDefaultErrorCode);
    return CopyResultToBuffer(CapiBufferTooSmall, Template.data(), static_cast<int32_t>(Size), aSignSize, aSign);
  }

  std::string HashOid = aHashAlgorithm;
  CMSG_SIGNER_ENCODE_INFO Signer{};
  Signer.cbSize = sizeof Signer;
  Signer.pCertInfo = aSignCert->pCertInfo;
  Signer.hCryptProv = Prov.Get();
  Signer.dwKeySpec = AT_KEYEXCHANGE;
  Signer.HashAlgorithm.pszObjId = HashOid.data();
  Signer.HashEncryptionAlgorithm.pszObjId = const_cast<char*>(szOID_PKIX_NO_SIGNATURE);
  CMSG_SIGNED_ENCODE_INFO Info{};
  Info.cbSize = sizeof Info;
  Info.cSigners = 1;
  Info.rgSigners = &Signer;
  TCapiMsg Msg(FCryptMsgOpenToEncode(kEncoding, CMSG_DETACHED_FLAG | CMSG_AUTHENTICATED_ATTRIBUTES_FLAG, CMSG_SIGNED,
                                     &Info, nullptr, nullptr),
               FCryptMsgClose);
  if (!Msg) return LastErrorOrCode(kOpenToEncode, CapiDefaultErrorCode);
  if (!FCryptMsgUpdate(Msg.Get(), Data, aBufSize, TRUE)) return LastErrorOrCode(kUpdate, CapiDefaultErrorCode);
  return GetMsgParam(Msg.Get(), CMSG_CONTENT_PARAM, 0, aSign, aSignSize);
}

int32_t TCryptoAPI20_DLL::Pkcs7Complete(const void* aBuffer, DWORD aBufSize, void* aSign, int32_t& aSignSize,
                                        bool IncCertInSign, TSignCertParam& SignParam, int32_t /*cAuthAttr*/,
                                        PCRYPT_ATTRIBUTE /*rgAuthAttr*/, int32_t cUnauthAttr,
                                        PCRYPT_ATTRIBUTE rgUnauthAttr) {
  const Der::ByteSpan Message(static_cast<const BYTE*>(aBuffer), aBufSize);
  TTemplate T;
  try {
    T = ReadTemplate(Message);
  } catch (const Der::EDerError& E) {
    SetLastError(static_cast<DWORD>(E.Code()));
    return LastErrorOrCode(kDecodeTemplate, CapiDefaultErrorCode);
  }
  if (T.SignatureOid != szOID_PKIX_NO_SIGNATURE) {
    SendDebugFmt(kNotNoSignature, Wide(T.SignatureOid).c_str(), Wide(szOID_PKIX_NO_SIGNATURE).c_str());
    return kNotATemplate;
  }
  // The key must belong to the template's signer: a signature by another key
  // would never verify.
  PCCERT_CONTEXT SignCert = SignParam.aSignCert;
  if (!SignCert || !SignCert->pCertInfo) return kSignerDiffers;
  const std::vector<BYTE> KeyOwner = CapiQuirks::IssuerAndSerialOf(*SignCert->pCertInfo);
  if (!std::equal(T.Sid.begin(), T.Sid.end(), KeyOwner.begin(), KeyOwner.end())) {
    SendDebug(kSignerMismatch);
    return kSignerDiffers;
  }

  std::string HashOid = T.DigestOid;
  PCCRYPT_OID_INFO OidInfo = FCryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, HashOid.data(), 0);
  if (!OidInfo) {
    SendDebugFmt(kHashNotFound, Wide(HashOid).c_str());
    return kUnknownHash;
  }
  const HCRYPTPROV hProv = SignParam.aSignProv.hProv;
  TCapiHash Hash;
  if (!FCryptCreateHash(hProv, OidInfo->Algid, 0, 0, Hash.Receive(FCryptDestroyHash)))
    return LastErrorOrCode(kCreateHash, CapiDefaultErrorCode);
  DWORD HashSize = 0, Len = sizeof HashSize;
  if (!FCryptGetHashParam(Hash.Get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&HashSize), &Len, 0))
    return LastErrorOrCode(kHashSize, CapiDefaultErrorCode);
  if (T.Signature.size() != HashSize) {
    SendDebugFmt(kHashSizeDiffers, static_cast<int>(T.Signature.size()), static_cast<int>(HashSize));
    return kNotATemplate;
  }
  if (!FCryptSetHashParam(Hash.Get(), HP_HASHVAL, T.Signature.data(), 0))
    return LastErrorOrCode(kSetHash, CapiDefaultErrorCode);
  DWORD SigSize = 0;
  if (!FCryptSignHash(Hash.Get(), SignParam.aSignProv.dwKeySpec, nullptr, 0, nullptr, &SigSize))
    return LastErrorOrCode(kSignLen, CapiDefaultErrorCode);
  Der::Bytes Signature(SigSize);
  if (!FCryptSignHash(Hash.Get(), SignParam.aSignProv.dwKeySpec, nullptr, 0, Signature.data(), &SigSize))
    return LastErrorOrCode(kSign, CapiDefaultErrorCode);
  Signature.resize(SigSize);
  // CryptSignHash gives the value least significant byte first.
  std::reverse(Signature.begin(), Signature.end());

  Der::Bytes Completed;
  try {
    const Der::ByteSpan Cert = IncCertInSign ? Der::ByteSpan(SignCert->pbCertEncoded, SignCert->cbCertEncoded)
                                             : Der::ByteSpan();
    Completed = BuildCompleted(T, SignCert->pCertInfo->SubjectPublicKeyInfo.Algorithm, Signature, cUnauthAttr,
                               rgUnauthAttr, Cert);
  } catch (const Der::EDerError& E) {
    SetLastError(static_cast<DWORD>(E.Code()));
    return LastErrorOrCode(kEncodeCompleted, CapiDefaultErrorCode);
  }
  return CopyResultToBuffer(CapiBufferTooSmall, Completed.data(), static_cast<int32_t>(Completed.size()), aSignSize,
                            aSign);
}
