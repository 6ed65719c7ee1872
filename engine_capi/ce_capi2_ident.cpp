// The identifiers record of every binding call, filled from the engine's
// parameters, and the algorithm names of the parameters turned into OIDs
// (fixed keywords first, then the CryptoAPI's own OID tables).
#include <cwchar>
#include <mutex>
#include <vector>

#include "RGenUtil.h"
#include "ce_capi2.h"

namespace {

// ---- Keywords ----
struct TKeywordOID {
  const wchar_t* Keyword;
  const wchar_t* OID;
};

// Location keywords (compared in capitals) and their attribute OIDs.
const TKeywordOID kLocationOIDs[] = {
    {L"ZUX_CN", L"2.5.4.3"}, {L"CN", L"2.5.4.3"},   {L"", L"2.5.4.3"},
    {L"C", L"2.5.4.6"},      {L"L", L"2.5.4.7"},    {L"S", L"2.5.4.8"},
    {L"O", L"2.5.4.10"},     {L"OU", L"2.5.4.11"},  {L"E", L"1.2.840.113549.1.9.1"},
};

// Algorithm keywords of the parameters (compared exactly).
const TKeywordOID kHashKeywords[] = {
    {L"GOST_R3411", L"1.2.643.2.2.9"},
    {L"SHA1", L"1.3.14.3.2.26"},
    {L"MD2", L"1.2.840.113549.2.2"},
    {L"MD5", L"1.2.840.113549.2.5"},
};
const wchar_t kDefaultHashOID[] = L"1.3.14.3.2.26";

const TKeywordOID kEncryptKeywords[] = {
    {L"GOST_28147", L"1.2.643.2.2.21"},
    {L"RC2CBC", L"1.2.840.113549.3.2"},
    {L"RC4", L"1.2.840.113549.3.4"},
    {L"DESCBC", L"1.3.14.3.2.7"},
};

const TKeywordOID kRequestTypeKeywords[] = {
    {L"CP_GOST_R3411_R3410", L"1.2.643.2.2.4"},
    {L"RSA_MD5RSA", L"1.2.840.113549.1.1.4"},
    {L"RSA_SHA1RSA", L"1.2.840.113549.1.1.5"},
    {L"X957_SHA1DSA", L"1.2.840.10040.4.3"},
};
const wchar_t kDefaultRequestTypeOID[] = L"1.2.643.2.2.4";

const wchar_t kZuxKeyword[] = L"ZUX_CN";
const wchar_t kDiskPrefix[] = L"DISK:";
const wchar_t kFixedNamePrefix[] = L"FIXED_NAME:";
const wchar_t kIteratorSuffix[] = L"_UN";
const wchar_t kVerifyContext[] = L"VERIFY_CONTEXT";
const wchar_t kNo[] = L"NO";
const wchar_t kUseUrl[] = L"USE_URL";
const wchar_t kChainCheck[] = L"CHAIN_CHECK";

// CryptoAPI OID groups of the four lists.
constexpr DWORD kHashGroup = CRYPT_HASH_ALG_OID_GROUP_ID;
constexpr DWORD kEncryptGroup = CRYPT_ENCRYPT_ALG_OID_GROUP_ID;
constexpr DWORD kSignGroup = CRYPT_SIGN_ALG_OID_GROUP_ID;

const wchar_t* FindKeyword(const TKeywordOID* Table, size_t Count, const std::wstring& Text) {
  for (size_t i = 0; i < Count; ++i)
    if (Text == Table[i].Keyword) return Table[i].OID;
  return nullptr;
}
template <size_t N>
const wchar_t* FindKeyword(const TKeywordOID (&Table)[N], const std::wstring& Text) {
  return FindKeyword(Table, N, Text);
}

// Latin letters compared in capitals.
bool TextStartsWith(const std::wstring& S, const std::wstring& Prefix) {
  return S.size() >= Prefix.size() && CapiUpper(S.substr(0, Prefix.size())) == CapiUpper(Prefix);
}
bool SameTextLatin(const std::wstring& A, const std::wstring& B) { return CapiUpper(A) == CapiUpper(B); }

// ---- The four process-wide OID lists ----
// A list is published whole: it is filled into a list of its own and then
// swapped in under the lock, so a reader never sees one half-filled.
struct TOIDLists {
  std::mutex Lock;  // OIDListsLock
  std::shared_ptr<const TStringPairList> Lists[4];
};

// Made once and never destroyed by a static destructor: the library's unload
// empties it (ClearOIDLists).
TOIDLists& OIDLists() {
  static TOIDLists* Lists = new TOIDLists;
  return *Lists;
}

size_t ListIndex(TCapiOIDList List) { return static_cast<size_t>(List); }

}  // namespace

std::wstring UIDLocationToOID(const std::wstring& Location) {
  if (const wchar_t* OID = FindKeyword(kLocationOIDs, CapiUpper(Location))) return OID;
  return Location;
}

void InitPubKeyIdentifiers(TCryptoAPI20Engine& Engine, TPubKeyIdentifiers& Ident, bool aVerifyCert,
                           int32_t aFlags) {
  Ident = TPubKeyIdentifiers{};
  Ident.aUIDLocation = UIDLocationToOID(ParamOf(Engine, kParUIDLocation));

  // Where the key container's name comes from.
  std::wstring Cnl = ParamOf(Engine, kParContainerNameLocation);
  Ident.aZUXKey = CapiUpper(Cnl) == kZuxKeyword;
  if (TextStartsWith(Cnl, kDiskPrefix))
    Cnl = Engine.ExpandRootMacroAll(Cnl);
  else
    Cnl = UIDLocationToOID(Cnl);
  if (Cnl.size() < 3) Cnl = CapiUpper(Cnl);
  Ident.aIteratorLocation = 0;
  const size_t Suffix = Cnl.find(kIteratorSuffix);
  if (Cnl.size() > 3 && Suffix != std::wstring::npos && Suffix == Cnl.size() - 3 &&
      Cnl.compare(0, std::wcslen(kFixedNamePrefix), kFixedNamePrefix) != 0) {
    Ident.aIteratorLocation = 1;
    Cnl = UIDLocationToOID(Cnl.substr(0, Cnl.size() - 3));
  }
  Ident.aContainerNameLocation = Cnl;

  Ident.aCACertificate = CapiUpper(Engine.ExpandRootMacro(ParamOf(Engine, kParCADir)));
  Ident.aCurrentUserCertificate = Engine.ExpandRootMacro(CapiTrim(ParamOf(Engine, kParUserCertFile)));
  Ident.aAbonentCertPath = CapiUpper(Engine.ExpandRootMacro(ParamOf(Engine, kParAbonentsDir)));

  Ident.aVerifyCert = aVerifyCert;
  Ident.aVerifyCertOnSign = CapiUpper(CapiTrim(ParamOf(Engine, kParVerifyCertOnSign))) != kNo;
  Ident.aRemoveBadCertFromStore = false;
  Ident.CashVerifyContext = CapiUpper(ParamOf(Engine, kParSecretKeyCashMethod)) == kVerifyContext;
  int32_t Digest = 0;
  Ident.UseHardwareDigest = CapiTryStrToInt(CapiTrim(ParamOf(Engine, kParUseHardwareDigest)), Digest) ? Digest : 0;

  if (aFlags > 0) {
    // Flag mode: the caller's revocation flags, chain only.
    Ident.aCRLPath.clear();
    Ident.aVerifyCert = true;
    Ident.aVerifyCertIgnoreUntrustedRoot = true;
    Ident.aVerifyCertOnSign = true;
    Ident.aCRLVerifyChain = (aFlags & 2) != 0;
    Ident.aCRLVerifyDir = false;
    Ident.aCRLVerifyComplete = (aFlags & 4) != 0;
    Ident.aCRLVerifyTimeValid = (aFlags & 8) != 0;
    return;
  }
  // Parameter mode: "CRL dir" is a folder, a chain-check keyword, or both.
  Ident.aVerifyCertIgnoreUntrustedRoot = false;
  Ident.aCRLVerifyComplete = false;
  Ident.aCRLVerifyTimeValid = false;
  Ident.aCRLPath.clear();
  Ident.aCRLVerifyChain = false;
  Ident.aCRLVerifyDir = false;
  const std::wstring CrlDir = ParamOf(Engine, kParCRLDir);
  std::vector<std::wstring> Parts;
  DecodeUIDsList(CrlDir.c_str(), Parts);
  if (Parts.size() == 1) {
    if (Parts[0] == kUseUrl || Parts[0] == kChainCheck) {
      Ident.aCRLVerifyChain = true;
    } else {
      Ident.aCRLPath = Engine.ExpandRootMacroWithSlash(Parts[0]);
      Ident.aCRLVerifyDir = true;
    }
  } else if (Parts.size() == 2) {
    int Found = -1;
    for (const wchar_t* Keyword : {kUseUrl, kChainCheck}) {
      for (int i = 0; i < 2 && Found < 0; ++i)
        if (SameTextLatin(Parts[i], Keyword)) Found = i;
      if (Found >= 0) break;
    }
    if (Found >= 0) {
      Ident.aCRLVerifyChain = true;
      Ident.aCRLVerifyDir = true;
      Ident.aCRLPath = Engine.ExpandRootMacroWithSlash(Parts[1 - Found]);
    }
  }
}

// ---- Algorithm names ----

std::shared_ptr<const TStringPairList> GetOIDList(TCapiOIDList List) {
  TOIDLists& L = OIDLists();
  std::lock_guard<std::mutex> Guard(L.Lock);
  return L.Lists[ListIndex(List)];
}

void ClearOIDLists() {
  TOIDLists& L = OIDLists();
  std::lock_guard<std::mutex> Guard(L.Lock);
  for (auto& List : L.Lists) List.reset();
}

void FillOIDInfoCache(TCryptoAPI20Engine& Engine, DWORD GroupId, TCapiOIDList List) {
  TOIDLists& L = OIDLists();
  std::lock_guard<std::mutex> Guard(L.Lock);
  auto& Published = L.Lists[ListIndex(List)];
  if (Published && Published->GetCount() > 0) return;
  try {
    TCryptoAPI20_DLL* CAPI = nullptr;
    if (Engine.GetCryptoAPI(false, CAPI, true) != 0 || CAPI == nullptr) return;
    if (!CAPI->IsLibraryLoaded() || !CAPI->FIsAddLibraryLoaded || !CAPI->IsAllFunctionInited() ||
        !CAPI->IsProviderLoaded())
      return;
    auto Filled = std::make_shared<TStringPairList>();
    if (CAPI->FillOIDInfoList(GroupId, *Filled, false, nullptr) != 0) return;
    Published = std::move(Filled);
  } catch (...) {
    // the list stays empty; the next caller tries again
  }
}

void LookupOIDByName(TCapiOIDList List, const std::wstring& Name, std::string& OID) {
  OID = WideToAnsi(Name);
  if (Name.empty()) return;
  if (Name.back() == L')') {
    const size_t Open = Name.rfind(L'(');
    if (Open != std::wstring::npos) OID = WideToAnsi(Name.substr(Open + 1, Name.size() - Open - 2));
    return;
  }
  const auto Pairs = GetOIDList(List);
  if (!Pairs || Pairs->GetCount() == 0) return;
  const int32_t i = Pairs->FindByTarget(Name);
  if (i >= 0) OID = WideToAnsi(Pairs->GetSource(i));
}

std::string GetHashAlgOID(TCryptoAPI20Engine& Engine) {
  const std::wstring Name = ParamOf(Engine, kParHashAlgorithm);
  if (const wchar_t* OID = FindKeyword(kHashKeywords, Name)) return WideToAnsi(OID);
  // Any other name is looked up among the CryptoAPI's names; the lookup
  // gives the name itself when no list knows it (so an empty name stays
  // empty, which the binding refuses).
  std::string OID = WideToAnsi(kDefaultHashOID);
  if (!Name.empty()) FillOIDInfoCache(Engine, kHashGroup, TCapiOIDList::Hash);
  LookupOIDByName(TCapiOIDList::Hash, Name, OID);
  return OID;
}

std::string GetEncryptAlgOID(TCryptoAPI20Engine& Engine) {
  const std::wstring Name = ParamOf(Engine, kParEncryptAlgorithm);
  if (const wchar_t* OID = FindKeyword(kEncryptKeywords, Name)) return WideToAnsi(OID);
  std::string OID = WideToAnsi(Name);
  if (Name.empty()) return OID;
  FillOIDInfoCache(Engine, kEncryptGroup, TCapiOIDList::Encrypt);
  LookupOIDByName(TCapiOIDList::Encrypt, Name, OID);
  return OID;
}

std::string GetRequestTypeOID(TCryptoAPI20Engine& Engine) {
  const std::wstring Name = ParamOf(Engine, kParRequestType);
  if (const wchar_t* OID = FindKeyword(kRequestTypeKeywords, CapiTrim(Name))) return WideToAnsi(OID);
  std::string OID = WideToAnsi(kDefaultRequestTypeOID);
  if (!CapiTrim(Name).empty()) FillOIDInfoCache(Engine, kSignGroup, TCapiOIDList::Sign);
  LookupOIDByName(TCapiOIDList::Sign, Name, OID);
  return OID;
}
