// Making certificate requests: the distinguished name and extensions set
// before the call, the key of the last generation, and the "buffer:\" answer.
#include "Requests.h"
#include <cstdio>
#include <cstring>
#include "DerCodec.h"
#include "Keys.h"

namespace mp3 {
namespace {

struct NameValue {
  std::string oid;
  std::wstring value;
  DWORD type;
};
struct Extension {
  std::string oid;
  bool critical;
  Bytes value;
};
struct RequestState {
  std::mutex lock;
  std::vector<NameValue> name;
  uint32_t keyUsage = 0;
  bool keyUsageSet = false, keyUsageCritical = false, signTool = false;
  std::vector<std::pair<std::string, bool>> eku, policies;
};
RequestState& TheRequest() {
  static RequestState s;
  return s;
}

// Object identifier given to the extension that SetSubjectSignTool switches on; its value is the
// UTF8String text of kSignToolName.
const char* const kSignToolOid = "1.2.643.100.111";
const char* const kSignToolName = "mespro3 stand-in";

// Records the code as the thread's last error and returns it, so callers can write "return
// Fail(code)".
int32_t Fail(int32_t code) {
  SetLastErr(code);
  return code;
}

// Appends one attribute to the pending name and never replaces one: calling SetCommonName twice
// gives two CN attributes. The UTF-8 text is widened here because EncodeName uses the wide-string
// name encoder. Nothing is added when either pointer is null.
int32_t AddName(const char* oid, const char* utf8, DWORD type) {
  if (!oid || !utf8) return Fail(kNullPointer);
  std::lock_guard<std::mutex> g(TheRequest().lock);
  TheRequest().name.push_back({oid, Wide(utf8, CP_UTF8), type});
  return kOk;
}

// Uses the usual two-call CryptoAPI pattern: first ask for the size, then encode. The second
// resize matters because the second call may report a smaller length than the first.
bool Encode(LPCSTR type, const void* value, Bytes& out) {
  DWORD n = 0;
  if (!CryptEncodeObject(X509_ASN_ENCODING, type, value, nullptr, &n)) return false;
  out.resize(n);
  if (!CryptEncodeObject(X509_ASN_ENCODING, type, value, out.data(), &n)) return false;
  out.resize(n);
  return true;
}

// Each attribute becomes its own single-attribute RDN, in the order the Set calls were made. The
// CERT_RDN_ATTR entries point into the strings of values, so values must stay unchanged until
// Encode returns. BuildRequest keeps it stable by holding the request lock. cbData is a byte
// count, so "RU" gives 2 wide chars and 4 bytes.
bool EncodeName(const std::vector<NameValue>& values, Bytes& out) {
  std::vector<CERT_RDN_ATTR> attrs(values.size());
  std::vector<CERT_RDN> rdns(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    attrs[i].pszObjId = const_cast<LPSTR>(values[i].oid.c_str());
    attrs[i].dwValueType = values[i].type;
    attrs[i].Value.pbData = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(values[i].value.c_str()));
    attrs[i].Value.cbData = static_cast<DWORD>(values[i].value.size() * sizeof(wchar_t));
    rdns[i] = {1, &attrs[i]};
  }
  CERT_NAME_INFO info{static_cast<DWORD>(rdns.size()), rdns.data()};
  return Encode(X509_UNICODE_NAME, &info, out);
}

// Extensions of the request from the settings made since ResetExtensions.
bool BuildExtensions(std::vector<Extension>& exts) {
  // Reads the shared state without locking, so the caller must already hold TheRequest().lock, as
  // BuildRequest does. Extensions come out in a fixed order: key usage, extended key usage,
  // policies, sign tool.
  RequestState& s = TheRequest();
  if (s.keyUsageSet) {
    // Toolkit key-usage bits 1..256 are the KeyUsage bits 0..8.
    BYTE bits[2] = {0, 0};
    // Toolkit bit 1<<i becomes KeyUsage bit i, which sits at bit 7-(i%8) of byte i/8. For example,
    // mask 5 (bits 0 and 2) gives bits[0] = 0x80|0x20 = 0xA0, so one byte. Mask 256 sets bits[1] =
    // 0x80, so two bytes.
    for (int i = 0; i < 9; ++i)
      if (s.keyUsage & (1u << i)) bits[i / 8] |= static_cast<BYTE>(0x80 >> (i % 8));
    // The blob is one byte long unless bit 8 was set. The unused-bit count passed here is 0.
    CRYPT_BIT_BLOB blob{bits[1] ? 2u : 1u, bits, 0};
    Extension e{szOID_KEY_USAGE, s.keyUsageCritical, {}};
    if (!Encode(X509_KEY_USAGE, &blob, e.value)) return false;
    exts.push_back(e);
  }
  // All added EKU OIDs go into one extension, with duplicates kept. The extension is critical if
  // any single AddExtendedKeyUsage call asked for critical.
  if (!s.eku.empty()) {
    std::vector<LPSTR> oids;
    bool critical = false;
    for (auto& u : s.eku) {
      oids.push_back(const_cast<LPSTR>(u.first.c_str()));
      critical = critical || u.second;
    }
    CERT_ENHKEY_USAGE usage{static_cast<DWORD>(oids.size()), oids.data()};
    Extension e{szOID_ENHANCED_KEY_USAGE, critical, {}};
    if (!Encode(X509_ENHANCED_KEY_USAGE, &usage, e.value)) return false;
    exts.push_back(e);
  }
  // Policies are encoded as bare OIDs with no qualifiers. As with EKU, one critical entry makes
  // the whole extension critical.
  if (!s.policies.empty()) {
    std::vector<CERT_POLICY_INFO> infos;
    bool critical = false;
    for (auto& p : s.policies) {
      infos.push_back({const_cast<LPSTR>(p.first.c_str()), 0, nullptr});
      critical = critical || p.second;
    }
    CERT_POLICIES_INFO policies{static_cast<DWORD>(infos.size()), infos.data()};
    Extension e{szOID_CERT_POLICIES, critical, {}};
    if (!Encode(X509_CERT_POLICIES, &policies, e.value)) return false;
    exts.push_back(e);
  }
  if (s.signTool) {
    std::string tool = kSignToolName;
    // The value is built by hand as a DER UTF8String with the Der helpers, not through
    // CryptEncodeObject.
    exts.push_back({kSignToolOid, false, Der::EncodeElement(Der::TagUtf8String, Bytes(tool.begin(), tool.end()))});
  }
  return true;
}

// CertificationRequest of the key in prov, signed with SHA-256 and RSA.
int32_t BuildRequest(HCRYPTPROV prov, Bytes& request) {
  // The request lock is held for the whole build, so the name and extension settings can't change
  // between encoding the subject and encoding the extensions.
  Bytes subject, spki;
  std::lock_guard<std::mutex> g(TheRequest().lock);
  // An empty name is refused with kBadName before any key work is done.
  if (TheRequest().name.empty() || !EncodeName(TheRequest().name, subject)) return kBadName;
  DWORD n = 0;
  // The exported CERT_PUBLIC_KEY_INFO has pointers into pkBuf itself. pkBuf must therefore outlive
  // the re-encoding into DER bytes (spki), which AddRaw can then copy in as-is.
  if (!CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &n)) return kCreateRequest;
  Bytes pkBuf(n);
  auto* pk = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(pkBuf.data());
  if (!CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, pk, &n) ||
      !Encode(X509_PUBLIC_KEY_INFO, pk, spki))
    return kCreateRequest;
  std::vector<Extension> exts;
  if (!BuildExtensions(exts)) return kCreateRequest;
  Bytes info;
  try {
    // CertificationRequestInfo ::= SEQUENCE { version 0, subject, subjectPKInfo,
    //   [0] { Attribute ::= SEQUENCE { extensionRequest, SET { Extensions } } } }
    Der::Writer w;
    w.Begin(Der::TagSequence);
    w.AddUInt32(0);
    w.AddRaw(subject);
    w.AddRaw(spki);
    // The [0] attributes element is always written, even when there are no extensions; then it is
    // just empty.
    w.Begin(Der::ContextConstructed(0));
    // The extensionRequest attribute holds one SET with the whole Extensions SEQUENCE. The ce
    // entries point into exts, which stays alive until the Encode below.
    if (!exts.empty()) {
      std::vector<CERT_EXTENSION> ce;
      for (auto& e : exts)
        ce.push_back({const_cast<LPSTR>(e.oid.c_str()), e.critical, {static_cast<DWORD>(e.value.size()), e.value.data()}});
      CERT_EXTENSIONS all{static_cast<DWORD>(ce.size()), ce.data()};
      Bytes encoded;
      if (!Encode(X509_EXTENSIONS, &all, encoded)) return kCreateRequest;
      // Each Begin needs a matching End. The two Ends here close the SET and the attribute
      // SEQUENCE, and the two after the block close [0] and CertificationRequestInfo.
      w.Begin(Der::TagSequence);
      w.AddOid(szOID_RSA_certExtensions);
      w.Begin(Der::TagSet);
      w.AddRaw(encoded);
      w.End();
      w.End();
    }
    w.End();
    w.End();
    info = w.Take();
  } catch (const Der::EDerError&) {
    return kAsn1Encode;
  }
  // SHA-256 with RSA is fixed here; it doesn't depend on SetDigestAlgorithm.
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(szOID_RSA_SHA256RSA), {0, nullptr}};
  n = 0;
  // Another size query, then the signature. Both failures return 147.
  if (!CryptSignCertificate(prov, AT_SIGNATURE, X509_ASN_ENCODING, info.data(), static_cast<DWORD>(info.size()), &alg,
                            nullptr, nullptr, &n))
    return 147;
  Bytes sig(n);
  if (!CryptSignCertificate(prov, AT_SIGNATURE, X509_ASN_ENCODING, info.data(), static_cast<DWORD>(info.size()), &alg,
                            nullptr, sig.data(), &n))
    return 147;
  sig.resize(n);
  // The request is wrapped as the signed-content SEQUENCE { info, algorithm, signature }.
  // X509_CERT encodes that outer shape, whatever the inner content is.
  CERT_SIGNED_CONTENT_INFO signedInfo{{static_cast<DWORD>(info.size()), info.data()},
                                      alg,
                                      {static_cast<DWORD>(sig.size()), sig.data(), 0}};
  return Encode(X509_CERT, &signedInfo, request) ? kOk : kAsn1Encode;
}

// The key a request is made for: the key just generated when it lives at the
// named place, else the (first) key found there.
int32_t RequestKey(const char* pseDir, const char* keyFile, KeyPtr& key) {
  // The generated key takes priority, but only when it sits at the place asked for. The file case
  // compares whole paths without case. The directory case is a case-insensitive prefix test, with
  // the file path strictly longer than the directory path. A named file wins over the directory
  // when both are given.
  KeyPtr pending = PendingKey();
  std::string wantFile = keyFile && *keyFile ? LocalPath(keyFile) : std::string();
  std::string wantDir = pseDir && *pseDir ? LocalPath(pseDir) : std::string();
  if (pending) {
    const std::string& f = pending->file;
    bool inDir = !wantDir.empty() && f.size() > wantDir.size() && _strnicmp(f.c_str(), wantDir.c_str(), wantDir.size()) == 0;
    if ((!wantFile.empty() && _stricmp(f.c_str(), wantFile.c_str()) == 0) || (wantFile.empty() && inDir)) {
      key = pending;
      return kOk;
    }
  }
  // When the pending key doesn't match, keyFile alone or every key file in pseDir is a candidate.
  // Only the first one is used.
  std::vector<std::string> files;
  if (!wantFile.empty())
    files.push_back(wantFile);
  else if (!wantDir.empty())
    files = KeyFilesIn(wantDir);
  // No file named and no directory named, or a directory with no key files, ends here with 171. A
  // file that can't be read gives 172.
  if (files.empty()) return 171;
  KeyFile k;
  if (!ReadKeyFile(files[0], k)) return 172;
  // OpenKey gets the text the caller passed (keyFile or pseDir), not its LocalPath form.
  return OpenKey(k, !wantFile.empty() ? keyFile : pseDir, key);
}

// "buffer:\<hex address>": the 64-character text buffer that receives
// "POINTER=<hex> LENGTH=<decimal>" of a request held in toolkit memory.
char* BufferTarget(const char* reqFile) {
  // The prefix check ignores case and covers the 8 characters of "buffer:\". Text after it is read
  // as hex; for example "buffer:\1A2B" gives 0x1A2B. A missing or zero number returns nullptr, and
  // the caller then treats reqFile as a file path.
  if (_strnicmp(reqFile, "buffer:\\", 8) != 0) return nullptr;
  unsigned long long v = 0;
  if (sscanf(reqFile + 8, "%llx", &v) != 1 || v == 0) return nullptr;
  return reinterpret_cast<char*>(static_cast<uintptr_t>(v));
}

}  // namespace
}  // namespace mp3

using namespace mp3;

MP3API int32_t ResetDistinguishedName() {
  // Each export first calls Enter; a non-zero result is an injected fault and is returned at once.
  // Only the name is cleared; extensions are left as they were.
  if (int32_t f = Enter("ResetDistinguishedName")) return f;
  std::lock_guard<std::mutex> g(TheRequest().lock);
  TheRequest().name.clear();
  return kOk;
}

MP3API int32_t SetCountry(const char* v) {
  if (int32_t f = Enter("SetCountry")) return f;
  // Country is encoded as a PrintableString and email as an IA5String. The other named attributes,
  // and any OID given to SetDistinguishedNameAttribute, use UTF8String.
  return AddName(szOID_COUNTRY_NAME, v, CERT_RDN_PRINTABLE_STRING);
}
MP3API int32_t SetStateOrProvince(const char* v) {
  if (int32_t f = Enter("SetStateOrProvince")) return f;
  return AddName(szOID_STATE_OR_PROVINCE_NAME, v, CERT_RDN_UTF8_STRING);
}
MP3API int32_t SetLocality(const char* v) {
  if (int32_t f = Enter("SetLocality")) return f;
  return AddName(szOID_LOCALITY_NAME, v, CERT_RDN_UTF8_STRING);
}
MP3API int32_t SetOrganization(const char* v) {
  if (int32_t f = Enter("SetOrganization")) return f;
  return AddName(szOID_ORGANIZATION_NAME, v, CERT_RDN_UTF8_STRING);
}
MP3API int32_t SetOrganizationalUnit(const char* v) {
  if (int32_t f = Enter("SetOrganizationalUnit")) return f;
  return AddName(szOID_ORGANIZATIONAL_UNIT_NAME, v, CERT_RDN_UTF8_STRING);
}
MP3API int32_t SetCommonName(const char* v) {
  if (int32_t f = Enter("SetCommonName")) return f;
  return AddName(szOID_COMMON_NAME, v, CERT_RDN_UTF8_STRING);
}
MP3API int32_t SetEmailAddress(const char* v) {
  if (int32_t f = Enter("SetEmailAddress")) return f;
  return AddName(szOID_RSA_emailAddr, v, CERT_RDN_IA5_STRING);
}
MP3API int32_t SetTitle(const char* v) {
  if (int32_t f = Enter("SetTitle")) return f;
  return AddName(szOID_TITLE, v, CERT_RDN_UTF8_STRING);
}
MP3API int32_t SetDistinguishedNameAttribute(const char* oid, const char* v) {
  if (int32_t f = Enter("SetDistinguishedNameAttribute")) return f;
  return AddName(oid, v, CERT_RDN_UTF8_STRING);
}

MP3API int32_t ResetExtensions() {
  if (int32_t f = Enter("ResetExtensions")) return f;
  RequestState& s = TheRequest();
  std::lock_guard<std::mutex> g(s.lock);
  // Only extension settings are cleared. The distinguished name keeps its attributes.
  s.keyUsageSet = s.keyUsageCritical = s.signTool = false;
  s.keyUsage = 0;
  s.eku.clear();
  s.policies.clear();
  return kOk;
}

MP3API int32_t SetSubjectSignTool() {
  if (int32_t f = Enter("SetSubjectSignTool")) return f;
  std::lock_guard<std::mutex> g(TheRequest().lock);
  TheRequest().signTool = true;
  return kOk;
}

MP3API int32_t SetKeyUsage(uint32_t mask, int32_t critical) {
  if (int32_t f = Enter("SetKeyUsage")) return f;
  // Only nine toolkit bits exist, so the mask must be 1..511. A new call replaces the earlier mask
  // and criticality; the bits aren't ORed together.
  if (mask == 0 || mask > 511) return Fail(203);
  std::lock_guard<std::mutex> g(TheRequest().lock);
  TheRequest().keyUsage = mask;
  TheRequest().keyUsageSet = true;
  TheRequest().keyUsageCritical = critical != 0;
  return kOk;
}

MP3API int32_t AddExtendedKeyUsage(const char* oid, int32_t critical) {
  if (int32_t f = Enter("AddExtendedKeyUsage")) return f;
  // An empty OID is refused like a null one, with kNullPointer recorded as the last error.
  if (!oid || !*oid) return Fail(kNullPointer);
  std::lock_guard<std::mutex> g(TheRequest().lock);
  TheRequest().eku.push_back({oid, critical != 0});
  return kOk;
}

MP3API int32_t AddCertificatePolicy(const char* oid, int32_t critical) {
  if (int32_t f = Enter("AddCertificatePolicy")) return f;
  if (!oid || !*oid) return Fail(kNullPointer);
  std::lock_guard<std::mutex> g(TheRequest().lock);
  TheRequest().policies.push_back({oid, critical != 0});
  return kOk;
}

MP3API int32_t MakePSECertificateRequestEx(const char* reqFile, const char* reqPseDir, const char* reqKeyFile,
                                           const char*, const char*, int32_t, const void*, const void*) {
  if (int32_t f = Enter("MakePSECertificateRequestEx")) return f;
  // The four trailing parameters are ignored. A missing or empty reqFile fails with 148 before any
  // key is looked up.
  if (!reqFile || !*reqFile) return Fail(148);
  KeyPtr key;
  if (int32_t rc = RequestKey(reqPseDir, reqKeyFile, key)) return Fail(rc);
  Bytes request;
  // The key found by RequestKey must have a provider holding an AT_SIGNATURE key, since
  // BuildRequest exports and signs with it.
  if (int32_t rc = BuildRequest(key->prov, request)) return Fail(rc);
  if (char* target = BufferTarget(reqFile)) {
    // The request is copied into a toolkit buffer with one extra zero byte, to be released with
    // FreeBuffer. The text written back is capped at 64 bytes with its terminator, for example
    // "POINTER=1F2E3D40 LENGTH=812".
    void* held = NewBuffer(request.data(), request.size());
    snprintf(target, 64, "POINTER=%llX LENGTH=%u", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(held)),
             static_cast<unsigned>(request.size()));
    return kOk;
  }
  DWORD n = 0;
  // CRYPT_STRING_BASE64 output already ends each line with CRLF, so the END line can follow
  // straight after it. The resize drops the terminating zero counted by the size query.
  CryptBinaryToStringA(request.data(), static_cast<DWORD>(request.size()), CRYPT_STRING_BASE64, nullptr, &n);
  std::string b64(n, '\0');
  CryptBinaryToStringA(request.data(), static_cast<DWORD>(request.size()), CRYPT_STRING_BASE64, b64.data(), &n);
  b64.resize(n);
  std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\r\n" + b64 + "-----END CERTIFICATE REQUEST-----\r\n";
  return WriteWholeFile(reqFile, pem.data(), pem.size()) ? kOk : Fail(kRequestFile);
}
