// TMPro2xCryptoEngine: the parameter table with its defaults and hints, the
// size limits, and the translation of the table into the binding's records.
#include "ce_mpro.h"

#include <cstdio>
#include <cwchar>

#include "ExtLibs.h"
#include "SysUtils.h"
#include "mpro_h.h"

namespace {

// Hint kinds that a host's settings dialog interprets.
enum : int32_t {
  // kRange hints are "low..high", kMaxLength and kUID hints a decimal length, kList and kMultiList
  // hints choices separated by CR LF, and kFile and kDirectory hints file masks joined by ';'.
  kRange = 1,
  kMaxLength = 2,
  kUID = 4,
  kList = 7,
  kMultiList = 8,
  kFile = 10,
  kDirectory = 11,
};

// The first entry of the cipher list and of the digest list equals that row's default.
const wchar_t kCipherList[] =
    L"RUS-GAMMAR\r\nGOST-28147-89-ParamSetISO\r\nkuznyechik-ctracpkm\r\nkuznyechik-ctracpkm-omac\r\n"
    L"magma-ctracpkm\r\nmagma-ctracpkm-omac\r\nDES-EDE3-CBC";
const wchar_t kDigestList[] =
    L"R3410-R3411\r\nGOST3411-12-256\r\nGOST3411-12-512\r\nSHA1\r\nSHA256\r\nSHA384\r\nSHA512";
const wchar_t kKeyUsageList[] =
    L"DigitalSignature\r\nNonRepudiation\r\nKeyEncipherment\r\nDataEncipherment\r\nKeyAgreement\r\n"
    L"KeyCertSign\r\nCrlSign\r\nEncipherOnly\r\nDecipherOnly";
// Placeholder of the request-type row: its hint is made with a format.
const wchar_t kRequestTypes[] = L"";

struct TParamRow {
  const wchar_t* Name;
  const wchar_t* Default;
  int32_t HintKind;
  const wchar_t* Hint;
};

// Row i is parameter number i + 1; the constructor copies names and defaults in this order, and
// BuildKeyGenParams relies on the rows from Country through E-mail address being consecutive.
const TParamRow kParamTable[kMproParamCount] = {
    {L"Current certificate", L"", kFile, L"*.pem;*.cer"},
    {L"Certificates directory", L"", kDirectory, L"*.pem;*.cer"},
    {L"Private disk/directory", L"", kDirectory, L"*.*"},
    {L"Cipher algorithm", L"RUS-GAMMAR", kList, kCipherList},
    {L"Digest algorithm", L"R3410-R3411", kList, kDigestList},
    {L"Key length", L"1024", kRange, L"0..2048"},
    {L"New private key", L"", kFile, L"*.*"},
    {L"Encrypt key on password", L"", kMaxLength, L"32"},
    {L"Certificate request", L"", kFile, L"*.pem"},
    {L"Request signature key", L"", kFile, L"*.pem"},
    {L"Country", L"RU", kMaxLength, L"2"},
    {L"State or province", L"", kMaxLength, L"255"},
    {L"Locality", L"", kMaxLength, L"255"},
    {L"Organization", L"", kMaxLength, L"255"},
    {L"Organization unit", L"", kMaxLength, L"255"},
    {L"Common name", L"", kMaxLength, L"255"},
    {L"E-mail address", L"", kMaxLength, L"255"},
    {L"Detail error file", L"", kFile, L"*.*"},
    {L"Encrypt for UID", L"", kUID, L"255"},
    {L"UID Type", L"", kList, L"CN\r\nSN"},
    {L"Request signature type", L"", kList, kRequestTypes},
    {L"Private keys timeout", L"", kRange, L"0..2147483640"},
    {L"New Keys Path", L"", kDirectory, L"*.*"},
    {L"Title", L"", kMaxLength, L"255"},
    {L"CA directory", L"", kDirectory, L"*.pem;*.cer"},
    {L"CRL directory", L"", kDirectory, L"*.pem;*.crl"},
    {L"Message format", L"1", kRange, L"0..1"},
    {L"New keys algorithm", L"", kRange, L"0..17"},
    {L"Use hardware digest", L"0", kRange, L"0..1"},
    {L"OGRN", L"", kMaxLength, L"255"},
    {L"SNILS", L"", kMaxLength, L"255"},
    {L"INN", L"", kMaxLength, L"255"},
    {L"OGRNIP", L"", kMaxLength, L"255"},
    {L"Private key mode", L"0", kRange, L"0..1"},
    {L"Certificate verify flag on sign", L"0", kRange, L"0..4294967295"},
    {L"Surname", L"", kMaxLength, L"64"},
    {L"Given name", L"", kMaxLength, L"64"},
    {L"Street address", L"", kMaxLength, L"128"},
    {L"Set subject sign tool", L"0", kRange, L"0..1"},
    {L"Include signer cert in sign", L"", kRange, L"0..1"},
    {L"Key Usage", L"", kMultiList, kKeyUsageList},
    {L"Extended Key Usage", L"", kMaxLength, L"255"},
    {L"Certificate Policies", L"", kMaxLength, L"255"},
    {L"New Keys Slot", L"", kMaxLength, L"255"},
    {L"Token ID", L"", kMaxLength, L"255"},
    {L"Set keys password", L"No", kMultiList, L"Yes\r\nNo"},
    {L"Report mode", L"0", kRange, L"0..1"},
    {L"Sign EKU restrictions", L"", kMaxLength, L"255"},
    {L"INNLE", L"", kMaxLength, L"10"},
};

// Size limits.
constexpr int32_t kMaxEncodeAddition = 1024;
constexpr int32_t kMaxSignatureLength = 9216;
// GetMaxSignAddition returns 9216 + 8524 = 17740.
constexpr int32_t kSignAdditionOverSignature = 8524;  // 332 + 8192
constexpr int32_t kMaxUIDLength = kMProMaxUIDLength;
constexpr int32_t kMaxParamNameLength = 64;
constexpr int32_t kMaxParamValueLength = 260;
constexpr int32_t kMaxErrorStringLength = 260;
constexpr int32_t kMaxPasswordLength = 64;
constexpr int32_t kMaxReportSize = 8448;
constexpr int32_t kMaxTransferSize = 25096;
constexpr int32_t kRemoteGenType = 1;

// One second as the key deadline counts it (a fraction of a day).
constexpr double kSecondAsDays = 1.1574E-5;
// The verify flag of a value that is not a number.
constexpr uint32_t kVerifyFlagFallback = 0x80000000u;

const wchar_t kOpGetParamInfo[] = L"GetParamInfo";

std::wstring Trimmed(const std::wstring& S) { return TrimBlanks(S); }

// The whole text as a 64-bit decimal integer (optional sign).
bool TryParseInt64(const std::wstring& S, int64_t& Value) {
  size_t I = 0;
  bool Negative = false;
  if (!S.empty() && (S[0] == L'+' || S[0] == L'-')) {
    Negative = S[0] == L'-';
    I = 1;
  }
  // An empty text or a lone sign is rejected; blanks are not skipped anywhere.
  if (I >= S.size()) return false;
  uint64_t V = 0;
  for (; I < S.size(); ++I) {
    if (S[I] < L'0' || S[I] > L'9') return false;
    const uint64_t Digit = static_cast<uint64_t>(S[I] - L'0');
    // Accumulation is allowed up to 2^63, the magnitude of INT64_MIN; one more digit is rejected
    // before it can overflow.
    if (V > (UINT64_C(9223372036854775808) - Digit) / 10) return false;
    V = V * 10 + Digit;
  }
  // Only a negative value may reach 2^63, so "-9223372036854775808" parses and
  // "9223372036854775808" does not.
  if (!Negative && V > static_cast<uint64_t>(INT64_MAX)) return false;
  Value = Negative ? static_cast<int64_t>(0 - V) : static_cast<int64_t>(V);
  return true;
}

std::wstring WithoutTrailingDelimiter(std::wstring S) {
  while (!S.empty() && (S.back() == L'\\' || S.back() == L'/')) S.pop_back();
  return S;
}

bool IsYes(const std::wstring& S) {
  std::wstring U = S;
  for (wchar_t& C : U)
    if (C >= L'a' && C <= L'z') C = static_cast<wchar_t>(C - 32);
  // TRUE and YES match in any ASCII case, while the third literal is compared exactly against the
  // untouched text.
  return U == L"TRUE" || U == L"YES" || S == L"\u0434\u0430";
}

// The hint text of a table number (1..49).
std::wstring HintOf(int32_t Number) {
  const TParamRow& Row = kParamTable[Number - 1];
  // The request-type row's own hint is empty; its choices are formatted here as
  // "0\r\n1\r\n2\r\n3".
  if (Number == kMpRequestType) {
    wchar_t Buf[32];
    std::swprintf(Buf, 32, L"%d\r\n%d\r\n%d\r\n%d", 0, 1, 2, 3);
    return Buf;
  }
  return Row.Hint;
}

}  // namespace

// ---- The object ----

TMPro2xCryptoEngine::TMPro2xCryptoEngine() {
  FParamNames.reserve(kMproParamCount);
  FParamValues.reserve(kMproParamCount);
  // Values start as the table defaults, in table order, so Param(n) reads row n.
  for (const TParamRow& P : kParamTable) {
    FParamNames.emplace_back(P.Name);
    FParamValues.emplace_back(P.Default);
  }
}

TMPro2xCryptoEngine::~TMPro2xCryptoEngine() = default;

const std::wstring& TMPro2xCryptoEngine::Param(int32_t Number) const {
  // Numbering is 1-based, and at() throws std::out_of_range for 0 or any number past the table.
  return FParamValues.at(static_cast<size_t>(Number - 1));
}

void TMPro2xCryptoEngine::StoreCurrentException(const std::wstring& Prefix) {
  FFiledCause.SetLastExceptionInfo(Prefix + CurrentExceptionText());
}

int32_t TMPro2xCryptoEngine::ImportPasswordRequestFunc(int32_t aFlags, void* aData) {
  // Only flags 0 and 5 install a handler; other flags are ignored and 0 is still returned.
  if (aFlags == 0) SetPasswordRequestEx(reinterpret_cast<TPassRequestExFunc>(aData));
  if (aFlags == 5) SetOnPasswordRequestEx2(reinterpret_cast<TPassRequestEx2Func>(aData));
  return 0;
}

// ---- Limits ----

int32_t TMPro2xCryptoEngine::GetMaxEncodeAddition() { return kMaxEncodeAddition; }
int32_t TMPro2xCryptoEngine::GetMaxSignatureLength() { return kMaxSignatureLength; }
int32_t TMPro2xCryptoEngine::GetMaxSignAddition() {
  return GetMaxSignatureLength() + kSignAdditionOverSignature;
}
int32_t TMPro2xCryptoEngine::GetMaxUIDLength() { return kMaxUIDLength; }
int32_t TMPro2xCryptoEngine::GetMaxCryptoParamNameLength() { return kMaxParamNameLength; }
int32_t TMPro2xCryptoEngine::GetMaxCryptoParamValueLength() { return kMaxParamValueLength; }
int32_t TMPro2xCryptoEngine::GetMaxErrorStringLength() { return kMaxErrorStringLength; }
int32_t TMPro2xCryptoEngine::GetMaxPasswordLength() { return kMaxPasswordLength; }
int32_t TMPro2xCryptoEngine::GetMaxReportSize() { return kMaxReportSize; }
int32_t TMPro2xCryptoEngine::GetMaxPublicKeyTransferSize() { return kMaxTransferSize; }
int32_t TMPro2xCryptoEngine::GetRemoteGenType() { return kRemoteGenType; }

// ---- Hints ----

int32_t TMPro2xCryptoEngine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                                          int32_t& aInfoLength) {
  // Checked before Guarded, so a bad number never indexes kParamTable.
  if (aParamNum < 1 || aParamNum > kMproParamCount) return kNoSuchParam;
  return Guarded(kOpGetParamInfo, [&]() -> int32_t {
    aParamType = kParamTable[aParamNum - 1].HintKind;
    return CopyParamHint(HintOf(aParamNum), aParamInfo, aInfoLength, kBadArgument);
  });
}

// ---- The binding's records ----

// The key location of P (IniSecDir, UseRealSecKey, RealSecKey set): its
// token prefix, the slot to look for, and the location normalised or
// expanded; then the CA and CRL folders, algorithms and UID type.
void TMPro2xCryptoEngine::BuildKeyLocation(TMProSecKeysParams& P) {
  // TokenSlot is reset to -1, and the key path is rewritten only outside real-key mode: token
  // paths are normalised and other paths have their root macro expanded.
  TokenPrefixFromPath(P.IniSecDir, P.TokenPrefix);
  P.TokenSlot = -1;
  if (!P.UseRealSecKey) {
    if (!P.TokenPrefix.empty()) {
      std::wstring Normal;
      NormalizeTokenPath(P.IniSecDir, Normal);
      P.IniSecDir = Normal;
    } else {
      P.IniSecDir = ExpandRootMacroWithSlash(P.IniSecDir);
    }
  }
  P.CADir = ExpandRootMacroWithSlash(Param(kMpCADir));
  P.CRLDir = ExpandRootMacroWithSlash(Param(kMpCRLDir));
  P.CipherAlg = Param(kMpCipherAlg);
  P.DigestAlg = Param(kMpDigestAlg);
  P.UIDType = Param(kMpUIDType);
}

// The signing options of P that both records take from the table.
void TMPro2xCryptoEngine::BuildSignOptions(TMProSecKeysParams& P) {
  // True only for exactly "1" after trimming.
  P.IncludeCertInSign = Trimmed(Param(kMpIncludeCert)) == L"1";
  int64_t Flag = 0;
  // Truncated to 32 bits: "4294967295" and "-1" both give 0xFFFFFFFF, while untrimmed or
  // non-numeric text such as " 5" gives kVerifyFlagFallback.
  P.CertificateVerifyFlagOnSign = TryParseInt64(Param(kMpVerifyFlag), Flag)
                                      ? static_cast<uint32_t>(static_cast<uint64_t>(Flag))
                                      : kVerifyFlagFallback;
  int32_t TimeOut = 0;
  // The key timeout is checked unless the value parses as exactly -1.
  P.CheckKeyTimeOut = !TryParseInt(Param(kMpKeysTimeout), TimeOut) || TimeOut != -1;
  P.Sign_EKU_restriction = Param(kMpSignEKU);
}

void TMPro2xCryptoEngine::BuildKeysParams(TMProSecKeysParams& P) {
  // Starts from a default record, so no field survives from an earlier build.
  P = TMProSecKeysParams{};
  P.SelfCert = ExpandRootMacro(Param(kMpCurrentCert));
  P.PubDir = ExpandRootMacroWithSlash(Param(kMpCertDir));
  P.UseRealSecKey = Trimmed(Param(kMpPrivateKeyMode)) == L"1";
  P.RealSecKey = P.UseRealSecKey ? Param(kMpPrivateDir) : std::wstring();
  P.IniSecDir = Param(kMpPrivateDir);
  // BuildKeyLocation reads IniSecDir, UseRealSecKey and RealSecKey, so these must be set before
  // the call.
  BuildKeyLocation(P);
  // Only for a folder key with a certificate set: a blank CA or CRL folder defaults under the key
  // folder; for example, "C:\Keys\" gives "C:\Keys\CA\".
  if (P.TokenPrefix.empty() && !P.SelfCert.empty()) {
    std::wstring KeyDir;
    if (P.UseRealSecKey) {
      std::string Dir;
      ExtractPSEDir(WideToAnsi(P.RealSecKey), Dir);
      KeyDir = AnsiToWide(Dir);
    } else {
      KeyDir = P.IniSecDir;
    }
    // The key folder as 8-bit text, like every path the toolkit gets.
    KeyDir = AnsiToWide(WideToAnsi(WithoutTrailingDelimiter(KeyDir)));
    if (Trimmed(P.CADir).empty()) P.CADir = KeyDir + L"\\CA\\";
    if (Trimmed(P.CRLDir).empty()) P.CRLDir = KeyDir + L"\\CRL\\";
  }
  const std::wstring Hardware = Trimmed(Param(kMpHardwareDigest));
  // Any non-blank value other than "0" turns it on; for example, "2" counts as on.
  P.UseHardwareDigest = !Hardware.empty() && Hardware != L"0";
  BuildSignOptions(P);
  P.TokenID = WideToAnsi(Trimmed(Param(kMpTokenID)));
}

void TMPro2xCryptoEngine::BuildKeysParamsFromContext(TMProSecKeysParams& P,
                                                     const std::wstring& PSeDir,
                                                     const std::wstring& PSeSecretKey,
                                                     const std::wstring& Certificate) {
  P = TMProSecKeysParams{};
  P.SelfCert = Certificate;
  // A non-blank secret key puts the record in real-key mode with that key as its location;
  // otherwise PSeDir is the location.
  if (!Trimmed(PSeSecretKey).empty()) {
    P.UseRealSecKey = true;
    P.IniSecDir = PSeSecretKey;
    P.RealSecKey = PSeSecretKey;
  } else {
    P.IniSecDir = PSeDir;
  }
  BuildKeyLocation(P);
  // TokenID is not filled in this record, so it keeps its default.
  P.UseHardwareDigest = false;
  BuildSignOptions(P);
}

void TMPro2xCryptoEngine::BuildKeyGenParams(TMProKeyGenParams& G) {
  G = TMProKeyGenParams{};
  G.ReqPath = ExpandRootMacro(Param(kMpRequestFile));
  G.NewKeysPath = Param(kMpNewKeysPath);
  G.Country = Param(kMpCountry);
  // Offsets from kMpCountry follow the table rows State through E-mail address.
  G.State = Param(kMpCountry + 1);
  G.Locality = Param(kMpCountry + 2);
  G.Organization = Param(kMpCountry + 3);
  G.OrganizationUnit = Param(kMpCountry + 4);
  G.CommonName = Param(kMpCountry + 5);
  G.EMail = Param(kMpCountry + 6);
  int32_t RequestType = 0;
  // The request type counts only when the private-key location is non-blank and the value parses;
  // otherwise it is 0.
  G.RequestType = !Trimmed(Param(kMpPrivateDir)).empty() &&
                          TryParseInt(Param(kMpRequestType), RequestType)
                      ? RequestType
                      : 0;
  G.Title = Param(kMpTitle);
  G.NewKeysAlg = Param(kMpNewKeysAlg);
  G.OGRN = Param(kMpOGRN);
  G.SNILS = Param(kMpSNILS);
  G.INN = Param(kMpINN);
  G.INNLE = Param(kMpINNLE);
  G.OGRNIP = Param(kMpOGRNIP);
  G.SURNAME = Param(kMpSurname);
  G.GIVENNAME = Param(kMpGivenName);
  G.STREETADDRESS = Param(kMpStreet);
  int32_t Tool = 0;
  G.SetSubjectSignTool = TryParseInt(Param(kMpSubjectSignTool), Tool) ? Tool : 0;
  // The new-keys path is rewritten the same way BuildKeyLocation rewrites the key path, except in
  // real-key mode.
  if (Trimmed(Param(kMpPrivateKeyMode)) != L"1") {
    std::wstring Prefix;
    TokenPrefixFromPath(G.NewKeysPath, Prefix);
    if (!Prefix.empty()) {
      std::wstring Normal;
      NormalizeTokenPath(G.NewKeysPath, Normal);
      G.NewKeysPath = Normal;
    } else {
      G.NewKeysPath = ExpandRootMacroWithSlash(G.NewKeysPath);
    }
  }
  G.KeyUsage = Param(kMpKeyUsage);
  G.ExtendedKeyUsage = Param(kMpExtKeyUsage);
  G.CertificatePolicy = Param(kMpPolicies);
  G.NewKeysSlot = Param(kMpNewKeysSlot);
  G.TokenID = WideToAnsi(Trimmed(Param(kMpTokenID)));
  // The default "No" gives false.
  G.SetKeyPassword = IsYes(Param(kMpSetKeysPassword));
}

TDateTime TMPro2xCryptoEngine::KeyDeadline() {
  int32_t Seconds = 0;
  if (!TryParseInt(Param(kMpKeysTimeout), Seconds)) Seconds = 0;
  // Seconds are scaled to days; for example, 3600 gives about 0.0417, roughly one hour later, and
  // an unparsable value gives the current time.
  return MProNow() + Seconds * kSecondAsDays;
}

int32_t TMPro2xCryptoEngine::ReportMode() {
  int32_t Mode = 0;
  // The value is trimmed before parsing, and anything that does not parse gives mode 0.
  return TryParseInt(Trimmed(Param(kMpReportMode)), Mode) ? Mode : 0;
}

void TMPro2xCryptoEngine::PrintEngineDetailErrors(TMProDLL& Binding) {
  // The detail-error file path has its root macro expanded before the binding writes to it.
  Binding.PrintDetailErrors(ExpandRootMacro(Param(kMpDetailErrorFile)));
}
