// TCryptoAPI20Engine: the parameter table, the size limits, the user's UIDs
// and the guard that turns an exception into the failure text and code 3.
#include "ce_capi2.h"

#include <cwchar>
#include <new>
#include <stdexcept>

#include "SysUtils.h"

namespace {

// ---- The parameter table: names and defaults, in table order ----
struct TParamDefault {
  // The name that the host's settings show for the parameter; its position in kParamTable is its
  // index.
  const wchar_t* Name;
  const wchar_t* Default;
};

// Entry i is the parameter of TCapiParamIndex i, for example kParUIDLocation 21 is "User UID
// Location" and kParTokenID 45 is "Token ID", so an entry added or moved here shifts every later
// index. The 52 entries fill the array that kCapiParamCount sizes.
const TParamDefault kParamTable[kCapiParamCount] = {
    {L"Crypto Provider", L""},
    {L"User UID (Common name)", L""},
    {L"User certificate file", L"A:\\Self.cer"},
    {L"CA certificates dir", L"A:\\CA"},
    {L"Abonents cerificates dir", L"A:\\ABONENT"},
    {L"Hash Algorithm", L"GOST_R3411"},
    {L"Encrypt Algorithm", L"GOST_28147"},
    {L"Encrypt for UID", L"Test"},
    {L"Key request time out", L"60"},
    {L"Last operation key time out", L"5"},
    {L"Key gen - Key Length", L"1024"},
    {L"Key gen - Common name", L"New"},
    {L"Key gen - e-mail", L"new.user@example.com"},
    {L"Key gen - Company", L"New User Company"},
    {L"Key gen - Department", L"New User Department"},
    {L"Key gen - City", L"New User City"},
    {L"Key gen - State", L"New User State"},
    {L"Key gen - Country/Region", L"RU"},
    {L"Key gen - Request filename", L"A:\\new.req"},
    {L"Key gen - Request Type", L"CP_GOST_R3411_R3410"},
    {L"Key gen - Expire period", L"365"},
    {L"User UID Location", L"CN"},
    {L"Container Name Location", L""},
    {L"CRL dir", L""},
    {L"Key Usage OIDs", L"1.3.6.1.5.5.7.3.2;1.2.643.2.2.34.2"},
    {L"Secret Key Usage Types", L""},
    {L"Include signer cert in sign", L""},
    {L"Key gen - Exportable key", L""},
    {L"Secret key cash method", L""},
    {L"Key gen - Title", L""},
    {L"Key gen - OGRN", L""},
    {L"Key gen - SNILS", L""},
    {L"Key gen - INN", L""},
    {L"Use hardware digest", L""},
    {L"Key gen - OGRNIP", L""},
    {L"Verify certificate on sign", L"Yes"},
    {L"Key gen - Street", L""},
    {L"Key gen - FIO", L""},
    {L"Key gen - SurName", L""},
    {L"Key gen - Request Validity", L""},
    {L"Key gen - Request PKey Validity", L""},
    {L"Key gen - Request Blank Karty", L""},
    {L"Key gen - Request Template Name", L""},
    {L"Key gen - GivenName", L""},
    {L"Key gen - SMIME Capabilities", L""},
    {L"Token ID", L""},
    {L"Key gen - Certificate template", L""},
    {L"Key gen - Certificate policies", L""},
    {L"Key gen - Sign tool", L""},
    {L"Key gen - INNLE", L""},
    {L"Key gen - Subject AltNames", L""},
    {L"Key gen - RSA Key Usage OIDs", L""},
};

// Every failure text that StoreCurrentException stores starts with this prefix.
const wchar_t kClassPrefix[] = L"TCryptoAPI20Engine.";
const wchar_t kGetCurrentUID[] = L"GetCurrentUID";

// Size limits.
constexpr int32_t kMaxEncodeAddition = 5120;
// The limits build on one another: GetMaxSignAddition is 8192 + 1024 = 9216, and
// GetMaxPublicKeyTransferSize is (9216 + 13828) * 2 = 46088.
constexpr int32_t kMaxSignatureLength = 8192;
constexpr int32_t kSignAdditionOverSignature = 1024;
constexpr int32_t kTransferPublicKeyBlock = 13828;
constexpr int32_t kMaxReportSize = 4096;

// Only a to z change case ('a' 97 becomes 'A' 65). Cyrillic letters stay as they are, which is why
// IsTrueText matches "да" only in small letters.
wchar_t UpperLatin(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

}  // namespace

// ---- Text helpers ----

std::wstring CapiTrim(const std::wstring& S) {
  // Every character up to the space, control characters included, counts as blank. An all-blank
  // text ends with b equal to e and gives an empty result.
  size_t b = 0, e = S.size();
  while (b < e && S[b] <= L' ') ++b;
  while (e > b && S[e - 1] <= L' ') --e;
  return S.substr(b, e - b);
}

std::wstring CapiUpper(const std::wstring& S) {
  std::wstring R = S;
  for (wchar_t& c : R) c = UpperLatin(c);
  return R;
}

bool IsTrueText(const std::wstring& S) {
  const std::wstring U = CapiUpper(S);
  return U == L"TRUE" || U == L"YES" || U == L"\u0434\u0430";  // "да" in small letters only
}

// An empty text, a lone sign or any non-digit fails, and Value is then left as it was.
bool CapiTryStrToInt(const std::wstring& S, int32_t& Value) {
  if (S.empty()) return false;
  size_t i = 0;
  bool Negative = false;
  if (S[0] == L'+' || S[0] == L'-') {
    Negative = S[0] == L'-';
    i = 1;
  }
  if (i >= S.size()) return false;
  int64_t V = 0;
  for (; i < S.size(); ++i) {
    if (S[i] < L'0' || S[i] > L'9') return false;
    V = V * 10 + (S[i] - L'0');
    // The bound is the magnitude of INT32_MIN, so "-2147483648" passes while longer digit runs
    // stop before int64 can overflow. "2147483648" without a sign still fails at the range check
    // below.
    if (V > 2147483648LL) return false;
  }
  if (Negative) V = -V;
  if (V > INT32_MAX || V < INT32_MIN) return false;
  Value = static_cast<int32_t>(V);
  return true;
}

// ---- The object ----

TCryptoAPI20Engine::TCryptoAPI20Engine() {
  // Each engine keeps its own copies of the names and defaults in table order, so FParamValues[i]
  // is the value of parameter i.
  FParamNames.reserve(kCapiParamCount);
  FParamValues.reserve(kCapiParamCount);
  for (const TParamDefault& P : kParamTable) {
    FParamNames.emplace_back(P.Name);
    FParamValues.emplace_back(P.Default);
  }
}

TCryptoAPI20Engine::~TCryptoAPI20Engine() = default;

void TCryptoAPI20Engine::GetParam(int32_t index, std::wstring& Value) {
  // at() throws std::out_of_range for an index outside the list. Inside Guarded that throw becomes
  // code 3 with a stored failure text.
  Value = FParamValues.at(static_cast<size_t>(index));
}

const wchar_t* CapiParamName(int32_t Index) {
  // Unlike GetParam, this reads the static table and gives an empty name rather than a throw
  // outside 0 to 51.
  return Index >= 0 && Index < kCapiParamCount ? kParamTable[Index].Name : L"";
}

std::wstring ParamOf(TCryptoAPI20Engine& Engine, int32_t Index) {
  std::wstring V;
  Engine.GetParam(Index, V);
  return V;
}

void TCryptoAPI20Engine::SetIncludeSignerCert(const std::wstring& Value) {
  // Only the value changes; the parameter's name stays.
  FParamValues.at(kParIncludeSignerCert) = Value;
}

int32_t TCryptoAPI20Engine::GetMaxEncodeAddition() { return kMaxEncodeAddition; }
int32_t TCryptoAPI20Engine::GetMaxSignatureLength() { return kMaxSignatureLength; }
int32_t TCryptoAPI20Engine::GetMaxSignAddition() {
  return GetMaxSignatureLength() + kSignAdditionOverSignature;
}
int32_t TCryptoAPI20Engine::GetMaxPublicKeyTransferSize() {
  return (GetMaxSignAddition() + kTransferPublicKeyBlock) * 2;
}
int32_t TCryptoAPI20Engine::GetMaxReportSize() { return kMaxReportSize; }

void TCryptoAPI20Engine::StoreCurrentException(const wchar_t* Method) {
  // For Method "GetCurrentUID" the stored text is "TCryptoAPI20Engine.GetCurrentUID: " followed by
  // CurrentExceptionText.
  FFiledCause.SetLastExceptionInfo(kClassPrefix + std::wstring(Method) + L": " +
                                   CurrentExceptionText());
}

// The UID of the user's own certificate. The host's buffer holds
// GetMaxUIDLength characters; a UID that does not fit with its terminator
// gives 5 and an empty text rather than a write past the buffer.
int32_t TCryptoAPI20Engine::GetCurrentUID(wchar_t* CurrentUID) {
  std::wstring Location;
  GetParam(kParUIDLocation, Location);
  // The UID location is checked before any binding is taken, and a null buffer also gives 20.
  if (CapiTrim(Location).empty() || CurrentUID == nullptr) return kNoUIDLocation;
  TCryptoAPI20_DLL* CAPI = nullptr;
  // This asks for a binding with the validity check on and not keyless. A nonzero code from it is
  // returned as it is, outside the guard.
  const int32_t r = GetCryptoAPI(true, CAPI, false);
  if (r != 0) return r;
  TPubKeyIdentifiers Ident;
  InitPubKeyIdentifiers(*this, Ident, true, 0);
  return Guarded(kGetCurrentUID, [&]() -> int32_t {
    std::wstring Name;
    const int32_t Result = CAPI->GetCurrentCertName(Ident, Name, 0, 0, false);
    if (Result != 0) return Result;
    if (Name.empty()) return kNoUID;
    const int32_t Capacity = GetMaxUIDLength();
    // With a capacity of 64, a name of 63 characters fits with its terminator, while one of 64
    // gives 5 and an empty buffer. The comparison is made in int64 so that the size and the int32
    // capacity compare without a signed/unsigned mix.
    if (static_cast<int64_t>(Name.size()) >= Capacity) {
      CurrentUID[0] = L'\0';
      return kTooSmall;
    }
    // Name.size() + 1 characters are copied, so the terminator of c_str() comes along.
    std::wmemcpy(CurrentUID, Name.c_str(), Name.size() + 1);
    return 0;
  });
}

int32_t TCryptoAPI20Engine::GetEncodeUIDBySignUID(wchar_t* SignUID, wchar_t* EncodeUID) {
  if (SignUID == nullptr || EncodeUID == nullptr) return kBadArgument;
  // The encode UID is the sign UID itself, passed through MoveSafe with a limit of
  // GetMaxUIDLength() - 1. A false result from MoveSafe gives 3.
  return MoveSafe(SignUID, EncodeUID, GetMaxUIDLength() - 1) ? 0 : kExceptionCode;
}
