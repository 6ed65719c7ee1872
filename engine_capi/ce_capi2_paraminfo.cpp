// GetParamInfo: for every engine parameter a type code and a hint text that a
// host's settings dialog turns into a fitting input control. Providers and
// algorithm names come from the machine where CryptoAPI supplies them, else
// from built-in lists.
#include <cwchar>

#include "ce_capi2.h"

namespace {

const wchar_t kOpGetParamInfo[] = L"GetParamInfo";
const wchar_t kLineBreak[] = L"\r\n";

// Type codes of the hints.
enum : int32_t {
  kRange = 1,
  kMaxLength = 2,
  kYesNo = 3,
  kUID = 4,
  kBuiltInList = 6,
  kMachineList = 7,
  kMultiList = 8,
  kFile = 10,
  kDirectory = 11,
};

// The hints of the full table, by host number; numbers not listed answer
// kMaxLength with "255".
struct TFixedHint {
  int32_t Number;
  int32_t Type;
  const wchar_t* Hint;
};
const TFixedHint kFixedHints[] = {
    {3, kFile, L"*.cer"},
    {4, kDirectory, L"*.cer"},
    {5, kDirectory, L"*.cer"},
    {8, kUID, L"255"},
    {9, kRange, L"0..2147483640"},
    {10, kRange, L"0..2147483640"},
    {11, kRange, L"0..4096"},
    {18, kMaxLength, L"2"},
    {19, kFile, L"*.req"},
    {21, kRange, L"0..2147483640"},
    {22, kMachineList, L"SN\r\nCN\r\nS\r\nL\r\nO\r\nOU\r\nE"},
    {23, kMachineList, L"CN\r\nS\r\nL\r\nO\r\nOU\r\nE"},
    {24, kDirectory, L"*.crl"},
    {26, kMultiList,
     L"DigitalSignature\r\nNonRepudiation\r\nKeyEncipherment\r\nDataEncipherment\r\nKeyAgreement\r\n"
     L"KeyCertSign\r\nOffLineCrlSign\r\nCrlSign\r\nEncipherOnly"},
    {27, kYesNo, L""},
    {28, kYesNo, L""},
    {31, kMaxLength, L"13"},
    {32, kMaxLength, L"11"},
    {33, kMaxLength, L"12"},
    {34, kRange, L"0..1"},
    {35, kMaxLength, L"15"},
    {36, kYesNo, L""},
    {40, kMaxLength, L"37"},
    {41, kMaxLength, L"37"},
    {48, kMaxLength, L"1024"},
    {49, kMaxLength, L"1024"},
    {50, kMaxLength, L"10"},
    {51, kMaxLength, L"4592"},
};
const wchar_t kDefaultHint[] = L"255";

// Parameters whose choices are a CryptoAPI OID group: the type when the
// machine's list has entries, else the built-in answer.
struct TOidGroupHint {
  int32_t Number;
  DWORD Group;
  TCapiOIDList List;
  int32_t Type;
  int32_t FallbackType;
  const wchar_t* Fallback;
};
const TOidGroupHint kOidGroupHints[] = {
    {6, CRYPT_HASH_ALG_OID_GROUP_ID, TCapiOIDList::Hash, kMachineList, kBuiltInList,
     L"GOST_R3411\r\nSHA1\r\nMD2\r\nMD5"},
    {7, CRYPT_ENCRYPT_ALG_OID_GROUP_ID, TCapiOIDList::Encrypt, kMachineList, kBuiltInList,
     L"GOST_28147\r\nRC2CBC\r\nRC4\r\nDESCBC"},
    {20, CRYPT_SIGN_ALG_OID_GROUP_ID, TCapiOIDList::Sign, kMachineList, kBuiltInList,
     L"CP_GOST_R3411_R3410\r\nRSA_MD5RSA\r\nRSA_SHA1RSA\r\nX957_SHA1DSA"},
    {25, CRYPT_ENHKEY_USAGE_OID_GROUP_ID, TCapiOIDList::EKU, kMultiList, kMaxLength, L"255"},
    {52, CRYPT_ENHKEY_USAGE_OID_GROUP_ID, TCapiOIDList::EKU, kMultiList, kMaxLength, L"255"},
};

constexpr int32_t kProviderNumber = 1;
const wchar_t kBuiltInProviders[] =
    L"Crypto-Pro Cryptographic Service Provider\r\n"
    L"Microsoft Base Cryptographic Provider v1.0\r\n"
    L"Microsoft Enhanced Cryptographic Provider v1.0\r\n"
    L"Microsoft Strong Cryptographic Provider\r\n"
    L"Dekart RSA Cryptographic Provider v1.0\r\n"
    L"Avest CSP Base Demo\r\n"
    L"Avest CSP Base\r\n"
    L"Avest CSP\r\n"
    L"Avest CSP Bel\r\n"
    L"Avest CSP Bel Pro";

// The providers of the machine, one a line; false when CryptoAPI cannot
// tell (the built-in list is answered then).
bool MachineProviders(TCryptoAPI20Engine& Engine, std::wstring& Hint) {
  TCryptoAPI20_DLL* CAPI = nullptr;
  if (Engine.GetCryptoAPI(false, CAPI, true) != 0 || CAPI == nullptr) return false;
  if (!CAPI->IsLibraryLoaded() || !CAPI->FIsAddLibraryLoaded || !CAPI->IsAllFunctionInited() ||
      !CAPI->IsProviderLoaded())
    return false;
  TProviderList Providers;
  if (CAPI->FillProviderList(Providers) != 0) return false;
  Hint.clear();
  for (size_t i = 0; i < Providers.size(); ++i) {
    if (i > 0) Hint += kLineBreak;
    Hint += Providers[i].Name;
  }
  return true;
}

// "name (oid)" for every entry of the group's list, one a line; false when
// the list is empty.
bool OidGroupLines(TCryptoAPI20Engine& Engine, const TOidGroupHint& G, std::wstring& Hint) {
  FillOIDInfoCache(Engine, G.Group, G.List);
  const auto List = GetOIDList(G.List);
  if (!List || List->GetCount() == 0) return false;
  Hint.clear();
  for (int32_t i = 0; i < List->GetCount(); ++i) {
    if (i > 0) Hint += kLineBreak;
    Hint += List->GetTarget(i) + L" (" + List->GetSource(i) + L")";
  }
  return true;
}

// The type code and hint of a host number of the full table.
void ParamHint(TCryptoAPI20Engine& Engine, int32_t Number, int32_t& Type, std::wstring& Hint) {
  if (Number == kProviderNumber) {
    if (MachineProviders(Engine, Hint)) {
      Type = kMachineList;
    } else {
      Type = kBuiltInList;
      Hint = kBuiltInProviders;
    }
    return;
  }
  for (const TOidGroupHint& G : kOidGroupHints) {
    if (G.Number != Number) continue;
    if (OidGroupLines(Engine, G, Hint)) {
      Type = G.Type;
    } else {
      Type = G.FallbackType;
      Hint = G.Fallback;
    }
    return;
  }
  for (const TFixedHint& F : kFixedHints) {
    if (F.Number != Number) continue;
    Type = F.Type;
    Hint = F.Hint;
    return;
  }
  Type = kMaxLength;
  Hint = kDefaultHint;
}

}  // namespace

// aInfoLength: the capacity of aParamInfo in characters on entry, the
// characters the hint needs (terminator included, 0 for none) on return.
int32_t TCryptoAPI20Engine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                                         int32_t& aInfoLength) {
  if (aParamNum < 1 || aParamNum > kCapiParamCount) return kNoSuchParam;
  std::wstring Hint;
  ParamHint(*this, aParamNum, aParamType, Hint);
  return Guarded(kOpGetParamInfo, [&]() -> int32_t {
    if (Hint.empty()) {
      aInfoLength = 0;
      return 0;
    }
    return CopyParamHint(Hint, aParamInfo, aInfoLength, kBadArgument);
  });
}
