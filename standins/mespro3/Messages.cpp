// CMS messages: signing and verification through CryptoAPI's message
// functions; enveloping and opening under 3DES with the EnvelopedData written
// and read here.
//
// Quirk: Wine's CMS envelopes carry no IV (it encrypts under a zero IV and
// ignores the IV of a message it opens), so the stand-in does the content
// encryption and the key transport itself; the result is correct everywhere.
#include <algorithm>
#include <cstring>
#include "DerCodec.h"
#include "Keys.h"
#include "Toolkit.h"

namespace mp3 {
namespace {

// Each context struct starts with its own magic word, and As compares it before the pointer is
// used, so a handle of another context kind is refused with kNullPointer.
constexpr uint32_t kSignMagic = 0x4E47534D;    // "MSGN"
constexpr uint32_t kCipherMagic = 0x5048434D;  // "MCHP"
constexpr uint32_t kP7Magic = 0x3750434D;      // "MCP7"
// The encoding given to every message and store call: certificates in X.509 DER, messages in
// PKCS#7.
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// This OID is written into the content-encryption AlgorithmIdentifier and required by
// DecryptBuffer, which refuses any other cipher with 116.
const char* const kDes3Oid = "1.2.840.113549.3.7";

// The handle from GetSignCTX; signers feed SignBufferEx and are also the first place SignerCert
// looks during verification.
struct SignContext {
  uint32_t magic = kSignMagic;
  std::vector<CertPtr> signers;
  // Results of the last CheckBufferSignEx.
  std::vector<int32_t> status;
  // This runs parallel to status: entry i is the certificate found for signer i, or null when none
  // was found, so both vectors always grow together.
  std::vector<CertPtr> signerCerts;
};
// The handle from GetCipherCTX; each envelope's session key is wrapped once for every certificate
// in recipients.
struct CipherContext {
  uint32_t magic = kCipherMagic;
  std::vector<CertPtr> recipients;
};
// The handle from GetPKCS7TypeBufferEx; msg stays null when the input did not decode, and the
// queries then return 0 or an error.
struct P7Context {
  uint32_t magic = kP7Magic;
  HCRYPTMSG msg = nullptr;
  // The context owns the decoded message, so FreePKCS7CTX releases it simply by deleting the
  // context.
  ~P7Context() {
    if (msg) CryptMsgClose(msg);
  }
};

// M must be the magic of T; a null pointer or a mismatched magic gives null.
template <typename T, uint32_t M>
T* As(void* p) {
  auto* t = static_cast<T*>(p);
  return t && t->magic == M ? t : nullptr;
}

// Records the code as the toolkit's last error and hands it back, so callers can write return
// Fail(code).
int32_t Fail(int32_t code) {
  SetLastErr(code);
  return code;
}

// Uses the two-call pattern: the first call reports the size, the second fills the buffer, and the
// second resize keeps only the bytes actually written. It gives false if either call fails.
bool MsgParam(HCRYPTMSG msg, DWORD type, DWORD index, Bytes& out) {
  DWORD n = 0;
  if (!CryptMsgGetParam(msg, type, index, nullptr, &n)) return false;
  out.resize(n);
  if (!CryptMsgGetParam(msg, type, index, out.data(), &n)) return false;
  out.resize(n);
  return true;
}

// A failed query also gives 0, so callers cannot tell it from a real 0; they treat 0 as not signed
// or as no signers.
DWORD MsgDword(HCRYPTMSG msg, DWORD type) {
  DWORD v = 0, n = sizeof v;
  return CryptMsgGetParam(msg, type, 0, &v, &n) ? v : 0;
}

// Detached content is fed as a second final update after the encoded message, and the message is
// opened with CMSG_DETACHED_FLAG to expect it. On any failure the handle is closed and null
// returned.
HCRYPTMSG Decode(const void* in, int32_t length, const void* detached, int32_t detachedLength) {
  HCRYPTMSG msg = CryptMsgOpenToDecode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, nullptr);
  if (!msg) return nullptr;
  bool ok = CryptMsgUpdate(msg, static_cast<const BYTE*>(in), static_cast<DWORD>(length), TRUE) &&
            (!detached || CryptMsgUpdate(msg, static_cast<const BYTE*>(detached), static_cast<DWORD>(detachedLength), TRUE));
  if (!ok) {
    CryptMsgClose(msg);
    return nullptr;
  }
  return msg;
}

// Both the issuer name and the serial number must match.
bool SameIssuerSerial(PCCERT_CONTEXT c, const CERT_INFO* id) {
  return CertCompareCertificateName(X509_ASN_ENCODING, &c->pCertInfo->Issuer, const_cast<CERT_NAME_BLOB*>(&id->Issuer)) &&
         CertCompareIntegerBlob(&c->pCertInfo->SerialNumber, const_cast<CRYPT_INTEGER_BLOB*>(&id->SerialNumber));
}

// The certificate of a signer: one added to the context, one carried by the
// message, or one added to the toolkit.
CertPtr SignerCert(const SignContext& ctx, HCRYPTMSG msg, const CERT_INFO* id) {
  // The search order is the context's signers, then certificates carried in the message, then the
  // toolkit's material; the first match wins.
  for (const auto& c : ctx.signers)
    if (SameIssuerSerial(c->ctx, id)) return c;
  CertPtr found;
  // CERT_STORE_PROV_MSG exposes the certificates embedded in the message itself.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, msg);
  if (store) {
    PCCERT_CONTEXT c = CertGetSubjectCertificateFromStore(store, kEnc, const_cast<CERT_INFO*>(id));
    if (c) {
      // ParseCert makes the toolkit's own Cert, so the store context can be released right after.
      found = ParseCert(c->pbCertEncoded, c->cbCertEncoded);
      CertFreeCertificateContext(c);
    }
    CertCloseStore(store, 0);
  }
  if (found) return found;
  // The lock is held across the loop because other calls may change the material list.
  std::lock_guard<std::recursive_mutex> g(MaterialLock());
  for (const auto& c : TheMaterial().certs)
    if (SameIssuerSerial(c->ctx, id)) return c;
  return nullptr;
}

// IssuerAndSerialNumber of a certificate, taken from its DER as it stands.
bool IssuerAndSerial(const Cert& c, Bytes& out) {
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
  //   serialNumber INTEGER, signature AlgorithmIdentifier, issuer Name, ... } ... }
  try {
    Der::Reader cert(Der::ReadSingle(c.der).Content);
    Der::Reader tbs = cert.Enter(Der::TagSequence);
    Der::Element version;
    // The optional [0] version of v2 and v3 certificates is skipped when present.
    tbs.ReadOptional(Der::ContextConstructed(0), version);
    Der::ByteSpan serial = tbs.Read(Der::TagInteger).Whole;
    // Skips the signature AlgorithmIdentifier to reach the issuer Name.
    tbs.Read(Der::TagSequence);
    // Whole keeps tag and length, so the result reproduces the certificate's bytes exactly and can
    // be compared byte for byte with a recipient's issuerAndSerial in KeyForRecipient.
    Der::ByteSpan issuer = tbs.Read(Der::TagSequence).Whole;
    Der::Writer w;
    w.Begin(Der::TagSequence);
    w.AddRaw(issuer);
    w.AddRaw(serial);
    w.End();
    out = w.Take();
    return true;
  } catch (const Der::EDerError&) {
    return false;
  }
}

HCRYPTKEY ImportPublic(PCCERT_CONTEXT c) {
  HCRYPTKEY h = 0;
  // The key is imported into the shared provider; 0 is left in h on failure, and callers test for
  // that.
  CryptImportPublicKeyInfo(AesProvider(), X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo, &h);
  return h;
}

// The RSA-encrypted session key for one recipient (PKCS#1 v1.5, big-endian).
bool WrapKey(HCRYPTKEY session, PCCERT_CONTEXT recipient, Bytes& wrapped) {
  HCRYPTKEY pub = ImportPublic(recipient);
  if (!pub) return false;
  DWORD n = 0;
  // The first export only reports the blob size.
  bool ok = CryptExportKey(session, pub, SIMPLEBLOB, 0, nullptr, &n);
  Bytes blob(n);
  ok = ok && CryptExportKey(session, pub, SIMPLEBLOB, 0, blob.data(), &n);
  CryptDestroyKey(pub);
  // A SIMPLEBLOB holds a BLOBHEADER, the ALG_ID of the wrapping key, and then the encrypted key;
  // only the encrypted key is kept.
  const size_t head = sizeof(BLOBHEADER) + sizeof(ALG_ID);
  if (!ok || n <= head) return false;
  wrapped.assign(blob.begin() + head, blob.begin() + n);
  // CryptoAPI stores the RSA output little-endian while CMS carries it big-endian, so the bytes
  // are reversed.
  std::reverse(wrapped.begin(), wrapped.end());
  return true;
}

HCRYPTKEY UnwrapKey(const LoadedKey& key, const Bytes& wrapped) {
  HCRYPTKEY exch = 0;
  // The session key is unwrapped with the key's key-exchange pair; a provider without one yields
  // 0.
  if (!CryptGetUserKey(key.prov, AT_KEYEXCHANGE, &exch)) return 0;
  // Rebuilds the SIMPLEBLOB header that WrapKey strips: a 3DES key wrapped by RSA key exchange.
  Bytes blob(sizeof(BLOBHEADER) + sizeof(ALG_ID));
  auto* hdr = reinterpret_cast<BLOBHEADER*>(blob.data());
  hdr->bType = SIMPLEBLOB;
  hdr->bVersion = CUR_BLOB_VERSION;
  hdr->reserved = 0;
  hdr->aiKeyAlg = CALG_3DES;
  ALG_ID wrapAlg = CALG_RSA_KEYX;
  memcpy(blob.data() + sizeof(BLOBHEADER), &wrapAlg, sizeof wrapAlg);
  // The reversal turns the big-endian CMS value back into CryptoAPI's little-endian order.
  blob.insert(blob.end(), wrapped.rbegin(), wrapped.rend());
  HCRYPTKEY session = 0;
  // Import fails when the key was wrapped for a different recipient; the 0 result lets callers try
  // the next key.
  if (!CryptImportKey(key.prov, blob.data(), static_cast<DWORD>(blob.size()), exch, 0, &session)) session = 0;
  CryptDestroyKey(exch);
  return session;
}

// The mode and the IV must both be set before the first encrypt or decrypt call on the key.
bool SetCbc(HCRYPTKEY k, const Bytes& iv) {
  DWORD mode = CRYPT_MODE_CBC;
  return CryptSetKeyParam(k, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0) &&
         CryptSetKeyParam(k, KP_IV, const_cast<BYTE*>(iv.data()), 0);
}

// Quirk: Wine's signature check does not compare a signer's messageDigest
// attribute with the content (a detached signature over other data passed), so
// the stand-in compares them itself. Signers without signed attributes sign the
// content digest directly, which the signature check covers.
bool ContentMatchesDigest(HCRYPTMSG msg, DWORD index, const Bytes& content) {
  Bytes b;
  if (!MsgParam(msg, CMSG_SIGNER_INFO_PARAM, index, b)) return false;
  const auto* si = reinterpret_cast<const CMSG_SIGNER_INFO*>(b.data());
  const CRYPT_ATTRIBUTE* digestAttr = nullptr;
  // If messageDigest appears more than once, the last one is used.
  for (DWORD i = 0; i < si->AuthAttrs.cAttr; ++i)
    if (strcmp(si->AuthAttrs.rgAttr[i].pszObjId, szOID_RSA_messageDigest) == 0) digestAttr = &si->AuthAttrs.rgAttr[i];
  // With no signed attributes there is nothing to compare, and the signature check alone decides.
  if (si->AuthAttrs.cAttr == 0) return true;
  // Signed attributes without exactly one messageDigest value are refused.
  if (!digestAttr || digestAttr->cValue != 1) return false;
  Der::Element expected;
  try {
    expected = Der::ReadSingle({digestAttr->rgValue[0].pbData, digestAttr->rgValue[0].cbData});
  } catch (const Der::EDerError&) {
    return false;
  }
  if (expected.Tag != Der::TagOctetString) return false;
  HCRYPTHASH h = 0;
  // The hash algorithm is the signer's own digest algorithm.
  if (!CryptCreateHash(AesProvider(), CertOIDToAlgId(si->HashAlgorithm.pszObjId), 0, 0, &h)) return false;
  // 64 bytes holds digests up to 512 bits; a longer one makes CryptGetHashParam fail, so ok is
  // false.
  BYTE digest[64];
  DWORD n = sizeof digest;
  bool ok = CryptHashData(h, content.data(), static_cast<DWORD>(content.size()), 0) &&
            CryptGetHashParam(h, HP_HASHVAL, digest, &n, 0);
  CryptDestroyHash(h);
  // Both the length and every byte must equal the attribute's content.
  return ok && n == expected.Content.size() && memcmp(digest, expected.Content.data(), n) == 0;
}

// One KeyTransRecipientInfo of a message.
struct Recipient {
  Bytes issuerAndSerial;  // empty when the recipient is named by key identifier
  Bytes wrapped;
};
// One parsed EnvelopedData, filled by ParseEnvelope and consumed by DecryptBuffer.
struct Envelope {
  std::vector<Recipient> recipients;
  std::string cipherOid;
  Bytes iv, encrypted;
};

// ContentInfo { envelopedData, [0] EnvelopedData { version, [0] originatorInfo
//   OPTIONAL, SET OF RecipientInfo, EncryptedContentInfo { contentType,
//   AlgorithmIdentifier { algorithm, IV }, [0] IMPLICIT encryptedContent } } }
bool ParseEnvelope(const BYTE* p, size_t n, Envelope& env) {
  try {
    Der::Reader ci(Der::ReadSingle({p, n}).Content);
    // The ContentInfo must be envelopedData, or parsing stops with false.
    if (ci.ReadOid() != szOID_RSA_envelopedData) return false;
    Der::Reader ed = Der::Reader(ci.Read(Der::ContextConstructed(0)).Content).Enter(Der::TagSequence);
    // The version is skipped without being checked.
    ed.Read(Der::TagInteger);
    Der::Element skipped;
    ed.ReadOptional(Der::ContextConstructed(0), skipped);  // originatorInfo
    Der::Reader recips = ed.Enter(Der::TagSet);
    while (!recips.AtEnd()) {
      Der::Element ri = recips.Read();
      // RecipientInfo kinds other than key transport are tagged choices and are skipped.
      if (ri.Tag != Der::TagSequence) continue;  // only key transport
      Der::Reader one(ri.Content);
      // The version is skipped; rid is either an IssuerAndSerialNumber SEQUENCE or a tagged key
      // identifier; the keyEncryptionAlgorithm is skipped, then encryptedKey follows.
      one.Read(Der::TagInteger);
      Der::Element rid = one.Read();
      one.Read(Der::TagSequence);
      Der::Element ek = one.Read(Der::TagOctetString);
      Recipient rec;
      // Whole includes tag and length, matching the form IssuerAndSerial produces.
      if (rid.Tag == Der::TagSequence) rec.issuerAndSerial.assign(rid.Whole.begin(), rid.Whole.end());
      rec.wrapped.assign(ek.Content.begin(), ek.Content.end());
      env.recipients.push_back(rec);
    }
    Der::Reader eci = ed.Enter(Der::TagSequence);
    // The content type is read and ignored.
    eci.ReadOid();
    Der::Reader alg = eci.Enter(Der::TagSequence);
    env.cipherOid = alg.ReadOid();
    Der::Element iv;
    // The IV stays empty when the parameters are not an OCTET STRING, and DecryptBuffer then
    // refuses the envelope.
    if (alg.ReadOptional(Der::TagOctetString, iv)) env.iv.assign(iv.Content.begin(), iv.Content.end());
    Der::Element body = eci.Read();
    // A primitive [0] holds the ciphertext directly; a constructed [0] holds segments that are
    // joined in order.
    if (body.Tag == Der::ContextTag(0)) {
      env.encrypted.assign(body.Content.begin(), body.Content.end());
    } else if (body.Tag == Der::ContextConstructed(0)) {  // a run of OCTET STRINGs
      Der::Reader parts(body.Content);
      while (!parts.AtEnd()) {
        Der::Element part = parts.Read(Der::TagOctetString);
        env.encrypted.insert(env.encrypted.end(), part.Content.begin(), part.Content.end());
      }
    } else {
      return false;
    }
    return true;
  } catch (const Der::EDerError&) {
    return false;
  }
}

// Compares the IssuerAndSerial of each toolkit certificate byte for byte with the recipient and
// returns the first certificate's loaded key. It returns null for key-identifier recipients, when
// no certificate matches, or when no key is loaded for it.
KeyPtr KeyForRecipient(const Recipient& rec) {
  if (rec.issuerAndSerial.empty()) return nullptr;
  std::lock_guard<std::recursive_mutex> g(MaterialLock());
  for (const auto& c : TheMaterial().certs) {
    Bytes ias;
    if (IssuerAndSerial(*c, ias) && ias == rec.issuerAndSerial) {
      if (KeyPtr k = FindKeyForCert(c->ctx)) return k;
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace mp3

using namespace mp3;

// --- signing ------------------------------------------------------------------

MP3API void* GetSignCTX() {
  // A nonzero result from Enter means the call may not proceed; this function reports that as
  // null.
  if (Enter("GetSignCTX")) return nullptr;
  // The caller owns the context and releases it with FreeSignCTX.
  return new SignContext;
}

MP3API int32_t FreeSignCTX(void* ctx) {
  if (int32_t f = Enter("FreeSignCTX")) return f;
  auto* c = As<SignContext, kSignMagic>(ctx);
  if (!c) return Fail(kNullPointer);
  c->magic = 0;
  delete c;
  return kOk;
}

MP3API int32_t AddSigner(void* ctx, int32_t kind, const void* data, const int32_t* length) {
  if (int32_t f = Enter("AddSigner")) return f;
  auto* c = As<SignContext, kSignMagic>(ctx);
  if (!c) return Fail(kNullPointer);
  CertPtr cert;
  // kReadCertificate is reported as 104; any other code passes through unchanged.
  if (int32_t rc = CertFromKind(kind, data, length, cert)) return Fail(rc == kReadCertificate ? 104 : rc);
  c->signers.push_back(cert);
  return kOk;
}

MP3API int32_t SignBufferEx(void* ctx, const void* in, int32_t inLength, void** out, int32_t* outLength,
                            int32_t detach) {
  if (int32_t f = Enter("SignBufferEx")) return f;
  auto* c = As<SignContext, kSignMagic>(ctx);
  if (!c || !in || inLength <= 0 || !out || !outLength) return Fail(kNullPointer);
  if (c->signers.empty()) return Fail(kSignerInfo);
  std::vector<KeyPtr> keys;
  std::vector<CMSG_SIGNER_ENCODE_INFO> infos;
  const char* digest = DigestOid();
  for (const auto& s : c->signers) {
    // Every signer needs a loaded key matching its certificate; the first missing one fails the
    // whole call with no output.
    KeyPtr k = FindKeyForCert(s->ctx);
    if (!k) return Fail(kKeyNotLoaded);
    // A token key may ask for its password again, and a refusal stops signing.
    if (int32_t rc = ConfirmTokenSignature(*k)) return Fail(rc);
    // keys keeps each KeyPtr alive while the message uses k->prov, since the signer info holds
    // only the raw provider handle.
    keys.push_back(k);
    CMSG_SIGNER_ENCODE_INFO si{};
    si.cbSize = sizeof si;
    si.pCertInfo = s->ctx->pCertInfo;
    si.hCryptProv = k->prov;
    si.dwKeySpec = AT_SIGNATURE;
    // Every signer uses the same digest algorithm from DigestOid.
    si.HashAlgorithm.pszObjId = const_cast<LPSTR>(digest);
    infos.push_back(si);
  }
  std::vector<CERT_BLOB> certs;
  // With insertCert the signers' certificates travel in the message, where SignerCert's second
  // step can find them.
  if (SettingsSnapshot().insertCert)
    for (const auto& s : c->signers) certs.push_back({static_cast<DWORD>(s->der.size()), s->der.data()});
  CMSG_SIGNED_ENCODE_INFO sei{};
  sei.cbSize = sizeof sei;
  sei.cSigners = static_cast<DWORD>(infos.size());
  sei.rgSigners = infos.data();
  sei.cCertEncoded = static_cast<DWORD>(certs.size());
  sei.rgCertEncoded = certs.empty() ? nullptr : certs.data();
  // A nonzero detach leaves the content out of the encoded message.
  HCRYPTMSG msg = CryptMsgOpenToEncode(kEnc, detach ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED, &sei, nullptr, nullptr);
  if (!msg) return Fail(kInitSignOrCipher);
  Bytes result;
  // A single final update suffices, after which CMSG_CONTENT_PARAM yields the encoded message.
  bool ok = CryptMsgUpdate(msg, static_cast<const BYTE*>(in), static_cast<DWORD>(inLength), TRUE) &&
            MsgParam(msg, CMSG_CONTENT_PARAM, 0, result);
  CryptMsgClose(msg);
  if (!ok) return Fail(kFinishSignOrCipher);
  int32_t rc = PutOutput(result, out, outLength);
  return rc ? Fail(rc) : kOk;
}

// --- reading messages ---------------------------------------------------------

MP3API int32_t GetPKCS7TypeBufferEx(const void* in, int32_t length, int32_t* type, void** p7ctx) {
  if (int32_t f = Enter("GetPKCS7TypeBufferEx")) return f;
  if (!in || length <= 0 || !type || !p7ctx) return Fail(kNullPointer);
  // A context is returned with kOk even when decoding fails; type is then 0 and the caller must
  // still call FreePKCS7CTX.
  auto* p7 = new P7Context;
  p7->msg = Decode(in, length, nullptr, 0);
  *type = 0;
  if (p7->msg) {
    DWORD t = MsgDword(p7->msg, CMSG_TYPE_PARAM);
    *type = t == CMSG_SIGNED ? 1 : t == CMSG_ENVELOPED ? 3 : 0;
  }
  *p7ctx = p7;
  return kOk;
}

MP3API int32_t GetPKCS7SignatureNumber(void* p7ctx) {
  if (Enter("GetPKCS7SignatureNumber")) return 0;
  auto* p7 = As<P7Context, kP7Magic>(p7ctx);
  if (!p7 || !p7->msg) return 0;
  // A bad handle or a failed query gives 0.
  return static_cast<int32_t>(MsgDword(p7->msg, CMSG_SIGNER_COUNT_PARAM));
}

MP3API char* GetPKCS7SignatureSerial(void* p7ctx, int32_t index) {
  if (Enter("GetPKCS7SignatureSerial")) return nullptr;
  auto* p7 = As<P7Context, kP7Magic>(p7ctx);
  Bytes b;
  // An index past the signer count makes MsgParam fail; every failure is reported as
  // kIndexOutOfRange with a null result.
  if (!p7 || !p7->msg || index < 0 || !MsgParam(p7->msg, CMSG_SIGNER_CERT_INFO_PARAM, static_cast<DWORD>(index), b))
    return Fail(kIndexOutOfRange), nullptr;
  // CMSG_SIGNER_CERT_INFO_PARAM fills only the issuer and the serial number, so only SerialNumber
  // is read.
  return NewText(SerialText(reinterpret_cast<CERT_INFO*>(b.data())->SerialNumber));
}

// Only id 2 is served: the signature value (EncryptedHash) of signer index. The fourth argument is
// ignored.
MP3API int32_t GetPKCS7Param(void* p7ctx, int32_t id, int32_t index, int32_t, void** value, int32_t* length) {
  if (int32_t f = Enter("GetPKCS7Param")) return f;
  auto* p7 = As<P7Context, kP7Magic>(p7ctx);
  if (!p7 || !value || !length) return Fail(kNullPointer);
  if (id != 2) return Fail(kParamNotFound);
  Bytes b;
  if (!p7->msg || index < 0 || !MsgParam(p7->msg, CMSG_SIGNER_INFO_PARAM, static_cast<DWORD>(index), b))
    return Fail(kNoSignatures);
  // sig points into b, so NewBuffer copies it before b goes out of scope.
  const CRYPT_DATA_BLOB& sig = reinterpret_cast<CMSG_SIGNER_INFO*>(b.data())->EncryptedHash;
  *value = NewBuffer(sig.pbData, sig.cbData);
  *length = static_cast<int32_t>(sig.cbData);
  return kOk;
}

MP3API int32_t FreePKCS7CTX(void* p7ctx) {
  if (int32_t f = Enter("FreePKCS7CTX")) return f;
  auto* p7 = As<P7Context, kP7Magic>(p7ctx);
  if (!p7) return Fail(kNullPointer);
  p7->magic = 0;
  delete p7;
  return kOk;
}

// --- verification ---------------------------------------------------------------

MP3API int32_t CheckBufferSignEx(void* ctx, const void* in, int32_t inLength, void** content, int32_t* contentLength,
                                 int32_t attached, const void* data, int32_t dataLength) {
  if (int32_t f = Enter("CheckBufferSignEx")) return f;
  auto* c = As<SignContext, kSignMagic>(ctx);
  if (!c || !in || inLength <= 0) return Fail(kNullPointer);
  // Results are cleared before decoding, so a call that fails early leaves zero signatures to
  // query.
  c->status.clear();
  c->signerCerts.clear();
  // data is used as detached content only when it is non-null with a positive length.
  HCRYPTMSG msg = Decode(in, inLength, data && dataLength > 0 ? data : nullptr, dataLength);
  if (!msg) return Fail(kAsn1Decode);
  int32_t result = kOk;
  if (MsgDword(msg, CMSG_TYPE_PARAM) != CMSG_SIGNED) {
    result = kNotSigned;
  } else {
    DWORD count = MsgDword(msg, CMSG_SIGNER_COUNT_PARAM);
    uint32_t flags = SettingsSnapshot().verifyFlags;
    Bytes signedContent;
    // Digests are compared against the detached data when given, else the embedded content; if
    // reading the content fails, signedContent stays empty.
    if (data && dataLength > 0)
      signedContent.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + dataLength);
    else
      MsgParam(msg, CMSG_CONTENT_PARAM, 0, signedContent);
    for (DWORD i = 0; i < count; ++i) {
      Bytes idBuf;
      CertPtr cert;
      // A signer stays kSignerNotFound when its identifier or certificate is missing.
      int32_t st = kSignerNotFound;
      if (MsgParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, i, idBuf))
        cert = SignerCert(*c, msg, reinterpret_cast<CERT_INFO*>(idBuf.data()));
      if (cert) {
        // The cryptographic signature is checked first, then the messageDigest; only when both
        // pass is the certificate checked with verifyFlags.
        if (!CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->ctx->pCertInfo) ||
            !ContentMatchesDigest(msg, i, signedContent))
          st = kBadSignature;
        else
          st = CheckCertificate(cert->ctx, flags);
      }
      c->status.push_back(st);
      c->signerCerts.push_back(cert);
      // The call returns the first non-ok signer status; later ones appear only through
      // GetSignatureStatus.
      if (result == kOk && st != kOk) result = st;
    }
    // A message with no signers always gives kNoSignatures, whatever else happened.
    if (count == 0) result = kNoSignatures;
    // Content is returned only when attached is set and both output pointers are given.
    if (attached && content && contentLength) {
      Bytes body;
      if (!MsgParam(msg, CMSG_CONTENT_PARAM, 0, body)) {
        // Missing content becomes kNotSigned only if no signer failed.
        if (result == kOk) result = kNotSigned;
      } else if (int32_t rc = PutOutput(body, content, contentLength)) {
        // A failure to hand out the content overrides any signer status.
        result = rc;
      }
    }
  }
  CryptMsgClose(msg);
  return result ? Fail(result) : kOk;
}

MP3API int32_t GetSignatureCount(void* ctx) {
  if (Enter("GetSignatureCount")) return 0;
  auto* c = As<SignContext, kSignMagic>(ctx);
  // Reports the signers seen by the last CheckBufferSignEx; a bad handle gives 0 without setting
  // an error.
  return c ? static_cast<int32_t>(c->status.size()) : 0;
}

MP3API int32_t GetSignatureStatus(void* ctx, int32_t index) {
  if (int32_t f = Enter("GetSignatureStatus")) return f;
  auto* c = As<SignContext, kSignMagic>(ctx);
  if (!c) return Fail(kNullPointer);
  if (index < 0 || static_cast<size_t>(index) >= c->status.size()) return Fail(kIndexOutOfRange);
  int32_t st = c->status[static_cast<size_t>(index)];
  // A nonzero stored status is also made the last error.
  return st ? Fail(st) : kOk;
}

MP3API int32_t GetSignatureCertInBuffer(void* ctx, int32_t index, void** cert, int32_t* length) {
  if (int32_t f = Enter("GetSignatureCertInBuffer")) return f;
  auto* c = As<SignContext, kSignMagic>(ctx);
  if (!c || !cert || !length) return Fail(kNullPointer);
  if (index < 0 || static_cast<size_t>(index) >= c->signerCerts.size()) return Fail(kIndexOutOfRange);
  const CertPtr& sc = c->signerCerts[static_cast<size_t>(index)];
  // The index is valid, but no certificate was found for that signer.
  if (!sc) return Fail(kSignerNotFound);
  *cert = NewBuffer(sc->der.data(), sc->der.size());
  *length = static_cast<int32_t>(sc->der.size());
  return kOk;
}

// --- envelopes ------------------------------------------------------------------

MP3API void* GetCipherCTX() {
  if (Enter("GetCipherCTX")) return nullptr;
  return new CipherContext;
}

MP3API int32_t FreeCipherCTX(void* ctx) {
  if (int32_t f = Enter("FreeCipherCTX")) return f;
  auto* c = As<CipherContext, kCipherMagic>(ctx);
  if (!c) return Fail(kNullPointer);
  c->magic = 0;
  delete c;
  return kOk;
}

MP3API int32_t AddRecipient(void* ctx, int32_t kind, const void* data, const int32_t* length) {
  if (int32_t f = Enter("AddRecipient")) return f;
  auto* c = As<CipherContext, kCipherMagic>(ctx);
  if (!c) return Fail(kNullPointer);
  CertPtr cert;
  if (int32_t rc = CertFromKind(kind, data, length, cert))
    return Fail(rc == kReadCertificate ? (kind == 2 ? kRecipientNotFound : 105) : rc);
  c->recipients.push_back(cert);
  return kOk;
}

MP3API int32_t EncryptBuffer(void* ctx, const void* in, int32_t inLength, void** out, int32_t* outLength) {
  if (int32_t f = Enter("EncryptBuffer")) return f;
  auto* c = As<CipherContext, kCipherMagic>(ctx);
  // Zero-length content is allowed here, unlike signing.
  if (!c || !in || inLength < 0 || !out || !outLength) return Fail(kNullPointer);
  if (c->recipients.empty()) return Fail(kRecipientInfo);
  HCRYPTKEY session = 0;
  // A fresh 3DES session key is made on each call; CRYPT_EXPORTABLE is needed for WrapKey to
  // export it.
  if (!CryptGenKey(AesProvider(), CALG_3DES, CRYPT_EXPORTABLE, &session)) return Fail(kInitSignOrCipher);
  Bytes iv(8);
  Bytes body(static_cast<const BYTE*>(in), static_cast<const BYTE*>(in) + inLength);
  DWORD len = static_cast<DWORD>(body.size());
  // CBC padding adds 1 to 8 bytes, so 8 spare bytes are reserved; for example, 13 bytes encrypt to
  // 16, and 16 bytes to 24.
  body.resize(body.size() + 8);
  // A random 8-byte IV (one 3DES block) is set before encrypting.
  bool ok = CryptGenRandom(AesProvider(), 8, iv.data()) && SetCbc(session, iv) &&
            CryptEncrypt(session, 0, TRUE, 0, body.data(), &len, static_cast<DWORD>(body.size()));
  body.resize(len);
  std::vector<Der::Bytes> recipients;
  // Every recipient must be wrapped; any failure, or an earlier encryption failure carried in ok,
  // gives kRecipientInfo and no output.
  for (const auto& r : c->recipients) {
    Bytes wrapped, ias;
    if (!ok || !WrapKey(session, r->ctx, wrapped) || !IssuerAndSerial(*r, ias)) {
      ok = false;
      break;
    }
    recipients.push_back(Der::EncodeKeyTransRecipient(ias, wrapped));
  }
  // The session key is destroyed on both the success and failure paths.
  CryptDestroyKey(session);
  if (!ok) return Fail(kRecipientInfo);
  // ContentInfo { envelopedData, [0] EnvelopedData { version 0, SET OF
  //   RecipientInfo, EncryptedContentInfo { data, { des-ede3-cbc, IV }, [0] content } } }
  Der::Writer w;
  w.Begin(Der::TagSequence);
  w.AddOid(szOID_RSA_envelopedData);
  w.Begin(Der::ContextConstructed(0));
  w.Begin(Der::TagSequence);
  // Version 0 because every recipient is named by issuer and serial number.
  w.AddUInt32(0);
  w.AddSetOf(Der::TagSet, recipients);
  w.Begin(Der::TagSequence);
  w.AddOid(szOID_RSA_data);
  w.Begin(Der::TagSequence);
  w.AddOid(kDes3Oid);
  // The IV is written as the des-ede3-cbc parameters.
  w.Add(Der::TagOctetString, iv);
  w.End();
  // The ciphertext goes in a primitive [0] IMPLICIT, a form ParseEnvelope reads directly.
  w.Add(Der::ContextTag(0), body);
  w.End();
  w.End();
  w.End();
  w.End();
  Bytes msg = w.Take();
  int32_t rc = PutOutput(msg, out, outLength);
  return rc ? Fail(rc) : kOk;
}

MP3API int32_t DecryptBuffer(const void* in, int32_t inLength, void** out, int32_t* outLength) {
  if (int32_t f = Enter("DecryptBuffer")) return f;
  if (!in || inLength <= 0 || !out || !outLength) return Fail(kNullPointer);
  Envelope env;
  if (!ParseEnvelope(static_cast<const BYTE*>(in), static_cast<size_t>(inLength), env)) return Fail(kNotEncrypted);
  // Only 3DES with an 8-byte IV is accepted; anything else gives 116.
  if (env.cipherOid != kDes3Oid || env.iv.size() != 8) return Fail(116);
  // The recipient named by issuer and serial number first, then every loaded
  // key against every recipient.
  std::vector<KeyPtr> loaded;
  {
    std::lock_guard<std::recursive_mutex> g(MaterialLock());
    // The key list is copied under the lock, so the loops run without it while each KeyPtr stays
    // alive.
    loaded = TheMaterial().keys;
  }
  HCRYPTKEY session = 0;
  for (const auto& r : env.recipients)
    if (KeyPtr k = KeyForRecipient(r)) {
      session = UnwrapKey(*k, r.wrapped);
      if (session) break;
    }
  // The fallback tries every loaded key on each recipient; it also covers key-identifier
  // recipients and certificates that are not in the material.
  for (size_t i = 0; !session && i < env.recipients.size(); ++i)
    for (const auto& k : loaded)
      if ((session = UnwrapKey(*k, env.recipients[i].wrapped)) != 0) break;
  // If no key is loaded the result is kKeyNotLoaded; otherwise no key fitted and the result is
  // kDecrypt.
  if (!session) return Fail(loaded.empty() ? kKeyNotLoaded : kDecrypt);
  Bytes body = env.encrypted;
  DWORD len = static_cast<DWORD>(body.size());
  // The final CryptDecrypt strips the padding and shrinks len; for example, 24 bytes may become
  // 16. Bad padding fails and gives kDecrypt.
  bool ok = SetCbc(session, env.iv) && CryptDecrypt(session, 0, TRUE, 0, body.data(), &len);
  CryptDestroyKey(session);
  if (!ok) return Fail(kDecrypt);
  body.resize(len);
  int32_t rc = PutOutput(body, out, outLength);
  return rc ? Fail(rc) : kOk;
}
