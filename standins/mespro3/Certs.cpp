// Certificates, requests, names and revocation lists known to the toolkit.
#include <algorithm>
#include <cstring>
#include <ctime>
#include "DerCodec.h"
#include "Requests.h"
#include "Toolkit.h"

namespace mp3 {
namespace {

// The first field of each context handed out. AsCert and AsReq compare it, so a pointer to the
// other context kind is rejected. The free functions clear it to 0 before deleting.
constexpr uint32_t kCertMagic = 0x5452434D;  // "MCRT"
constexpr uint32_t kReqMagic = 0x5145524D;   // "MREQ"
// Counts of char* slots in the certificate and request information records; in a 32-bit build, 24
// pointers fill 96 bytes.
constexpr int kCertInfoSlots = 24;
constexpr int kReqInfoSlots = 12;
// The record sizes of the 32-bit toolkit: 96 bytes of certificate information.
static_assert(sizeof(void*) != 4 || kCertInfoSlots * sizeof(char*) == 96, "certificate information record");
// Extension OIDs: certificate parameter 9 and request parameter 8 read the first, and certificate
// parameter 10 reads the second.
const char* const kSignToolOid = "1.2.643.100.111";
const char* const kIssuerSignToolOid = "1.2.643.100.112";

struct CertContext {
  uint32_t magic = kCertMagic;
  CertPtr cert;
};
struct ReqContext {
  uint32_t magic = kReqMagic;
  Request req;
};

// Records code as the last error and returns it, so a call can end with "return Fail(x)" or, for
// pointer results, "return Fail(x), nullptr".
int32_t Fail(int32_t code) {
  SetLastErr(code);
  return code;
}

CertContext* AsCert(void* p) {
  auto* c = static_cast<CertContext*>(p);
  return c && c->magic == kCertMagic ? c : nullptr;
}
ReqContext* AsReq(void* p) {
  auto* r = static_cast<ReqContext*>(p);
  return r && r->magic == kReqMagic ? r : nullptr;
}

// The attributes of a DER name, in order.
struct NameAttr {
  std::string oid, value;  // value as UTF-8
};
// Decodes the name with CryptoAPI and flattens every RDN's attributes in order, so a multi-valued
// RDN yields several entries. Returns false for a null name, a non-positive length or a decode
// failure. out is appended to, not cleared.
bool DecodeName(const void* name, int32_t length, std::vector<NameAttr>& out) {
  if (!name || length <= 0) return false;
  CERT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, static_cast<const BYTE*>(name), static_cast<DWORD>(length),
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
    return false;
  for (DWORD i = 0; i < info->cRDN; ++i)
    for (DWORD j = 0; j < info->rgRDN[i].cRDNAttr; ++j) {
      CERT_RDN_ATTR& a = info->rgRDN[i].rgRDNAttr[j];
      // The first call asks for the length including the terminating zero, which is dropped after
      // the second call fills the string.
      DWORD n = CertRDNValueToStrW(a.dwValueType, &a.Value, nullptr, 0);
      std::wstring w(n, L'\0');
      CertRDNValueToStrW(a.dwValueType, &a.Value, w.data(), n);
      if (!w.empty() && w.back() == L'\0') w.pop_back();
      out.push_back({a.pszObjId, ToUtf8(w)});
    }
  LocalFree(info);
  return true;
}

// Hands out a NewBuffer copy of value together with its length; a null out or length pointer
// reports kNullPointer.
int32_t PutValue(const Bytes& value, void** out, int32_t* length) {
  if (!out || !length) return Fail(kNullPointer);
  *out = NewBuffer(value.data(), value.size());
  *length = static_cast<int32_t>(value.size());
  return kOk;
}

// The first string inside an extension value (a string or a SEQUENCE of
// them) as UTF-8 text: a BMPString is converted, other strings are taken as
// they are.
bool ExtensionText(const CERT_EXTENSION* ext, Bytes& text) {
  try {
    Der::Element e = Der::ReadSingle({ext->Value.pbData, ext->Value.cbData});
    // Only the first element of a SEQUENCE is taken.
    if (e.Tag == Der::TagSequence) e = Der::Reader(e.Content).Read();
    if (e.Tag == Der::TagBmpString) {
      std::wstring w;
      // BMPString content is big-endian UTF-16: bytes 0x04 0x1F give U+041F. An odd trailing byte
      // is ignored.
      for (size_t i = 0; i + 1 < e.Content.size(); i += 2)
        w.push_back(static_cast<wchar_t>((e.Content[i] << 8) | e.Content[i + 1]));
      std::string u = ToUtf8(w);
      text.assign(u.begin(), u.end());
      return true;
    }
    // For any other tag the content bytes are returned unchanged, whatever their encoding; a
    // malformed value gives false.
    text.assign(e.Content.begin(), e.Content.end());
    return true;
  } catch (const Der::EDerError&) {
    return false;
  }
}

// Formats the time as dd.mm.yyyy hh:mm:ss without any time-zone conversion.
std::string TimeText(const FILETIME& ft) {
  SYSTEMTIME st;
  FileTimeToSystemTime(&ft, &st);
  char b[32];
  snprintf(b, sizeof b, "%02u.%02u.%04u %02u:%02u:%02u", st.wDay, st.wMonth, st.wYear, st.wHour, st.wMinute,
           st.wSecond);
  return b;
}

// "Public Key Algorithm: <oid>" and the key's bytes in lines of 16, indented
// by eight blanks.
std::string PublicKeyText(const CERT_PUBLIC_KEY_INFO& spki) {
  std::string s = std::string("Public Key Algorithm: ") + spki.Algorithm.pszObjId + "\n";
  // Twenty key bytes give one line of 16 bytes and one of 4. Bytes are joined by ':', and the last
  // byte of a full line also ends with ':' because a byte follows it.
  for (DWORD i = 0; i < spki.PublicKey.cbData; i += 16) {
    s += "        ";
    for (DWORD j = i; j < std::min<DWORD>(i + 16, spki.PublicKey.cbData); ++j) {
      s += Hex(spki.PublicKey.pbData + j, 1, false);
      if (j + 1 < spki.PublicKey.cbData) s += ":";
    }
    s += "\n";
  }
  return s;
}

// Fills a zeroed record: slot 0 version (stored zero-based, so +1), 1 serial, 2–3 validity, 4–5
// issuer and subject, 18 common name, 20 key, 22 signature algorithm, and 23 a summary of them
// all. Other slots stay null; every text comes from NewText.
void FillCertInfo(const Cert& c, char** slots) {
  const CERT_INFO* ci = c.ctx->pCertInfo;
  slots[0] = NewText(std::to_string(ci->dwVersion + 1));
  slots[1] = NewText(c.serial);
  slots[2] = NewText(TimeText(ci->NotBefore));
  slots[3] = NewText(TimeText(ci->NotAfter));
  slots[4] = NewText(NameText(ci->Issuer));
  slots[5] = NewText(NameText(ci->Subject));
  std::vector<NameAttr> attrs;
  // The result is ignored; if decoding fails, slot 18 stays null.
  DecodeName(ci->Subject.pbData, static_cast<int32_t>(ci->Subject.cbData), attrs);
  for (const auto& a : attrs)
    if (a.oid == szOID_COMMON_NAME) {
      slots[18] = NewText(a.value);
      break;
    }
  std::string pk = PublicKeyText(ci->SubjectPublicKeyInfo);
  slots[20] = NewText(pk);
  std::string sig = std::string("Signature Algorithm: ") + ci->SignatureAlgorithm.pszObjId + "\n";
  slots[22] = NewText(sig);
  // Reuses the char* texts already placed in slots 2 to 5 to build the summary.
  std::string whole = "Serial Number: " + c.serial + "\nIssuer: " + slots[4] + "\nSubject: " + slots[5] +
                      "\nNot Before: " + slots[2] + "\nNot After: " + slots[3] + "\n" + pk + sig;
  slots[23] = NewText(whole);
}

// Takes the data as PemOrDer reads it under the "X509 CRL" label.
bool ReadCrl(const Bytes& data, Bytes& der) { return PemOrDer(data.data(), data.size(), "X509 CRL", der); }

// Lists regular files that match any of the patterns, as full paths. They are sorted, and a file
// matched by two patterns is kept once.
std::vector<std::string> FilesIn(const std::string& dir, std::initializer_list<const char*> patterns) {
  std::vector<std::string> out;
  std::string d = dir;
  // Adds a backslash only when dir lacks a trailing separator; an empty dir searches relative to
  // the current folder.
  if (!d.empty() && d.back() != '\\' && d.back() != '/') d += '\\';
  for (const char* p : patterns) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((d + p).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) continue;
    do {
      if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(d + fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Duplicates are judged by identical DER bytes, so adding the same certificate twice keeps one
// entry.
void AddUnique(std::vector<CertPtr>& list, const CertPtr& c) {
  for (const auto& o : list)
    if (o->der == c->der) return;
  list.push_back(c);
}

// Kind 0 treats source as a file name, and kind 4 parses length bytes. Any other kind, a null
// source or a non-positive length for kind 4 gives null.
CertPtr CertOf(int32_t kind, const void* source, int32_t length) {
  if (!source) return nullptr;
  if (kind == 0) return LoadCertFile(static_cast<const char*>(source));
  if (kind == 4 && length > 0) return ParseCert(static_cast<const BYTE*>(source), static_cast<size_t>(length));
  return nullptr;
}

}  // namespace

// Returns kOk or the first failure found, checking in order the validity period, the chain and
// then the revocation lists. The material lock is held over the chain and list checks so both see
// one set of authorities and lists.
int32_t CheckCertificate(PCCERT_CONTEXT cert, uint32_t verifyFlags) {
  // Verification flags of the stand-in: 1 skips the validity period, 2 the
  // issuer chain, 8 the revocation lists; other bits have no effect.
  if (!(verifyFlags & 1)) {
    LONG t = CertVerifyTimeValidity(nullptr, cert->pCertInfo);
    // CertVerifyTimeValidity gives a negative result before NotBefore and a positive one after
    // NotAfter.
    if (t < 0) return kNotYetValid;
    if (t > 0) return kExpired;
  }
  std::lock_guard<std::recursive_mutex> g(MaterialLock());
  const Material& m = TheMaterial();
  if (!(verifyFlags & 2)) {
    // Up the chain through the authorities added to the toolkit, each link's
    // signature checked, until a self-signed authority.
    PCCERT_CONTEXT current = cert;
    // Issuers are matched by name only, and the first authority with a matching subject is taken.
    // A self-signed leaf that is not itself an added authority yields kSelfSigned; any other
    // missing link yields kNoIssuer.
    for (int depth = 0;; ++depth) {
      bool selfSigned = CertCompareCertificateName(X509_ASN_ENCODING, &current->pCertInfo->Issuer,
                                                   &current->pCertInfo->Subject) != FALSE;
      PCCERT_CONTEXT issuer = nullptr;
      for (const auto& ca : m.cas)
        if (CertCompareCertificateName(X509_ASN_ENCODING, &current->pCertInfo->Issuer, &ca->ctx->pCertInfo->Subject)) {
          issuer = ca->ctx;
          break;
        }
      if (!issuer) return current == cert && selfSigned ? kSelfSigned : kNoIssuer;
      if (!CryptVerifyCertificateSignature(AesProvider(), X509_ASN_ENCODING, current->pbCertEncoded,
                                           current->cbCertEncoded, &issuer->pCertInfo->SubjectPublicKeyInfo))
        return kBadCertSignature;
      if (selfSigned) break;
      // The check comes after a self-signed top has ended the loop, so chains of up to nine
      // certificates pass; a tenth link returns 22.
      if (depth >= 8) return 22;  // chain too long
      current = issuer;
    }
  }
  if (!(verifyFlags & 8)) {
    // Each stored list is parsed again on every check, and unparsable entries are skipped.
    for (const auto& crlDer : m.crls) {
      PCCRL_CONTEXT crl =
          CertCreateCRLContext(X509_ASN_ENCODING, crlDer.data(), static_cast<DWORD>(crlDer.size()));
      if (!crl) continue;
      bool revoked = false;
      bool signedByIssuer = false;
      // A list counts only when some added authority with the list's issuer name verifies its
      // signature.
      for (const auto& ca : m.cas)
        if (CertCompareCertificateName(X509_ASN_ENCODING, &crl->pCrlInfo->Issuer, &ca->ctx->pCertInfo->Subject) &&
            CryptVerifyCertificateSignature(AesProvider(), X509_ASN_ENCODING, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                            &ca->ctx->pCertInfo->SubjectPublicKeyInfo))
          signedByIssuer = true;
      // Only lists issued under the certificate's issuer name are searched for its serial; the
      // first list that revokes it ends the check.
      if (signedByIssuer &&
          CertCompareCertificateName(X509_ASN_ENCODING, &crl->pCrlInfo->Issuer, &cert->pCertInfo->Issuer))
        for (DWORD i = 0; i < crl->pCrlInfo->cCRLEntry; ++i)
          if (CertCompareIntegerBlob(&crl->pCrlInfo->rgCRLEntry[i].SerialNumber, &cert->pCertInfo->SerialNumber))
            revoked = true;
      CertFreeCRLContext(crl);
      if (revoked) return kCertRevoked;
    }
  }
  return kOk;
}

// Reads a request as PEM or DER into req.der, then the signed wrapper via X509_CERT, which has the
// same outer shape, then the body by hand. Subject, key and extensions are kept as whole DER
// elements, tags included.
bool ParseRequest(const BYTE* p, size_t n, Request& req) {
  if (!p || !PemOrDer(p, n, "CERTIFICATE REQUEST", req.der)) return false;
  CERT_SIGNED_CONTENT_INFO* signedInfo = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_CERT, req.der.data(), static_cast<DWORD>(req.der.size()),
                           CRYPT_DECODE_ALLOC_FLAG | CRYPT_DECODE_NOCOPY_FLAG, nullptr, &signedInfo, &size))
    return false;
  // Copied because the decoded structure is freed on the next line.
  Bytes tbs(signedInfo->ToBeSigned.pbData, signedInfo->ToBeSigned.pbData + signedInfo->ToBeSigned.cbData);
  LocalFree(signedInfo);
  // CertificationRequestInfo ::= SEQUENCE { version INTEGER, subject Name,
  //   subjectPKInfo SubjectPublicKeyInfo, attributes [0] IMPLICIT SET OF Attribute }
  try {
    Der::Element info = Der::ReadSingle(tbs);
    if (info.Tag != Der::TagSequence) return false;
    Der::Reader r(info.Content);
    // The version is read and discarded.
    r.Read(Der::TagInteger);
    Der::ByteSpan subject = r.Read(Der::TagSequence).Whole;
    Der::ByteSpan spki = r.Read(Der::TagSequence).Whole;
    req.subject.assign(subject.begin(), subject.end());
    req.spki.assign(spki.begin(), spki.end());
    Der::Element attrs;
    // Without attributes req.extensions stays empty. Other attributes are skipped, and if
    // extensionRequest appears twice the last one wins.
    if (r.ReadOptional(Der::ContextConstructed(0), attrs)) {
      // Attribute ::= SEQUENCE { type OID, values SET }; extensionRequest holds Extensions.
      Der::Reader ar(attrs.Content);
      while (!ar.AtEnd()) {
        Der::Reader one = ar.Enter(Der::TagSequence);
        std::string oid = one.ReadOid();
        Der::Element values = one.Read(Der::TagSet);
        if (oid == szOID_RSA_certExtensions) {
          // Only the first value in the SET is used.
          Der::ByteSpan exts = Der::Reader(values.Content).Read(Der::TagSequence).Whole;
          req.extensions.assign(exts.begin(), exts.end());
        }
      }
    }
  } catch (const Der::EDerError&) {
    return false;
  }
  return true;
}

// Decodes the stored key into a LocalAlloc'd structure that the caller must LocalFree.
bool RequestSpki(const Request& req, CERT_PUBLIC_KEY_INFO*& spki) {
  DWORD size = 0;
  return CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, req.spki.data(),
                             static_cast<DWORD>(req.spki.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &spki, &size) !=
         FALSE;
}

}  // namespace mp3

using namespace mp3;

// --- contexts ---------------------------------------------------------------

MP3API void* MP_GetCertificateContext(int32_t kind, const void* source, int32_t length) {
  // A nonzero result from Enter ends each call at once: pointer and count results give null or 0,
  // and int32_t results return that code.
  if (Enter("MP_GetCertificateContext")) return nullptr;
  CertPtr c = CertOf(kind, source, length);
  // With a non-null source the failure is reported as a decode error, even when the kind is
  // unsupported.
  if (!c) return Fail(source ? kDecodeCertificate : kNullPointer), nullptr;
  auto* ctx = new CertContext;
  ctx->cert = c;
  SetLastErr(kOk);
  return ctx;
}

MP3API int32_t MP_FreeCertificateContext(void* ctx) {
  if (int32_t f = Enter("MP_FreeCertificateContext")) return f;
  CertContext* c = AsCert(ctx);
  if (!c) return Fail(kNullPointer);
  c->magic = 0;
  delete c;
  return kOk;
}

// Parameter 6 is the index-th enhanced key usage OID, 7 and 8 are the subject and issuer DER
// names, and 9 and 10 are the texts of the two extensions. index matters only for 6.
MP3API int32_t MP_GetCertificateContextParam(void* ctx, int32_t id, int32_t index, void** value, int32_t* length) {
  if (int32_t f = Enter("MP_GetCertificateContextParam")) return f;
  CertContext* c = AsCert(ctx);
  if (!c || !value || !length) return Fail(kNullPointer);
  const CERT_INFO* ci = c->cert->ctx->pCertInfo;
  switch (id) {
    case 6: {
      DWORD size = 0;
      // The first call sizes the buffer; a certificate without the extension reports
      // kExtensionNotFound.
      if (!CertGetEnhancedKeyUsage(c->cert->ctx, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size))
        return Fail(kExtensionNotFound);
      Bytes b(size);
      auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(b.data());
      if (!CertGetEnhancedKeyUsage(c->cert->ctx, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size) || index < 0 ||
          static_cast<DWORD>(index) >= usage->cUsageIdentifier)
        return Fail(kExtensionNotFound);
      const char* oid = usage->rgpszUsageIdentifier[index];
      // The OID is returned without a terminating zero, and length counts only its characters.
      return PutValue(Bytes(oid, oid + strlen(oid)), value, length);
    }
    case 7:
      return PutValue(Bytes(ci->Subject.pbData, ci->Subject.pbData + ci->Subject.cbData), value, length);
    case 8:
      return PutValue(Bytes(ci->Issuer.pbData, ci->Issuer.pbData + ci->Issuer.cbData), value, length);
    case 9:
    case 10: {
      CERT_EXTENSION* ext = CertFindExtension(id == 9 ? kSignToolOid : kIssuerSignToolOid, ci->cExtension,
                                              ci->rgExtension);
      Bytes text;
      if (!ext || !ExtensionText(ext, text)) return Fail(kExtensionNotFound);
      return PutValue(text, value, length);
    }
    default:
      return Fail(kParamNotFound);
  }
}

MP3API void* MP_GetRequestContext(int32_t kind, const void* source, int32_t length) {
  if (Enter("MP_GetRequestContext")) return nullptr;
  Bytes data;
  if (!source) return Fail(kNullPointer), nullptr;
  if (kind == 0) {
    // Kind 0 reads a file and reports 197 when that fails; kind 4 copies length bytes.
    // ParseRequest then decides whether the data is a request.
    if (!ReadWholeFile(static_cast<const char*>(source), data)) return Fail(197), nullptr;
  } else if (kind == 4 && length > 0) {
    data.assign(static_cast<const BYTE*>(source), static_cast<const BYTE*>(source) + length);
  } else {
    return Fail(kNullPointer), nullptr;
  }
  auto* ctx = new ReqContext;
  if (!ParseRequest(data.data(), data.size(), ctx->req)) {
    delete ctx;
    return Fail(kDecodeRequest), nullptr;
  }
  SetLastErr(kOk);
  return ctx;
}

MP3API int32_t MP_FreeRequestContext(void* ctx) {
  if (int32_t f = Enter("MP_FreeRequestContext")) return f;
  ReqContext* r = AsReq(ctx);
  if (!r) return Fail(kNullPointer);
  r->magic = 0;
  delete r;
  return kOk;
}

// The index is unused. Parameter 7 gives the subject DER, 8 the text of the kSignToolOid extension
// requested (213 when it is absent), and 10 the whole request DER.
MP3API int32_t MP_GetRequestContextParam(void* ctx, int32_t id, int32_t, void** value, int32_t* length) {
  if (int32_t f = Enter("MP_GetRequestContextParam")) return f;
  ReqContext* r = AsReq(ctx);
  if (!r || !value || !length) return Fail(kNullPointer);
  switch (id) {
    case 7:
      return PutValue(r->req.subject, value, length);
    case 8: {
      CERT_EXTENSIONS* exts = nullptr;
      DWORD size = 0;
      Bytes text;
      bool found = false;
      if (!r->req.extensions.empty() &&
          CryptDecodeObjectEx(X509_ASN_ENCODING, X509_EXTENSIONS, r->req.extensions.data(),
                              static_cast<DWORD>(r->req.extensions.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &exts,
                              &size)) {
        CERT_EXTENSION* ext = CertFindExtension(kSignToolOid, exts->cExtension, exts->rgExtension);
        found = ext && ExtensionText(ext, text);
        LocalFree(exts);
      }
      if (!found) return Fail(213);
      return PutValue(text, value, length);
    }
    case 10:
      return PutValue(r->req.der, value, length);
    default:
      return Fail(kParamNotFound);
  }
}

// --- names ------------------------------------------------------------------

MP3API int32_t GetX509NameAttributeNumber(const void* name, int32_t length) {
  if (Enter("GetX509NameAttributeNumber")) return 0;
  std::vector<NameAttr> attrs;
  if (!DecodeName(name, length, attrs)) return Fail(kBadName), 0;
  SetLastErr(kOk);
  // 0 is returned both on failure and for an empty name; only the last error tells them apart.
  return static_cast<int32_t>(attrs.size());
}

MP3API char* GetX509NameAttribute(const void* name, int32_t length, const char* oid) {
  if (Enter("GetX509NameAttribute")) return nullptr;
  // A fault of one attribute: "GetX509NameAttribute:<OID>".
  if (oid && Enter((std::string("GetX509NameAttribute:") + oid).c_str())) return nullptr;
  std::vector<NameAttr> attrs;
  // A null oid reports kNullPointer, and a name that cannot be decoded reports kBadName.
  if (!oid || !DecodeName(name, length, attrs)) return Fail(oid ? kBadName : kNullPointer), nullptr;
  // The first attribute with the OID wins, so of two common names the first is returned.
  for (const auto& a : attrs)
    if (a.oid == oid) {
      SetLastErr(kOk);
      return NewText(a.value);
    }
  return Fail(kParamNotFound), nullptr;
}

MP3API char* GetX509NameAttributeOID(const void* name, int32_t length, int32_t index) {
  if (Enter("GetX509NameAttributeOID")) return nullptr;
  std::vector<NameAttr> attrs;
  if (!DecodeName(name, length, attrs)) return Fail(kBadName), nullptr;
  // index counts attributes across all RDNs, in DecodeName order.
  if (index < 0 || static_cast<size_t>(index) >= attrs.size()) return Fail(kIndexOutOfRange), nullptr;
  SetLastErr(kOk);
  return NewText(attrs[static_cast<size_t>(index)].oid);
}

MP3API char* GetX509NameAttributeValue(const void* name, int32_t length, int32_t index) {
  if (Enter("GetX509NameAttributeValue")) return nullptr;
  std::vector<NameAttr> attrs;
  if (!DecodeName(name, length, attrs)) return Fail(kBadName), nullptr;
  if (index < 0 || static_cast<size_t>(index) >= attrs.size()) return Fail(kIndexOutOfRange), nullptr;
  SetLastErr(kOk);
  return NewText(attrs[static_cast<size_t>(index)].value);
}

// --- information records ------------------------------------------------------

MP3API int32_t GetCertificateInfoBufferEx(const void* cert, int32_t length, void* info) {
  if (int32_t f = Enter("GetCertificateInfoBufferEx")) return f;
  if (!cert || length <= 0 || !info) return Fail(kNullPointer);
  CertPtr c = ParseCert(static_cast<const BYTE*>(cert), static_cast<size_t>(length));
  if (!c) return Fail(kDecodeCertificate);
  // The caller's record must hold kCertInfoSlots pointers. It is zeroed before filling, so texts
  // from an earlier fill must be released with FreeCertificateInfo first.
  memset(info, 0, kCertInfoSlots * sizeof(char*));
  FillCertInfo(*c, static_cast<char**>(info));
  return kOk;
}

MP3API int32_t GetCertificateInfoEx(const char* file, void* info) {
  if (int32_t f = Enter("GetCertificateInfoEx")) return f;
  if (!file || !info) return Fail(kNullPointer);
  CertPtr c = LoadCertFile(file);
  if (!c) return Fail(kReadCertificate);
  // Same filling as the buffer form, but reads the certificate from a file and reports
  // kReadCertificate on failure.
  memset(info, 0, kCertInfoSlots * sizeof(char*));
  FillCertInfo(*c, static_cast<char**>(info));
  return kOk;
}

MP3API int32_t FreeCertificateInfo(void* info) {
  if (int32_t f = Enter("FreeCertificateInfo")) return f;
  if (!info) return Fail(kNullPointer);
  auto** slots = static_cast<char**>(info);
  // Each slot is set to null after release; the record itself stays with the caller.
  for (int i = 0; i < kCertInfoSlots; ++i) {
    DeleteBuffer(slots[i]);
    slots[i] = nullptr;
  }
  return kOk;
}

MP3API int32_t GetRequestInfoBuffer(const void* request, int32_t length, void** info) {
  if (int32_t f = Enter("GetRequestInfoBuffer")) return f;
  if (!request || length <= 0 || !info) return Fail(kNullPointer);
  Request req;
  CERT_PUBLIC_KEY_INFO* spki = nullptr;
  if (!ParseRequest(static_cast<const BYTE*>(request), static_cast<size_t>(length), req) || !RequestSpki(req, spki))
    return Fail(kDecodeRequest);
  // Unlike the certificate record, this one is allocated here and returned through info. Slot 0
  // holds the subject, 9 the key and 11 the summary. FreeRequestInfo releases the slots and the
  // record.
  auto** slots = static_cast<char**>(NewBuffer(nullptr, kReqInfoSlots * sizeof(char*)));
  // The blob points into req.subject, which lives until the end of the call.
  CERT_NAME_BLOB name{static_cast<DWORD>(req.subject.size()), req.subject.data()};
  slots[0] = NewText(NameText(name));
  std::string pk = PublicKeyText(*spki);
  LocalFree(spki);
  slots[9] = NewText(pk);
  slots[11] = NewText(std::string("Subject: ") + slots[0] + "\n" + pk);
  *info = slots;
  return kOk;
}

MP3API int32_t FreeRequestInfo(void* info) {
  if (int32_t f = Enter("FreeRequestInfo")) return f;
  if (!info) return Fail(kNullPointer);
  auto** slots = static_cast<char**>(info);
  // Releases all twelve slots, then the record that GetRequestInfoBuffer allocated.
  for (int i = 0; i < kReqInfoSlots; ++i) DeleteBuffer(slots[i]);
  DeleteBuffer(slots);
  return kOk;
}

MP3API int32_t CertAndRequestMatchBuffer(const void* cert, int32_t certLength, const void* request,
                                         int32_t requestLength) {
  if (Enter("CertAndRequestMatchBuffer")) return 0;
  if (!cert || !request || certLength <= 0 || requestLength <= 0) return Fail(kNullPointer), 0;
  CertPtr c = ParseCert(static_cast<const BYTE*>(cert), static_cast<size_t>(certLength));
  if (!c) return Fail(kDecodeCertificate), 0;
  Request req;
  CERT_PUBLIC_KEY_INFO* spki = nullptr;
  if (!ParseRequest(static_cast<const BYTE*>(request), static_cast<size_t>(requestLength), req) ||
      !RequestSpki(req, spki))
    return Fail(kDecodeRequest), 0;
  // The result is 1 only when the certificate's public key equals the request's; a mismatch gives
  // 0 with kKeyNotLoaded.
  BOOL same = CertComparePublicKeyInfo(X509_ASN_ENCODING, &c->ctx->pCertInfo->SubjectPublicKeyInfo, spki);
  LocalFree(spki);
  if (!same) return Fail(kKeyNotLoaded), 0;
  SetLastErr(kOk);
  return 1;
}

// --- single facts of a certificate ---------------------------------------------

MP3API char* GetCRLIssuer(const char* file) {
  if (Enter("GetCRLIssuer")) return nullptr;
  Bytes data, crlDer;
  // A null name and an unreadable file both report 153.
  if (!file || !ReadWholeFile(file, data)) return Fail(153), nullptr;
  if (!ReadCrl(data, crlDer)) return Fail(kDecodeCrl), nullptr;
  PCCRL_CONTEXT crl = CertCreateCRLContext(X509_ASN_ENCODING, crlDer.data(), static_cast<DWORD>(crlDer.size()));
  if (!crl) return Fail(kDecodeCrl), nullptr;
  std::string issuer = NameText(crl->pCrlInfo->Issuer);
  CertFreeCRLContext(crl);
  return NewText(issuer);
}

MP3API void* GetCertificateBySerial(const char* serial, int32_t* length) {
  if (Enter("GetCertificateBySerial")) return nullptr;
  if (!serial || !length) return Fail(kNullPointer), nullptr;
  // On success, length receives the DER size and the caller gets a NewBuffer copy of the DER.
  CertPtr c = FindCertBySerial(serial);
  if (!c) return Fail(kReadCertificate), nullptr;
  *length = static_cast<int32_t>(c->der.size());
  return NewBuffer(c->der.data(), c->der.size());
}

MP3API char* GetCertificateSerialBuffer(const void* cert, int32_t length) {
  if (Enter("GetCertificateSerialBuffer")) return nullptr;
  CertPtr c = CertOf(4, cert, length);
  if (!c) return Fail(kDecodeCertificate), nullptr;
  return NewText(c->serial);
}

MP3API char* GetCertificateSerial(const char* file) {
  if (Enter("GetCertificateSerial")) return nullptr;
  CertPtr c = CertOf(0, file, 0);
  if (!c) return Fail(kReadCertificate), nullptr;
  return NewText(c->serial);
}

MP3API char* GetCertificateSubjectBuffer(const void* cert, int32_t length) {
  if (Enter("GetCertificateSubjectBuffer")) return nullptr;
  CertPtr c = CertOf(4, cert, length);
  if (!c) return Fail(kDecodeCertificate), nullptr;
  return NewText(NameText(c->ctx->pCertInfo->Subject));
}

MP3API char* GetCertPublicKeyAlgorithmBuffer(const void* cert, int32_t length) {
  if (Enter("GetCertPublicKeyAlgorithmBuffer")) return nullptr;
  CertPtr c = CertOf(4, cert, length);
  if (!c) return Fail(kDecodeCertificate), nullptr;
  return NewText(c->ctx->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
}

MP3API int32_t VerifyCertificate(const char* file) {
  if (int32_t f = Enter("VerifyCertificate")) return f;
  CertPtr c = CertOf(0, file, 0);
  if (!c) return Fail(kReadCertificate);
  // The flags come from the current settings snapshot, and any failing code is also recorded as
  // the last error.
  int32_t rc = CheckCertificate(c->ctx, SettingsSnapshot().verifyFlags);
  return rc ? Fail(rc) : kOk;
}

MP3API int32_t VerifyCertificateBuffer(const void* cert, int32_t length) {
  if (int32_t f = Enter("VerifyCertificateBuffer")) return f;
  CertPtr c = CertOf(4, cert, length);
  if (!c) return Fail(kDecodeCertificate);
  int32_t rc = CheckCertificate(c->ctx, SettingsSnapshot().verifyFlags);
  return rc ? Fail(rc) : kOk;
}

// --- certificates, authorities and revocation lists added to the toolkit ----------

MP3API int32_t AddCertificateFromBuffer(const void* cert, int32_t length) {
  if (int32_t f = Enter("AddCertificateFromBuffer")) return f;
  CertPtr c = CertOf(4, cert, length);
  if (!c) return Fail(cert ? kDecodeCertificate : kNullPointer);
  std::lock_guard<std::recursive_mutex> g(MaterialLock());
  // Goes only into the certificate list; chain checks search cas, not this list.
  AddUnique(TheMaterial().certs, c);
  return kOk;
}

MP3API int32_t AddCertificate(const char* file) {
  if (int32_t f = Enter("AddCertificate")) return f;
  CertPtr c = CertOf(0, file, 0);
  if (!c) return Fail(file ? kReadCertificate : kNullPointer);
  std::lock_guard<std::recursive_mutex> g(MaterialLock());
  AddUnique(TheMaterial().certs, c);
  return kOk;
}

MP3API int32_t AddCAFromBuffer(const void* cert, int32_t length) {
  if (int32_t f = Enter("AddCAFromBuffer")) return f;
  CertPtr c = CertOf(4, cert, length);
  // An authority that cannot be decoded reports 183 rather than kDecodeCertificate.
  if (!c) return Fail(cert ? 183 : kNullPointer);
  std::lock_guard<std::recursive_mutex> g(MaterialLock());
  AddUnique(TheMaterial().cas, c);
  return kOk;
}

MP3API int32_t AddCAs(const char* dir) {
  if (int32_t f = Enter("AddCAs")) return f;
  if (!dir) return Fail(kNullPointer);
  int added = 0;
  // Files that fail to load are skipped. kNoCaFile is reported only when no file loaded; a
  // duplicate that AddUnique ignores still counts as added.
  for (const auto& file : FilesIn(dir, {"*.cer", "*.crt", "*.pem", "*.der"})) {
    CertPtr c = LoadCertFile(file);
    if (!c) continue;
    // The lock is taken per file, so reading the files happens outside it.
    std::lock_guard<std::recursive_mutex> g(MaterialLock());
    AddUnique(TheMaterial().cas, c);
    ++added;
  }
  return added ? kOk : Fail(kNoCaFile);
}

MP3API int32_t ClearCAs() {
  if (int32_t f = Enter("ClearCAs")) return f;
  std::lock_guard<std::recursive_mutex> g(MaterialLock());
  // Only authorities are cleared; added certificates and revocation lists remain.
  TheMaterial().cas.clear();
  return kOk;
}

MP3API int32_t AddCRLs(const char* dir) {
  if (int32_t f = Enter("AddCRLs")) return f;
  if (!dir) return Fail(kNullPointer);
  // Each file must read as a revocation list and parse before its DER is stored, and failures are
  // skipped silently. The result is always kOk, and adding the same folder again stores the lists
  // a second time.
  for (const auto& file : FilesIn(dir, {"*.crl", "*.pem"})) {
    Bytes data, der;
    if (!ReadWholeFile(file, data) || !ReadCrl(data, der)) continue;
    PCCRL_CONTEXT crl = CertCreateCRLContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!crl) continue;
    CertFreeCRLContext(crl);
    std::lock_guard<std::recursive_mutex> g(MaterialLock());
    TheMaterial().crls.push_back(der);
  }
  return kOk;
}
