// The process-wide cache of binding objects of engine_mpro, keyed by a
// criteria string made from the key and certificate settings: engine objects
// with equal settings share one binding object, with its loaded key material
// and certificate stores. The cache owns its objects until the library
// unloads.
#include <memory>
#include <utility>
#include <vector>

#include "DbugIntf.h"
#include "ce_mpro.h"

namespace {

const wchar_t kTryEnter[] = L"GetCryptoAPI: try FMProSection.Enter";
const wchar_t kEntered[] = L"GetCryptoAPI: FMProSection.Enter";
const wchar_t kLeft[] = L"GetCryptoAPI: FMProSection.Leave";
const wchar_t kCreateNew[] = L"GetCryptoAPI: Create new by Criteria: ";
const wchar_t kExisting[] = L"GetCryptoAPI: Already exist by Criteria: ";
const wchar_t kFinTryEnter[] = L"finalization: try FMProSection.Enter";
const wchar_t kFinEntered[] = L"finalization: FMProSection.Enter";
const wchar_t kFinLeft[] = L"finalization: FMProSection.Leave";
const wchar_t kKeylessCriteria[] = L"Fake Crypto Engine";
const wchar_t kExceptionPrefix[] = L"TMProCryptoEngine.GetCryptoAPI: ";

const wchar_t* BoolText(bool B) { return B ? L"-1" : L"0"; }

// Criteria compare without regard to letter case, as the system's locale
// compares texts.
bool SameCriteria(const std::wstring& A, const std::wstring& B) {
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, A.c_str(), static_cast<int>(A.size()),
                        B.c_str(), static_cast<int>(B.size())) == CSTR_EQUAL;
}

struct TMProCacheUnit {
  CRITICAL_SECTION FMProSection;
  std::vector<std::pair<std::wstring, std::unique_ptr<TMProDLL>>> FMProDLLList;

  TMProCacheUnit() { InitializeCriticalSection(&FMProSection); }
  // Runs before the toolkit binding's own unit ends (that one is made when
  // the library loads, this one on first use), so the binding objects go
  // while the toolkit is still there.
  ~TMProCacheUnit() {
    SendDebug(kFinTryEnter);
    EnterCriticalSection(&FMProSection);
    SendDebug(kFinEntered);
    while (!FMProDLLList.empty()) {
      FMProDLLList.front().second.reset();
      FMProDLLList.erase(FMProDLLList.begin());
    }
    LeaveCriticalSection(&FMProSection);
    SendDebug(kFinLeft);
    DeleteCriticalSection(&FMProSection);
  }
};

TMProCacheUnit& Unit() {
  static TMProCacheUnit U;
  return U;
}

class TSectionScope {
 public:
  explicit TSectionScope(CRITICAL_SECTION& S) : FS(S) {
    SendDebug(kTryEnter);
    EnterCriticalSection(&FS);
    SendDebug(kEntered);
  }
  ~TSectionScope() {
    LeaveCriticalSection(&FS);
    SendDebug(kLeft);
  }
  TSectionScope(const TSectionScope&) = delete;
  TSectionScope& operator=(const TSectionScope&) = delete;

 private:
  CRITICAL_SECTION& FS;
};

}  // namespace

std::wstring MProCriteria(const TMProSecKeysParams& P, bool Keyless) {
  if (Keyless) return kKeylessCriteria;
  return P.SelfCert + P.PubDir + P.IniSecDir + P.CADir + P.CRLDir + P.UIDType +
         BoolText(P.UseHardwareDigest) + BoolText(P.UseRealSecKey) + P.RealSecKey;
}

int32_t MProObjectsCount() {
  TMProCacheUnit& U = Unit();
  EnterCriticalSection(&U.FMProSection);
  const int32_t N = static_cast<int32_t>(U.FMProDLLList.size());
  LeaveCriticalSection(&U.FMProSection);
  return N;
}

// The section is held only to find the object or to create and add it. The
// refresh of its parameters and the hand-over of the password callbacks come
// after it, and take only short locks of their own: a lookup never waits for
// an operation, also not for one that waits for a password, and a host
// password callback may itself call the engine.
int32_t TMPro2xCryptoEngine::GetCryptoAPI(TMProDLL*& Binding, const TMProSecKeysParams& Params,
                                          bool Keyless) {
  Binding = nullptr;
  int32_t Result = 0;
  const std::wstring Criteria = MProCriteria(Params, Keyless);
  TMProCacheUnit& U = Unit();
  try {
    TSectionScope Section(U.FMProSection);
    for (auto& Entry : U.FMProDLLList) {
      if (SameCriteria(Entry.first, Criteria)) {
        Binding = Entry.second.get();
        break;
      }
    }
    if (Binding == nullptr) {
      SendDebug(kCreateNew + Criteria);
      auto Created = std::make_unique<TMProDLL>(Params);
      if (!Created->IsLibraryLoaded()) return kNoLibrary;
      if (!Created->IsAllFunctionInited()) return kMissingFunctions;
      Binding = Created.get();
      U.FMProDLLList.emplace_back(Criteria, std::move(Created));
    } else {
      SendDebug(kExisting + Criteria);
    }
  } catch (...) {
    StoreCurrentException(kExceptionPrefix);
    Result = kExceptionCode;
  }
  if (Binding != nullptr) {
    try {
      if (Keyless) {
        Binding->SetParams(Params);
      } else {
        Binding->SetUserParams(Params);
      }
    } catch (...) {
      StoreCurrentException(kExceptionPrefix);
      Result = kExceptionCode;
    }
  }
  if (Binding == nullptr) return kNotInitialized;
  if (!Binding->IsLibraryLoaded()) return kNoLibrary;
  if (!Binding->IsAllFunctionInited()) return kMissingFunctions;
  Binding->SetInternalPasswordCallback(FPassReqFunc, FPassReqExFunc, FPassReqEx2Func);
  return Result;
}

int32_t TMPro2xCryptoEngine::GetBinding(TMProDLL*& Binding, bool Keyless) {
  TMProSecKeysParams Params;
  BuildKeysParams(Params);
  return GetCryptoAPI(Binding, Params, Keyless);
}
