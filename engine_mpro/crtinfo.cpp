/*
 * Reads X.509 certificates, PKCS #10 and CMC certificate requests, and signed messages through
 * CryptoAPI functions that TIntelProvider binds at run time from advapi32 and crypt32. The
 * constructor loads both libraries and binds every entry point, and InitCrypto then acquires a
 * verification context. Every public method checks FIsAllFunctionInited first. Most decoders use
 * the two-call pattern: ask for a size, allocate a TDecoded, then decode into it. Inputs that do
 * not parse as DER are PEM-unwrapped in place and tried once more. One process-wide provider is
 * created lazily under a critical section and reached through IntelProvider, which the Intel*
 * wrappers at the end use.
 */
#include "crtinfo.h"

#include <cstring>
#include <mutex>

#include "DbugIntf.h"
#include "ExtLibs.h"
#include "MIMECODE.h"
#include "SysUtils.h"
#include "mpro_quirks.h"

namespace {

const wchar_t kAdvapiName[] = L"advapi32.dll";
const wchar_t kCrypt32Name[] = L"crypt32.dll";
// Like the texts around them, these are passed as the Context of LogLastError or sent through
// SendDebug, so each failure in the log names the step that raised it.
const wchar_t kNoAdvapi[] = L"TIntelProvider.Create - can not load advapi32.dll. ";
const wchar_t kNoCrypt32[] = L"TIntelProvider.Create - can not load crypt32.dll. ";
const wchar_t kNotAllFunctions[] = L"TIntelProvider.Create - can not load all functions from advapi32.dll, crypt32.dll";
const wchar_t kCreateOk[] = L"TIntelProvider.Create OK from advapi32.dll";
const wchar_t kAcquireStart[] = L"GetRandomFromIntelDRV - FCryptAcquireContext";
const wchar_t kAcquireFailed[] = L"intelGetCertInfo - FCryptAcquireContext";
const wchar_t kErrorLine[] = L"Error %d: %ls. %ls";
const wchar_t kNoContext[] = L"CreateCertContextByBuffer - UserCert = Nil";
const wchar_t kExtDecode[] = L"GetAttribFromExtension - CryptDecodeObject";
const wchar_t kExtDecode2[] = L"GetAttribFromExtension - CryptDecodeObject2";
const wchar_t kSignCertOpen[] = L"GetSignCert - FCryptMsgOpenToDecode";
const wchar_t kSignCertUpdate[] = L"GetSignCert - FCryptMsgUpdate";
const wchar_t kSignCertParam1[] = L"GetSignCert - FCryptMsgGetParam 1 ";
const wchar_t kSignCertParam2[] = L"GetSignCert - FCryptMsgGetParam 2 ";
const wchar_t kSignInfoOpen[] = L"GetSignInfo - FCryptMsgOpenToDecode";
const wchar_t kSignInfoUpdate[] = L"GetSignInfo - FCryptMsgUpdate";
const wchar_t kSignInfoParam1[] = L"GetSignInfo - FCryptMsgGetParam 1";
const wchar_t kSignInfoParam2[] = L"GetSignInfo - FCryptMsgGetParam 2";
const wchar_t kUidLen[] = L"sigDecodeUID - Error (len)";
const wchar_t kUid[] = L"sigDecodeUID - Error";
const wchar_t kBlobUidLen[] = L"sigUIDFromBlob - Error (len)";
const wchar_t kBlobUid[] = L"sigUIDFromBlob - Error";
const wchar_t kReqDecode[] = L"FGetCertificateRequestByBuffer - CryptDecodeObject";
const wchar_t kReqDecode1[] = L"FGetCertificateRequestByBuffer - CryptDecodeObject1";
const wchar_t kReqDecode2[] = L"FGetCertificateRequestByBuffer - CryptDecodeObject2";
const wchar_t kReqDecode3[] = L"FGetCertificateRequestByBuffer - CryptDecodeObject3";
const wchar_t kCmcOpen[] = L"FGetCertificateRequestFromCMC - CryptMsgOpenToDecode";
const wchar_t kCmcUpdate[] = L"FGetCertificateRequestFromCMC - CryptMsgUpdate";
const wchar_t kCmcParamLen[] = L"FGetCertificateRequestFromCMC - CryptMsgGetParam len";
const wchar_t kCmcParam[] = L"FGetCertificateRequestFromCMC - CryptMsgGetParam";
const wchar_t kCmcDecodeLen[] = L"FGetCertificateRequestFromCMC - CryptDecodeObject len";
const wchar_t kCmcDecode[] = L"FGetCertificateRequestFromCMC - CryptDecodeObject";
const wchar_t kLoadProvider[] = L"CrtInfo - LoadProvider";
const wchar_t kFreeProvider[] = L"crtinfo - FreeProvider";

// Groups the PEM armour markers with the three debug texts for one kind of PEM input, so that a
// single UnMime body can serve both certificates and requests.
struct TMimeTexts {
  const char* Begin;
  const char* End;
  const wchar_t* Error;
  const wchar_t* NewLength;
  const wchar_t* Ok;
};
const TMimeTexts kCertMime = {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----", L"UnMimeCert - ERROR",
                              L"UnMimeCert - new data length %d", L"UnMimeCert - OK"};
const TMimeTexts kReqMime = {"-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----",
                             L"UnMimeReq - ERROR", L"UnMimeReq - new data length %d", L"UnMimeReq - OK"};

// X.509 together with PKCS #7.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The OIDs of TCertInfoName's fields, in field order.
struct TNameField {
  const char* OID;
  std::wstring TCertInfoName::*Field;
};
// GetCertInfoName walks this table in order and assigns each field, so a field whose OID is
// missing from the name becomes empty.
const TNameField kNameFields[] = {
    {"2.5.4.3", &TCertInfoName::CN},
    {"1.2.840.113549.1.9.1", &TCertInfoName::E},
    {"2.5.4.10", &TCertInfoName::O},
    {"2.5.4.11", &TCertInfoName::OU},
    {"2.5.4.7", &TCertInfoName::L},
    {"2.5.4.8", &TCertInfoName::S},
    {"2.5.4.6", &TCertInfoName::C},
    {"2.5.4.12", &TCertInfoName::T},
    {"1.2.643.100.1", &TCertInfoName::OGRN},
    {"1.2.643.100.5", &TCertInfoName::OGRNIP},
    {"1.2.643.100.3", &TCertInfoName::SNILS},
    {"1.2.643.3.131.1.1", &TCertInfoName::INN},
    {"1.2.643.100.4", &TCertInfoName::INNLE},
    {"0.9.2342.19200300.100.1.25", &TCertInfoName::DC},
    {"2.5.4.9", &TCertInfoName::STREET},
};

// Folds only the ASCII letters a-z to upper case, so OIDs and other ASCII keys compare without
// regard to case; any other byte must match exactly.
bool SameAsciiNoCase(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char X = A[i], Y = B[i];
    if (X >= 'a' && X <= 'z') X = static_cast<char>(X - 32);
    if (Y >= 'a' && Y <= 'z') Y = static_cast<char>(Y - 32);
    if (X != Y) return false;
  }
  return true;
}

// Formats a single int into a fixed buffer of 128 wide characters; it is used only for the short
// log texts of this unit.
std::wstring FormatText(const wchar_t* Fmt, int Value) {
  wchar_t Buf[128];
  swprintf(Buf, 128, Fmt, Value);
  return Buf;
}

// Removes every occurrence of Pattern from S.
void RemoveAll(std::string& S, const std::string& Pattern) {
  // The search resumes at the erase point, not at zero, so a match formed by joining the two sides
  // is kept. For example, removing "\r\n" from "a\r\r\n\nb" leaves "a\r\nb", and the later "\n"
  // pass then turns that into "a\rb".
  for (size_t P = S.find(Pattern); P != std::string::npos; P = S.find(Pattern, P)) S.erase(P, Pattern.size());
}

// Turns PEM text into DER. Everything up to the end of the Begin marker is cut, then everything
// from the End marker on, then line breaks, and the rest goes to MimeDecodeToBytes. A missing
// marker simply skips its cut. Data is replaced only after decoding returns without throwing; if
// that result is empty, Data is left empty and the call returns false.
bool UnMime(TBytes& Data, const TMimeTexts& T) {
  if (Data.empty()) return false;
  std::string Text(Data.begin(), Data.end());
  size_t P = Text.find(T.Begin);
  if (P != std::string::npos) Text.erase(0, P + std::strlen(T.Begin));
  P = Text.find(T.End);
  if (P != std::string::npos) Text.erase(P);
  RemoveAll(Text, "\r\n");
  RemoveAll(Text, "\n");
  TBytes Decoded;
  try {
    MimeDecodeToBytes(Text, Decoded);
  } catch (const std::exception&) {
    SendDebug(T.Error);
    return false;
  }
  SendDebug(FormatText(T.NewLength, static_cast<int>(Decoded.size())));
  Data.swap(Decoded);
  if (Data.empty()) {
    SendDebug(T.Error);
    return false;
  }
  SendDebug(T.Ok);
  return true;
}

// Closes a message on every path.
struct TMsgHolder {
  // The destructor closes Msg through this provider, so the provider must outlive the holder.
  TIntelProvider& P;
  HCRYPTMSG Msg = nullptr;
  ~TMsgHolder() {
    if (Msg) P.FCryptMsgClose(Msg);
  }
};

// Frees Ctx through the provider when the holder leaves scope, so every return path after a
// context is created releases it exactly once.
struct TCertHolder {
  TIntelProvider& P;
  PCCERT_CONTEXT Ctx = nullptr;
  ~TCertHolder() {
    if (Ctx) P.FCertFreeCertificateContext(Ctx);
  }
};

// Length of the header of a DER element whose second byte is Second, as the
// readers of this unit take it.
size_t HeaderLength(uint8_t Second, bool AtMost80) {
  // Uses the DER short and long length forms: below 0x80 the length fits in the second byte,
  // otherwise its low bits count the length bytes that follow. For example, 0x30 gives 2, 0x81
  // gives 3 and 0x82 gives 4. AtMost80 only decides whether 0x80 counts as short, and both choices
  // give 2 for that byte.
  const bool Short = AtMost80 ? Second <= 0x80 : Second < 0x80;
  return Short ? 2 : 2 + static_cast<size_t>(Second - 0x80);
}

}  // namespace

// --- messages -------------------------------------------------------------------------

std::wstring LastSystemErrorText() {
  std::wstring Text;
  SystemErrorText(Text);
  return Text;
}

int32_t LogLastError(const std::wstring& Context) {
  // The code is captured first because SystemErrorText and the debug calls may overwrite the
  // thread's last error.
  const DWORD Code = GetLastError();
  if (IsDebugCallBackSet()) {
    std::wstring Sys;
    // Restored so that SystemErrorText describes this code and not one left behind by
    // IsDebugCallBackSet.
    SetLastError(Code);
    SystemErrorText(Sys);  // "System error %d. text": keep the text
    const std::wstring Prefix = FormatText(L"System error %d. ", static_cast<int>(Code));
    // Only the message text is kept. For code 5, a leading "System error 5. " is stripped, so the
    // line reads code, context, text.
    if (Sys.compare(0, Prefix.size(), Prefix) == 0) Sys.erase(0, Prefix.size());
    SendDebugFmt(kErrorLine, static_cast<int>(Code), Context.c_str(), Sys.c_str());
  }
  // Restored again so that a caller that reads GetLastError after logging still sees the failing
  // call's code.
  SetLastError(Code);
  return static_cast<int32_t>(Code);
}

void TraceLastError(const std::wstring& Context) { LogLastError(Context); }

// --- attributes -------------------------------------------------------------------------

void TAttributes::Add(const std::string& Attrib, const std::wstring& Value) {
  // Keys are compared without regard to ASCII case and only the first match is touched. A
  // non-empty value replaces that match in place, keeping insertion order. An empty value removes
  // the match, and an empty value for a new key adds nothing.
  for (auto It = FValues.begin(); It != FValues.end(); ++It)
    if (SameAsciiNoCase(It->first, Attrib)) {
      if (Value.empty())
        FValues.erase(It);
      else
        It->second = Value;
      return;
    }
  if (!Value.empty()) FValues.emplace_back(Attrib, Value);
}

// Returns an empty string both for a missing key and for a key whose value was cleared, since
// empty values are never stored.
std::wstring TAttributes::GetAttributeValue(const std::string& Attrib) const {
  for (const auto& V : FValues)
    if (SameAsciiNoCase(V.first, Attrib)) return V.second;
  return std::wstring();
}

// --- unit-level helpers -----------------------------------------------------------------------

bool UnMimeCert(TBytes& Data) { return UnMime(Data, kCertMime); }
bool UnMimeReq(TBytes& Data) { return UnMime(Data, kReqMime); }

TBytes BytesFromBuffer(const void* P, int32_t Len) {
  // A null pointer or a length of zero or less gives an empty buffer; otherwise Len bytes are
  // copied.
  if (P == nullptr || Len <= 0) return TBytes();
  const uint8_t* B = static_cast<const uint8_t*>(P);
  return TBytes(B, B + Len);
}

// --- life -------------------------------------------------------------------------------

namespace {

// Loads a system library the engine's way; Own receives the reference when
// the module was not in the process before.
HMODULE LoadOwned(const wchar_t* Name, TLibraryModule& Own) {
  // The check is made before loading, because after LoadLibraryLogged the module is always present
  // and the check could no longer tell whether this provider added the reference.
  const bool WasLoaded = GetModuleHandleW(Name) != nullptr;
  HMODULE H = LoadLibraryLogged(Name);
  if (H != nullptr && !WasLoaded) Own = TLibraryModule(H);
  return H;
}

}  // namespace

TIntelProvider::TIntelProvider() {
  FDLLHandle = LoadOwned(kAdvapiName, FOwnAdvapi);
  // On failure the provider stays unusable: FIsLibraryLoaded and FIsAllFunctionInited remain
  // false, and every method then returns kCrtInfoNoFunctions.
  if (FDLLHandle == nullptr) {
    SendDebug(kNoAdvapi + LastSystemErrorText());
    return;
  }
  FaddDLLHandle = LoadOwned(kCrypt32Name, FOwnCrypt32);
  if (FaddDLLHandle == nullptr) {
    SendDebug(kNoCrypt32 + LastSystemErrorText());
    return;
  }
  FIsLibraryLoaded = true;
  const TBindEntry Advapi[] = {
      BindEntry("CryptAcquireContextW", FCryptAcquireContext),
      BindEntry("CryptReleaseContext", FCryptReleaseContext),
  };
  const TBindEntry Crypt32[] = {
      BindEntry("CertCreateCertificateContext", FCertCreateCertificateContext),
      BindEntry("CertFreeCertificateContext", FCertFreeCertificateContext),
      BindEntry("CryptEncodeObject", FCryptEncodeObject),
      BindEntry("CryptDecodeObject", FCryptDecodeObject),
      BindEntry("CryptMsgOpenToDecode", FCryptMsgOpenToDecode),
      BindEntry("CryptMsgClose", FCryptMsgClose),
      BindEntry("CryptMsgGetParam", FCryptMsgGetParam),
      BindEntry("CryptMsgUpdate", FCryptMsgUpdate),
      BindEntry("CryptMsgControl", FCryptMsgControl),
      BindEntry("CryptFindOIDInfo", FCryptFindOIDInfo),
      BindEntry("CryptHashMessage", FCryptHashMessage),
  };
  // The bitwise & evaluates both binds, so the crypt32 pointers are filled even when an advapi32
  // name is missing, and the two results are then combined.
  const bool All = BindFunctions(FDLLHandle, Advapi).AllRequiredFound() &
                   BindFunctions(FaddDLLHandle, Crypt32).AllRequiredFound();
  if (!All) {
    SendDebug(kNotAllFunctions);
    return;
  }
  // Runs only once every required function is bound, so the quirk layer can rely on the full set
  // of pointers.
  MProQuirks::AdjustParserBinding(*this);
  FInitialize = true;
  FIsAllFunctionInited = true;
  SendDebug(kCreateOk);
}

TIntelProvider::~TIntelProvider() {
  FInitialize = false;
  // The context is released before the module references are reset, because FCryptReleaseContext
  // lives in advapi32, which FOwnAdvapi's Reset may unload.
  if (FCrypto != 0 && FCryptReleaseContext) FCryptReleaseContext(FCrypto, 0);
  FCrypto = 0;
  FOwnCrypt32.Reset();
  FOwnAdvapi.Reset();
}

// Returns 0 at once when a context already exists, so repeated calls are cheap. FCrypto is set
// only on success, so a failed call can be retried later. A failure returns the system error code,
// and an exception from the call returns kCrtInfoContextRaised.
int32_t TIntelProvider::InitCrypto() {
  if (!FIsAllFunctionInited) return kCrtInfoNoFunctions;
  if (FCrypto != 0) return 0;
  SendDebug(kAcquireStart);
  try {
    // A verification context: the thumbprint hash needs no key, and a machine
    // whose user has no default key container still gets a context.
    HCRYPTPROV Prov = 0;
    if (!FCryptAcquireContext(&Prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
      return LogLastError(kAcquireFailed);
    FCrypto = Prov;
  } catch (...) {
    return kCrtInfoContextRaised;
  }
  return 0;
}

// --- certificates -------------------------------------------------------------------------

int32_t TIntelProvider::CreateCertContextByBuffer(TBytes& Cert, PCCERT_CONTEXT& Context) {
  // Context is cleared first so the caller never sees a stale pointer on failure. On success the
  // caller owns the context and must release it with FCertFreeCertificateContext, as TCertHolder
  // does.
  Context = nullptr;
  if (!FIsAllFunctionInited) return kCrtInfoNoFunctions;
  Context = FCertCreateCertificateContext(kEncoding, Cert.data(), static_cast<DWORD>(Cert.size()));
  if (Context) return 0;
  const int32_t Code = LogLastError(kNoContext);
  // The first attempt takes Cert as DER. When that fails, Cert is PEM-unwrapped in place, so the
  // caller's buffer may change. If unwrapping fails, the first attempt's error code is returned.
  if (!UnMimeCert(Cert)) return Code;
  Context = FCertCreateCertificateContext(kEncoding, Cert.data(), static_cast<DWORD>(Cert.size()));
  return Context ? 0 : LogLastError(kNoContext);
}

// Follows the size-query contract: a null Buffer stores the decoded size in Length, and a Length
// that is too small is set to the needed size and gives kCrtInfoExtensionBufferTooSmall. A missing
// extension returns 0 with Length 0, and the first extension whose OID matches wins.
int32_t TIntelProvider::GetAttribFromExtensions(DWORD Count, const CERT_EXTENSION* Extensions, const char* OID,
                                                void* Buffer, DWORD& Length) {
  if (!FIsAllFunctionInited) return kCrtInfoNoFunctions;
  const CERT_EXTENSION* Found = nullptr;
  if (Extensions != nullptr) {
    TRecordsList<CERT_EXTENSION> List(Extensions);
    for (DWORD i = 0; i < Count && Found == nullptr; ++i)
      if (Extensions[i].pszObjId && std::strcmp(List.GetItem(static_cast<int32_t>(i)).pszObjId, OID) == 0)
        Found = &Extensions[i];
  }
  if (Found == nullptr) {
    Length = 0;
    return 0;
  }
  DWORD Size = 0;
  if (!FCryptDecodeObject(kEncoding, OID, Found->Value.pbData, Found->Value.cbData, 0, nullptr, &Size))
    return LogLastError(kExtDecode);
  if (Buffer == nullptr) {
    Length = Size;
    return 0;
  }
  if (Length < Size) {
    Length = Size;
    return kCrtInfoExtensionBufferTooSmall;
  }
  if (!FCryptDecodeObject(kEncoding, OID, Found->Value.pbData, Found->Value.cbData, 0, Buffer, &Length))
    return LogLastError(kExtDecode2);
  return 0;
}

int32_t TIntelProvider::GetAttribFromExtension(const CERT_INFO* pCertInfo, const char* OID, void* Buffer,
                                               DWORD& Length) {
  return GetAttribFromExtensions(pCertInfo->cExtension, pCertInfo->rgExtension, OID, Buffer, Length);
}

// Runs the size query and then the decode into Out. Length 0 after the query means the extension
// is absent, and that is turned into kCrtInfoElementAbsent so callers can tell it from success.
int32_t TIntelProvider::DecodeExtension(DWORD Count, const CERT_EXTENSION* Extensions, const char* OID,
                                        TDecoded& Out) {
  DWORD Length = 0;
  int32_t Code = GetAttribFromExtensions(Count, Extensions, OID, nullptr, Length);
  if (Code != 0) return Code;
  if (Length == 0) return kCrtInfoElementAbsent;
  Out.Reset(Length);
  return GetAttribFromExtensions(Count, Extensions, OID, Out.Data(), Length);
}

int32_t TIntelProvider::DecodeObject(LPCSTR StructType, const BYTE* Data, DWORD Size, DWORD Flags, TDecoded& Out,
                                     const wchar_t* Context, const wchar_t* SizeContext) {
  if (!FIsAllFunctionInited) return kCrtInfoNoFunctions;
  DWORD Need = 0;
  // SizeContext, when given, names the size-query step in the log; otherwise both failures are
  // logged under Context.
  if (!FCryptDecodeObject(kEncoding, StructType, Data, Size, Flags, nullptr, &Need))
    return LogLastError(SizeContext ? SizeContext : Context);
  Out.Reset(Need);
  DWORD Have = Need;
  if (!FCryptDecodeObject(kEncoding, StructType, Data, Size, Flags, Out.Data(), &Have)) return LogLastError(Context);
  return 0;
}

// Any decode failure returns quietly and leaves Attributes unchanged, so GetCertInfoName then
// fills every field with an empty string.
void TIntelProvider::DecodeNameAttributes(const CERT_NAME_BLOB& Name, TAttributes& Attributes) {
  TDecoded D;
  DWORD Need = 0;
  if (!FIsAllFunctionInited ||
      !FCryptDecodeObject(kEncoding, X509_UNICODE_NAME, Name.pbData, Name.cbData, 0, nullptr, &Need))
    return;
  D.Reset(Need);
  if (!FCryptDecodeObject(kEncoding, X509_UNICODE_NAME, Name.pbData, Name.cbData, 0, D.Data(), &Need)) return;
  const auto* Info = D.As<CERT_NAME_INFO>();
  for (DWORD i = 0; i < Info->cRDN; ++i)
    for (DWORD j = 0; j < Info->rgRDN[i].cRDNAttr; ++j) {
      const CERT_RDN_ATTR& A = Info->rgRDN[i].rgRDNAttr[j];
      if (A.pszObjId == nullptr) continue;
      // Quirk: Wine counts the terminating zero in cbData; the text ends at
      // the first zero character either way.
      std::wstring Value;
      const auto* W = reinterpret_cast<const wchar_t*>(A.Value.pbData);
      for (DWORD k = 0; W && k < A.Value.cbData / sizeof(wchar_t) && W[k] != 0; ++k) Value.push_back(W[k]);
      // Add replaces an earlier value, so when an OID appears more than once in a name, the last
      // non-empty value is kept. An empty value removes an earlier one.
      Attributes.Add(A.pszObjId, Value);
    }
}

void TIntelProvider::GetCertInfoName(const CERT_NAME_BLOB& Name, TCertInfoName& Info) {
  TAttributes Attributes;
  DecodeNameAttributes(Name, Attributes);
  // Every field is assigned, including empty ones, so whatever Info held before is overwritten.
  for (const TNameField& F : kNameFields) Info.*F.Field = Attributes.GetAttributeValue(F.OID);
}

void TIntelProvider::GetCryptAlgorithm(TCryptAlgorithm& Alg, const CRYPT_ALGORITHM_IDENTIFIER& Id) {
  Alg.OID = Id.pszObjId ? Id.pszObjId : "";
  // Parameters of 1 to 200 bytes are turned into hex. Outside that range Alg.Parameters keeps its
  // previous value and is not cleared.
  if (Id.Parameters.pbData && Id.Parameters.cbData >= 1 && Id.Parameters.cbData <= 200)
    Alg.Parameters = BufferToHexString(Id.Parameters.pbData, static_cast<int32_t>(Id.Parameters.cbData), 2, 200);
}

// pCertInfo must not be null, since it is dereferenced without a check. The buffers are copied
// into Info, so Info stays valid after the certificate context is freed. The call always returns
// 0.
int32_t TIntelProvider::GetCertInfoByContext(const CERT_INFO* pCertInfo, TCertInfo& Info) {
  const CERT_INFO& C = *pCertInfo;
  const auto Copy = [](const BYTE* P, DWORD N) { return P && N ? TBytes(P, P + N) : TBytes(); };
  Info.derSerial = Copy(C.SerialNumber.pbData, C.SerialNumber.cbData);
  // CryptoAPI stores serial numbers least significant byte first, so the reversed hex gives the
  // serial in its usual order.
  ReversedBufferToHexString(Info.derSerial.data(), static_cast<int32_t>(Info.derSerial.size()), Info.UID);
  Info.derSubject = Copy(C.Subject.pbData, C.Subject.cbData);
  GetCertInfoName(C.Subject, Info.Subject);
  GetCertInfoName(C.Issuer, Info.Issuer);
  FileTimeToSystemTime(&C.NotBefore, &Info.NotBefore);
  FileTimeToSystemTime(&C.NotAfter, &Info.NotAfter);
  GetCryptAlgorithm(Info.SignAlg, C.SignatureAlgorithm);
  GetCryptAlgorithm(Info.PKeyAlg, C.SubjectPublicKeyInfo.Algorithm);
  Info.PubData.clear();
  const CRYPT_BIT_BLOB& K = C.SubjectPublicKeyInfo.PublicKey;
  if (K.pbData && K.cbData >= 3) {
    // The first bytes of the key bits are taken as a DER header and skipped. For example, cbData
    // 67 with a second byte of 0x40 gives a 2-byte header and 65 bytes of PubData.
    const size_t Header = HeaderLength(K.pbData[1], false);
    // A header longer than the key gives no key (not a read past its end).
    if (Header < K.cbData) Info.PubData.assign(K.pbData + Header, K.pbData + K.cbData);
  }
  return 0;
}

int32_t TIntelProvider::GetCertInfo(TBytes& PubBuf, TCertInfo& Info) {
  PCCERT_CONTEXT Ctx = nullptr;
  int32_t Code = CreateCertContextByBuffer(PubBuf, Ctx);
  if (Code != 0) return Code;
  // The holder frees the context when the method returns, after GetCertInfoByContext has copied
  // what it needs.
  TCertHolder H{*this, Ctx};
  return GetCertInfoByContext(Ctx->pCertInfo, Info);
}

int32_t TIntelProvider::GetPublicKeyFromCertificate(PCCERT_CONTEXT pUserCert, void* aPKeyBuffer,
                                                    uint32_t& aPKeyBufferSize) {
  // Unlike PubData in GetCertInfoByContext, this copies the whole key bit string, header included.
  // A null buffer asks only for the size, and a buffer that is too small leaves aPKeyBufferSize
  // unchanged.
  const CRYPT_BIT_BLOB& K = pUserCert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  if (aPKeyBuffer == nullptr) {
    aPKeyBufferSize = K.cbData;
    return 0;
  }
  if (aPKeyBufferSize < K.cbData) return kCrtInfoBufferTooSmall;
  if (K.cbData) std::memcpy(aPKeyBuffer, K.pbData, K.cbData);
  aPKeyBufferSize = K.cbData;
  return 0;
}

int32_t TIntelProvider::GetASN1ObjAsInteger(const CRYPT_DATA_BLOB& Encoded, int32_t& Value) {
  TDecoded D;
  const int32_t Code = DecodeObject(X509_INTEGER, Encoded.pbData, Encoded.cbData, 0, D, L"GetASN1ObjAsInteger");
  if (Code != 0) return Code;
  // X509_INTEGER decodes to a single int, so the first bytes of the decoded block are the value.
  Value = *D.As<int32_t>();
  return 0;
}

// --- signatures ---------------------------------------------------------------------------

HCRYPTMSG TIntelProvider::OpenMessage(DWORD Flags, const void* Data, uint32_t Size, const wchar_t* OpenContext,
                                      const wchar_t* UpdateContext, int32_t& Code) {
  // Code is non-zero only when the message cannot be opened; the handle returned is then null.
  Code = 0;
  HCRYPTMSG Msg = FCryptMsgOpenToDecode(kEncoding, Flags, 0, 0, nullptr, nullptr);
  if (!Msg) {
    Code = LogLastError(OpenContext);
    return nullptr;
  }
  // A failed update is only logged. Code stays 0 and the message is still returned, so the next
  // parameter read is the step that fails or succeeds.
  if (!FCryptMsgUpdate(Msg, static_cast<const BYTE*>(Data), Size, TRUE)) TraceLastError(UpdateContext);
  return Msg;
}

int32_t TIntelProvider::MessageParam(HCRYPTMSG Msg, DWORD Param, DWORD Index, TBytes& Out,
                                     const wchar_t* SizeContext, const wchar_t* ValueContext) {
  DWORD Size = 0;
  if (!FCryptMsgGetParam(Msg, Param, Index, nullptr, &Size)) return LogLastError(SizeContext);
  // Out is sized from the first call and trimmed to the length the second call reports, which can
  // be smaller.
  Out.assign(Size, 0);
  if (!FCryptMsgGetParam(Msg, Param, Index, Out.data(), &Size)) return LogLastError(ValueContext);
  Out.resize(Size);
  return 0;
}

int32_t TIntelProvider::GetSignCert(const void* aSign, uint32_t aSignSize, TBytes& Cert) {
  Cert.clear();
  if (!FIsAllFunctionInited) return kCrtInfoNoFunctions;
  int32_t Code = 0;
  // The holder closes the message on every return path, and a null handle is simply not closed.
  TMsgHolder M{*this, OpenMessage(CMSG_DETACHED_FLAG, aSign, aSignSize, kSignCertOpen, kSignCertUpdate, Code)};
  // Index 0 takes the first certificate stored in the message.
  if (Code == 0) Code = MessageParam(M.Msg, CMSG_CERT_PARAM, 0, Cert, kSignCertParam1, kSignCertParam2);
  if (Code == 0) {
    PCCERT_CONTEXT Ctx = nullptr;
    // The context is built only to check that the bytes parse as a certificate; the holder frees
    // it when the block ends.
    Code = CreateCertContextByBuffer(Cert, Ctx);
    TCertHolder H{*this, Ctx};
  }
  // Any failure leaves Cert empty, so a non-empty Cert always comes with code 0.
  if (Code != 0) Cert.clear();
  return Code;
}

int32_t TIntelProvider::GetSignInfo(const void* aSign, uint32_t aSignSize, TCertInfo& Info) {
  if (!FIsAllFunctionInited) return kCrtInfoNoFunctions;
  int32_t Code = 0;
  TMsgHolder M{*this, OpenMessage(CMSG_DETACHED_FLAG, aSign, aSignSize, kSignInfoOpen, kSignInfoUpdate, Code)};
  if (Code != 0) return Code;
  TBytes Raw;
  Code = MessageParam(M.Msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, Raw, kSignInfoParam1, kSignInfoParam2);
  if (Code != 0) return Code;
  // Copied into an aligned, zero-filled block that is at least a CERT_INFO.
  TDecoded D;
  // Raw is copied into at least sizeof(CERT_INFO) bytes, so reading every CERT_INFO field stays
  // inside the block even when the parameter is shorter.
  D.Reset(static_cast<DWORD>(std::max<size_t>(Raw.size(), sizeof(CERT_INFO))));
  std::memcpy(D.Data(), Raw.data(), Raw.size());
  return GetCertInfoByContext(D.As<CERT_INFO>(), Info);
}

bool TIntelProvider::GetSignUID(const void* aSign, uint32_t aSignSize, std::wstring& UID) {
  UID.clear();
  if (!FIsAllFunctionInited) return false;
  TDecoded Seq;
  // The message is read as a generic sequence so its parts can be scanned without opening it as a
  // CMS message.
  if (DecodeObject(PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, static_cast<const BYTE*>(aSign), aSignSize, 0, Seq, kUid,
                   kUidLen) != 0)
    return false;
  const auto* C = Seq.As<CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY>();
  // The loop stops at the first element that yields a non-empty serial; elements that are too
  // short, have another first byte, or do not decode are skipped.
  for (DWORD i = 0; i < C->cValue && UID.empty(); ++i) {
    // sigUIDFromBlob: a SET whose content decodes as a signer information.
    const CRYPT_DER_BLOB& E = C->rgValue[i];
    if (E.cbData <= 4 || E.pbData[0] != 0x31) continue;
    // For example, a second byte of 0x82 gives a 4-byte header, so the signer information is
    // decoded from byte 4 onwards.
    const size_t Header = HeaderLength(E.pbData[1], true);
    if (Header < 2 || Header >= E.cbData) continue;
    TDecoded Signer;
    if (DecodeObject(PKCS7_SIGNER_INFO, E.pbData + Header, static_cast<DWORD>(E.cbData - Header), 0, Signer,
                     kBlobUid, kBlobUidLen) != 0)
      continue;
    const CRYPT_INTEGER_BLOB& Serial = Signer.As<CMSG_SIGNER_INFO>()->SerialNumber;
    ReversedBufferToHexString(Serial.pbData, static_cast<int32_t>(Serial.cbData), UID);
  }
  return !UID.empty();
}

// --- requests -------------------------------------------------------------------------------

int32_t TIntelProvider::FGetCertificateRequestByBuffer(const void* Data, uint32_t Length, void* Buffer,
                                                       uint32_t& Size) {
  TDecoded Signed;
  // Reads the outer signed wrapper first; its ToBeSigned part is then decoded as the request body.
  // The Tbs blob points into Signed's buffer, which stays alive until the method returns.
  int32_t Code = DecodeObject(X509_CERT, static_cast<const BYTE*>(Data), Length, 0, Signed, kReqDecode1, kReqDecode);
  if (Code != 0) return Code;
  const CRYPT_DER_BLOB& Tbs = Signed.As<CERT_SIGNED_CONTENT_INFO>()->ToBeSigned;
  DWORD Need = 0;
  if (!FCryptDecodeObject(kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, Tbs.pbData, Tbs.cbData, 0, nullptr, &Need))
    return LogLastError(kReqDecode2);
  // Same size-query contract as GetAttribFromExtensions, except that a short buffer gives
  // kCrtInfoBufferTooSmall.
  if (Buffer == nullptr) {
    Size = Need;
    return 0;
  }
  if (Size < Need) {
    Size = Need;
    return kCrtInfoBufferTooSmall;
  }
  DWORD Have = Size;
  if (!FCryptDecodeObject(kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, Tbs.pbData, Tbs.cbData, 0, Buffer, &Have))
    return LogLastError(kReqDecode3);
  Size = Have;
  return 0;
}

int32_t TIntelProvider::FGetCertificateRequestFromCMC(const void* Data, uint32_t Length, void* Buffer,
                                                      uint32_t& Size) {
  TBytes Content;
  {
    int32_t Code = 0;
    TMsgHolder M{*this, OpenMessage(0, Data, Length, kCmcOpen, kCmcUpdate, Code)};
    if (Code != 0) return Code;
    Code = MessageParam(M.Msg, CMSG_CONTENT_PARAM, 0, Content, kCmcParamLen, kCmcParam);
    if (Code != 0) return Code;
  }
  MProQuirks::UnwrapSequenceContent(Content);
  TDecoded Cmc;
  DWORD Need = 0;
  // Only X509_ASN_ENCODING is given here; CMC_DATA is not decoded with the PKCS #7 encoding of
  // kEncoding.
  if (!FCryptDecodeObject(X509_ASN_ENCODING, CMC_DATA, Content.data(), static_cast<DWORD>(Content.size()), 0,
                          nullptr, &Need))
    return LogLastError(kCmcDecodeLen);
  Cmc.Reset(Need);
  if (!FCryptDecodeObject(X509_ASN_ENCODING, CMC_DATA, Content.data(), static_cast<DWORD>(Content.size()), 0,
                          Cmc.Data(), &Need))
    return LogLastError(kCmcDecode);
  const auto* Info = Cmc.As<CMC_DATA_INFO>();
  // Only the first entry holding a certificate request is used; later ones are ignored. A CMC
  // message with none gives kCrtInfoNoTaggedRequest.
  for (DWORD i = 0; i < Info->cTaggedRequest; ++i) {
    const CMC_TAGGED_REQUEST& R = Info->rgTaggedRequest[i];
    if (R.dwTaggedRequestChoice != CMC_TAGGED_CERT_REQUEST_CHOICE || R.pTaggedCertRequest == nullptr) continue;
    const CRYPT_DER_BLOB& Req = R.pTaggedCertRequest->SignedCertRequest;
    return FGetCertificateRequestByBuffer(Req.pbData, Req.cbData, Buffer, Size);
  }
  return kCrtInfoNoTaggedRequest;
}

int32_t TIntelProvider::GetCertificateRequestInfo(const void* Data, uint32_t Length, uint32_t& Size, void* Buffer) {
  if (!FIsAllFunctionInited) return kCrtInfoNoFunctions;
  uint32_t Kept = Size;
  const int32_t Code = FGetCertificateRequestByBuffer(Data, Length, Buffer, Size);
  // A PKCS #10 request that only lacks room is not read again as CMC: the
  // caller learns the size it needs.
  if (Code == 0 || Code == kCrtInfoBufferTooSmall) return Code;
  // Size is reset to the caller's capacity so the CMC attempt starts from what the caller passed
  // in.
  Size = Kept;
  return FGetCertificateRequestFromCMC(Data, Length, Buffer, Size);
}

int32_t TIntelProvider::GetCertificateRequestInfoByBuffer(TBytes& Req, void* Buffer, uint32_t& Size) {
  const uint32_t Kept = Size;
  int32_t Code = GetCertificateRequestInfo(Req.data(), static_cast<uint32_t>(Req.size()), Size, Buffer);
  // A request that parses, or that only lacks room, is returned as it is. Otherwise Req is
  // PEM-unwrapped in place and read again from the caller's original Size. If unwrapping fails,
  // the first error code is returned.
  if (Code == 0 || Code == kCrtInfoBufferTooSmall || !UnMimeReq(Req)) return Code;
  Size = Kept;
  return GetCertificateRequestInfo(Req.data(), static_cast<uint32_t>(Req.size()), Size, Buffer);
}

// --- the process-wide parser -------------------------------------------------------------------

namespace {

// Holds the single provider and the lock that guards creating and freeing it. The destructor frees
// the provider during static destruction, before the lock is deleted.
struct TProviderUnit {
  CRITICAL_SECTION Lock;
  std::atomic<TIntelProvider*> Parser{nullptr};
  TProviderUnit() { InitializeCriticalSection(&Lock); }
  ~TProviderUnit() {
    FreeProvider();
    DeleteCriticalSection(&Lock);
  }
};

// A function-local static, so the unit is built on first use even when another static initializer
// reaches it first.
TProviderUnit& ProviderUnit() {
  static TProviderUnit U;
  return U;
}

// The lock exists before any thread can race for it.
[[maybe_unused]] TProviderUnit& gProviderUnitAtLoad = ProviderUnit();

}  // namespace

void LoadProvider() {
  TProviderUnit& U = ProviderUnit();
  // Double-checked locking: the acquire load outside the lock skips locking once a provider
  // exists, and the second load under the lock stops two threads from both creating one.
  if (U.Parser.load(std::memory_order_acquire)) return;
  EnterCriticalSection(&U.Lock);
  if (!U.Parser.load(std::memory_order_acquire)) {
    SendDebug(kLoadProvider);
    try {
      auto* P = new TIntelProvider();
      // The provider is published whether or not a context was acquired, and even when the
      // constructor could not bind its functions; its methods then return error codes rather than
      // throwing.
      P->InitCrypto();
      U.Parser.store(P, std::memory_order_release);
    } catch (...) {
      // left without a parser: the next use tries again
    }
  }
  LeaveCriticalSection(&U.Lock);
}

void FreeProvider() {
  TProviderUnit& U = ProviderUnit();
  EnterCriticalSection(&U.Lock);
  // The exchange under the lock empties the slot before deleting, so a concurrent IntelProvider
  // call sees null and builds a new provider. References handed out earlier must not be used after
  // this call.
  if (TIntelProvider* P = U.Parser.exchange(nullptr)) {
    SendDebug(kFreeProvider);
    delete P;
  }
  LeaveCriticalSection(&U.Lock);
}

// The lock-free fast path returns the published provider. Otherwise LoadProvider runs, and an
// exception is thrown only when no provider could be created, for example when allocation threw.
TIntelProvider& IntelProvider() {
  TIntelProvider* P = ProviderUnit().Parser.load(std::memory_order_acquire);
  if (P) return *P;
  LoadProvider();
  P = ProviderUnit().Parser.load(std::memory_order_acquire);
  if (!P) throw Exception("crtinfo: no certificate parser");
  return *P;
}

// These wrappers create the shared provider on first use and forward to it, so they throw when no
// provider can be made.
int32_t IntelGetReportByCert(const TBytes& Cert, std::wstring& Report) {
  return IntelProvider().GetReportByCert(Cert, Report);
}

int32_t IntelGetReportByReq(const TBytes& Req, std::wstring& Report) {
  return IntelProvider().GetReportByReq(Req, Report);
}

int32_t IntelGetCertIdentKindByBuf(const TBytes& Cert) { return IntelProvider().GetCertIdentKindByBuf(Cert); }
