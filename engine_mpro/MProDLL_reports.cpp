// Reports of certificates and requests by the binding object: the parser's
// report (report mode 1) or the fixed report built from the toolkit's own
// parsing, the toolkit's whole texts, the certificate/request match and the
// raw signature value of a CMS message.
#include <cstring>
#include <string>

#include "DbugIntf.h"
#include "MProDLL.h"
#include "crtinfo.h"

namespace {

const wchar_t kCrLf[] = L"\r\n";
const wchar_t kGmt[] = L" (GMT)";
// Formatted with the toolkit error code, the key and its OID, then logged by SubjectLine.
const wchar_t kSubjectError[] = L"GetFixedSubjectReport - Error %d read extension %ls (OID=%hs)";
const wchar_t kIntelCertResult[] = L"IntelGetReportByBuffer - IntelGetReportByCert Result=";
const wchar_t kIntelReqResult[] = L"IntelGetReportByBuffer - IntelGetReportByReq Result=";
const char kPublicKeyLabel[] = "Public Key Algorithm: ";

// Subject keys and their attribute OIDs, in report order.
struct TSubjectKey {
  const wchar_t* Key;
  const char* OID;
};
// SubjectReport walks this table in order, so the subject and issuer lines come out in this order.
// A read error on any key except kUncheckedKey ends the report at that key.
const TSubjectKey kSubjectKeys[] = {
    {L"CN", "2.5.4.3"},
    {L"C", "2.5.4.6"},
    {L"S", "2.5.4.8"},
    {L"L", "2.5.4.7"},
    {L"O", "2.5.4.10"},
    {L"OU", "2.5.4.11"},
    {L"E", "1.2.840.113549.1.9.1"},
    {L"T", "2.5.4.12"},
    {L"INN", "1.2.643.3.131.1.1"},
    {L"INNLE", "1.2.643.100.4"},
    {L"OGRN", "1.2.643.100.1"},
    {L"OGRNIP", "1.2.643.100.5"},
    {L"SNILS", "1.2.643.100.3"},
    {L"SNAME", "2.5.4.4"},
    {L"GN", "2.5.4.42"},
    {L"ST", "2.5.4.9"},
};
// The one key whose read error is logged but does not stop SubjectReport.
const wchar_t kUncheckedKey[] = L"INNLE";

// Toolkit codes.
const int32_t kParamNotFound = 207;
// Returned when the CMS buffer is null and also when the parsed message is not signed data.
const int32_t kNotSignedData = 1002;
// GetSignatureValue returns this with SignLen set to the size the caller must supply.
const int32_t kBufferTooSmall = 160;
// Context parameters.
enum : int32_t {
  // The certificate and request parameters are separate numberings, so kCertSubject and
  // kReqSubject can both be 7 in this anonymous enum.
  kCertSubject = 7,
  kCertIssuer = 8,
  kCertSignTool = 9,
  kCertIssuerSignTool = 10,
  kReqSubject = 7,
  kReqSignTool = 8,
};
// Slots (pointer-sized fields) of the toolkit's records: certificate
// information (bytes 4, 8, 12, 80, 88 and 92 of the 32-bit record) and
// request information (bytes 36 and 44).
enum : int {
  // An index times the pointer size gives the byte offset in the record; for example,
  // kCertPublicKey 20 times 4 is byte 80 on a 32-bit build.
  kCertNotBefore = 2,
  kCertNotAfter = 3,
  kCertPublicKey = 20,
  kCertSignature = 22,
  kCertText = 23,
  kReqPublicKey = 9,
  kReqText = 11,
};
const int32_t kPKCS7SignedData = 1;
const int32_t kPKCS7SignatureValue = 2;

// Reads the slot as UTF-8 text from the certificate record and converts it to a wide string.
std::wstring Slot(const TMProCertInfo& Info, int Index) {
  return Utf8ToText(static_cast<const char*>(Info.Slots[Index]));
}

// Treats the opaque request record as an array of char pointers. Without a record the result is
// nullptr.
const char* ReqSlot(void* Info, int Index) { return Info ? static_cast<const char* const*>(Info)[Index] : nullptr; }

// A toolkit buffer released at the end of a scope.
struct TBuffer {
  void* P = nullptr;
  int32_t Len = 0;
  ~TBuffer() {
    if (P) MPro.FFreeBuffer(P);
  }
};

struct TCertInfoScope {
  TMProCertInfo Info{};
  // Set only after GetCertInfoBufferEX has succeeded, so a record that failed to fill is never
  // passed to FFreeCertificateInfo.
  bool Filled = false;
  ~TCertInfoScope() {
    if (Filled) MPro.FFreeCertificateInfo(&Info);
  }
};

struct TReqInfoScope {
  void* Info = nullptr;
  ~TReqInfoScope() {
    if (Info) MPro.FFreeRequestInfo(Info);
  }
};

struct TCertCtxScope {
  void* Ctx = nullptr;
  ~TCertCtxScope() {
    if (Ctx) MPro.FMP_FreeCertificateContext(Ctx);
  }
};

struct TReqCtxScope {
  void* Ctx = nullptr;
  ~TReqCtxScope() {
    if (Ctx) MPro.FMP_FreeRequestContext(Ctx);
  }
};

// Copies Len bytes and then cuts at the first NUL. For example, Len 6 holding "abc" plus three
// NULs yields "abc".
std::wstring TextOf(const TBuffer& B) {
  if (!B.P || B.Len <= 0) return std::wstring();
  std::string S(static_cast<const char*>(B.P), static_cast<size_t>(B.Len));
  S.resize(std::strlen(S.c_str()));
  return Utf8ToText(S.c_str());
}

// Prefix + key + "=" + value for one attribute of a name; a missing attribute
// (207) counts as 0.
int32_t SubjectLine(TMProDLL& B, const TBuffer& Name, const TSubjectKey& K, const std::wstring& Prefix,
                    std::wstring& Report) {
  TBuffer Value;
  // The toolkit allocates the returned value; Value's destructor frees it when the function
  // leaves.
  Value.P = MPro.FGetX509NameAttribute(Name.P, Name.Len, K.OID);
  int32_t Code = 0;
  if (Value.P == nullptr) {
    Code = MPro.FGetMessageProLastError();
    // A missing attribute is not an error; it just produces no line.
    if (Code == kParamNotFound) Code = 0;
  } else {
    const std::wstring Text = Utf8ToText(static_cast<const char*>(Value.P));
    // An empty value adds nothing. With Prefix "I", key CN and value "X", the line is "ICN=X"
    // followed by CRLF.
    if (!Text.empty()) Report += Prefix + K.Key + L"=" + Text + kCrLf;
  }
  if (Code != 0) {
    wchar_t Line[256];
    // swprintf cuts the message to 256 characters.
    swprintf(Line, 256, kSubjectError, static_cast<int>(Code), K.Key, K.OID);
    B.LogText(Line);
  }
  return Code;
}

int32_t SubjectReport(TMProDLL& B, const TBuffer& Name, const std::wstring& Prefix, std::wstring& Report) {
  for (const TSubjectKey& K : kSubjectKeys) {
    const int32_t Code = SubjectLine(B, Name, K, Prefix, Report);
    // Lines added before a failing key stay in Report. The caller returns the code with that
    // partial report.
    if (Code != 0 && std::wcscmp(K.Key, kUncheckedKey) != 0) return Code;
  }
  return 0;
}

void SignToolLine(const TBuffer& Value, const std::wstring& Prefix, std::wstring& Report) {
  const std::wstring Text = TextOf(Value);
  // Adds nothing when the buffer is null, empty or starts with NUL.
  if (!Text.empty()) Report += Prefix + L"STOOL=" + Text + kCrLf;
}

// Dots become dashes; a year below 2080 after day and month loses its first
// two digits.
std::wstring FormatReportDate(const std::wstring& Text) {
  // Example: "01.02.2023 10:00" becomes "01-02-2023 10:00", Year is 2023, and erasing two
  // characters at position 6 gives "01-02-23 10:00".
  std::wstring S = Text;
  for (wchar_t& C : S)
    if (C == L'.') C = L'-';
  int32_t Year = 0;
  const std::wstring Digits = S.size() > 6 ? S.substr(6, 4) : std::wstring();
  // Unparseable digits count as year 0, so those strings lose two characters too. Strings of six
  // characters or fewer are left unchanged.
  if (!TryParseInt(Digits, Year)) Year = 0;
  if (Year < 2080 && S.size() > 6) S.erase(6, 2);
  return S;
}

// Delphi's Trim: control characters and blanks off both ends.
std::wstring TrimText(const std::wstring& S) {
  // Every character at or below L' ' is cut from both ends, not only spaces.
  size_t B = 0, E = S.size();
  while (B < E && S[B] <= L' ') ++B;
  while (E > B && S[E - 1] <= L' ') --E;
  return S.substr(B, E - B);
}

void PublicKeyLines(const char* Utf8, std::wstring& Report) {
  const std::wstring Text = Utf8ToText(Utf8);
  if (Text.empty()) return;
  // The algorithm label counts only if it appears on the first line. Everything after the first LF
  // is treated as the key.
  const size_t Lf = Text.find(L'\n');
  const std::wstring Label(kPublicKeyLabel, kPublicKeyLabel + std::strlen(kPublicKeyLabel));
  const size_t At = Text.find(Label);
  if (At != std::wstring::npos && (Lf == std::wstring::npos || At < Lf)) {
    const size_t From = At + Label.size();
    // PKeyAlg gets the rest of the first line after the label. If there is no LF, it gets the rest
    // of the whole text.
    Report += L"PKeyAlg=" + Text.substr(From, (Lf == std::wstring::npos ? Text.size() : Lf) - From) + kCrLf;
  }
  std::wstring Key = Lf == std::wstring::npos ? Text : Text.substr(Lf + 1);
  const std::wstring Run(8, L' ');
  // Each run of eight spaces is erased, and the search resumes at the same position. Sixteen
  // spaces vanish entirely, while eleven leave three.
  for (size_t P = Key.find(Run); P != std::wstring::npos; P = Key.find(Run, P)) Key.erase(P, Run.size());
  Key = TrimText(Key);
  std::wstring Lines;
  for (wchar_t C : Key) {
    if (C == L'\n')
      Lines += kCrLf;
    else
      Lines += C;
  }
  // The key block is followed by an empty line.
  Report += std::wstring(L"PKey=") + kCrLf + Lines + kCrLf + kCrLf;
}

}  // namespace

int32_t TMProDLL::IntelGetReportByBuffer(const void* pBuffer, int32_t iSize, bool bCert, std::wstring& ReportStr) {
  // Copies the caller's buffer into TBytes before passing it to the certificate or request parser.
  // The result code is logged either way.
  const TBytes Data = BytesFromBuffer(pBuffer, iSize);
  const int32_t Result = bCert ? IntelGetReportByCert(Data, ReportStr) : IntelGetReportByReq(Data, ReportStr);
  LogText((bCert ? kIntelCertResult : kIntelReqResult) + std::to_wstring(Result));
  return Result;
}

int32_t TMProDLL::GetFixedCertificateReport(const void* Cert, int32_t Ln, std::wstring& Report, int32_t Mode) {
  // Mode 1 hands the whole report to the parser. Any other mode builds the fixed report below.
  if (Mode == 1) return IntelGetReportByBuffer(Cert, Ln, true, Report);
  Report.clear();
  TCertInfoScope Info;
  int32_t Status = 0;
  // On failure the code is returned with an empty Report and the record is not freed.
  if (!GetCertInfoBufferEX(Cert, Ln, Info.Info, Status)) return Status;
  Info.Filled = true;
  const char* Serial = Info.Info.SerialNumber();
  // A null serial still produces an empty "SN=" line.
  Report += L"SN=" + (Serial ? AnsiToWide(Serial) : std::wstring()) + kCrLf;
  {
    TCertCtxScope Ctx;
    Status = GetCertificateContext(Ctx.Ctx, kMProSourceBuffer, Cert, Ln);
    if (Status != 0) return Status;
    // Subject lines get no prefix and issuer lines get "I"; for example, the issuer's CN is
    // written as "ICN=". A failure here returns the code with the partial report.
    for (const auto& Part : {std::make_pair(kCertSubject, L""), std::make_pair(kCertIssuer, L"I")}) {
      TBuffer Name;
      Status = MPro.FMP_GetCertificateContextParam(Ctx.Ctx, Part.first, 0, &Name.P, &Name.Len);
      if (Status == 0) Status = SubjectReport(*this, Name, Part.second, Report);
      if (Status != 0) return Status;
    }
    std::wstring EKU;
    GetExtKeyUsageByContext(Ctx.Ctx, EKU);
    if (!EKU.empty()) Report += L"PKU=" + EKU + kCrLf;
    // Sign-tool failures are skipped. These two lines are optional, written as "STOOL=" and
    // "ISTOOL=".
    for (const auto& Part : {std::make_pair(kCertSignTool, L""), std::make_pair(kCertIssuerSignTool, L"I")}) {
      TBuffer Tool;
      if (MPro.FMP_GetCertificateContextParam(Ctx.Ctx, Part.first, 0, &Tool.P, &Tool.Len) == 0)
        SignToolLine(Tool, Part.second, Report);
    }
  }
  const int32_t Kind = IntelGetCertIdentKindByBuf(BytesFromBuffer(Cert, Ln));
  // A negative kind adds no line.
  if (Kind >= 0) Report += L"IdentKind=" + std::to_wstring(Kind) + kCrLf;
  Report += L"NotBefore=" + FormatReportDate(Slot(Info.Info, kCertNotBefore)) + kGmt + kCrLf;
  Report += L"NotAfter=" + FormatReportDate(Slot(Info.Info, kCertNotAfter)) + kGmt + kCrLf;
  PublicKeyLines(static_cast<const char*>(Info.Info.Slots[kCertPublicKey]), Report);
  if (Info.Info.Slots[kCertSignature] != nullptr)
    Report += std::wstring(L"CertSign=") + kCrLf + Slot(Info.Info, kCertSignature);
  return 0;
}

int32_t TMProDLL::GetFixedRequestReport(const void* Req, int32_t Ln, std::wstring& Report, int32_t Mode) {
  if (Mode == 1) return IntelGetReportByBuffer(Req, Ln, false, Report);
  Report.clear();
  // Declared before Ctx, so the context is freed first and the request record last.
  TReqInfoScope Info;
  int32_t Status = GetRequestInfoBuf(Req, Ln, Info.Info);
  if (Status != 0) return Status;
  TReqCtxScope Ctx;
  Status = GetRequestContext(Ctx.Ctx, kMProSourceBuffer, Req, Ln);
  if (Status != 0) return Status;
  {
    TBuffer Name;
    Status = MPro.FMP_GetRequestContextParam(Ctx.Ctx, kReqSubject, 0, &Name.P, &Name.Len);
    if (Status == 0) Status = SubjectReport(*this, Name, L"", Report);
    if (Status != 0) return Status;
  }
  {
    TBuffer Tool;
    // A missing sign tool is not an error.
    if (MPro.FMP_GetRequestContextParam(Ctx.Ctx, kReqSignTool, 0, &Tool.P, &Tool.Len) == 0)
      SignToolLine(Tool, L"", Report);
  }
  PublicKeyLines(ReqSlot(Info.Info, kReqPublicKey), Report);
  return 0;
}

// Returns the toolkit's complete text of the certificate from record slot kCertText.
int32_t TMProDLL::GetFixedCertificateText(const void* Cert, int32_t Ln, std::wstring& Report) {
  Report.clear();
  TCertInfoScope Info;
  int32_t Status = 0;
  if (!GetCertInfoBufferEX(Cert, Ln, Info.Info, Status)) return Status;
  Info.Filled = true;
  Report = Slot(Info.Info, kCertText);
  return 0;
}

// Returns the toolkit's complete text of the request from slot kReqText.
int32_t TMProDLL::GetFixedRequestText(const void* Req, int32_t Ln, std::wstring& Report) {
  Report.clear();
  TReqInfoScope Info;
  const int32_t Status = GetRequestInfoBuf(Req, Ln, Info.Info);
  if (Status != 0) return Status;
  Report = Utf8ToText(ReqSlot(Info.Info, kReqText));
  return 0;
}

int32_t TMProDLL::CertificateAndRequestMatchBuffer(const void* Cert, int32_t CertLen, const void* Req,
                                                   int32_t ReqLen, bool& aMatchResult) {
  aMatchResult = false;
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return Status;
  // Any nonzero toolkit result means the pair matches. Otherwise aMatchResult stays false and the
  // toolkit's last error is returned.
  if (MPro.FCertAndRequestMatchBuffer(Cert, CertLen, Req, ReqLen) != 0) {
    aMatchResult = true;
    return 0;
  }
  return MPro.FGetMessageProLastError();
}

// Sizing protocol: with Sign null, only SignLen is set. With SignLen too small, the needed size is
// stored and kBufferTooSmall is returned.
int32_t TMProDLL::GetSignatureValue(const void* CmsBuf, int32_t CmsLen, void* Sign, int32_t& SignLen) {
  if (CmsBuf == nullptr) return kNotSignedData;
  MPro.FClearLastTokenError();
  int32_t Status = 0;
  if (!CheckInitialized(Status)) return Status;
  int32_t Type = 0;
  void* Context = nullptr;
  Status = MPro.FGetPKCS7TypeBufferEx(CmsBuf, CmsLen, &Type, &Context);
  // Frees the PKCS#7 context on every later return, including when the type query itself failed
  // but still returned a context.
  struct TContextScope {
    void* C;
    ~TContextScope() {
      if (C) MPro.FFreePKCS7CTX(C);
    }
  } Scope{Context};
  if (Status != 0) return Status;
  if (Type != kPKCS7SignedData) return kNotSignedData;
  TBuffer Value;
  Status = MPro.FGetPKCS7Param(Context, kPKCS7SignatureValue, 0, 0, &Value.P, &Value.Len);
  if (Status != 0) return Status;
  if (Sign == nullptr) {
    SignLen = Value.Len;
    return 0;
  }
  if (SignLen < Value.Len) {
    SignLen = Value.Len;
    return kBufferTooSmall;
  }
  // A zero-length value copies nothing but still reports SignLen 0.
  if (Value.Len > 0) std::memcpy(Sign, Value.P, static_cast<size_t>(Value.Len));
  SignLen = Value.Len;
  return 0;
}
