/*
 * Maps case-insensitive identifiers to heap copies of texts held in a vector of entries. Each
 * public call of a safe list runs under the list's own critical section through TGuard. Release
 * wipes a safe copy, shows it to the process-wide observer, then frees it. TPasswordCache keys
 * both of its lists through MakeCacheKey, so paths that differ only in ASCII case or slash
 * direction share one entry. Password calls do nothing while the cache is disabled, but name calls
 * ignore the flag.
 */
#include "PasswordCache.h"

#include <atomic>
#include <cstring>

#include "DbugIntf.h"
#include "mpro_h.h"

namespace {

const wchar_t kSetPassword[] = L"Cache.SetPassword ";
const wchar_t kFound[] = L"Cache.GetPassword - found ";
const wchar_t kNotFound[] = L"Cache.GetPassword - not found ";
const wchar_t kRemovePassword[] = L"Cache.RemovePassword ";
const wchar_t kRemoveAll[] = L"Cache.RemoveAllPasswords";
const wchar_t kPsePrefix[] = L"PSE:";

// One observer is shared by every list; it is atomic so it can be swapped while another thread
// releases entries.
std::atomic<TRefStringList::TReleaseObserver> gReleaseObserver{nullptr};

wchar_t AsciiUpper(wchar_t C) { return (C >= L'a' && C <= L'z') ? C - L'a' + L'A' : C; }

}  // namespace

class TRefStringList::TGuard {
 public:
  explicit TGuard(const TRefStringList& L) : FList(L) {
    if (FList.FSafe) EnterCriticalSection(&FList.FCritSect);
  }
  ~TGuard() {
    if (FList.FSafe) LeaveCriticalSection(&FList.FCritSect);
  }

 private:
  const TRefStringList& FList;
};

TRefStringList::TRefStringList(bool bSafe) : FSafe(bSafe) {
  if (FSafe) InitializeCriticalSection(&FCritSect);
}

TRefStringList::~TRefStringList() {
  Clear();
  if (FSafe) DeleteCriticalSection(&FCritSect);
}

void TRefStringList::SetReleaseObserver(TReleaseObserver Observer) { gReleaseObserver = Observer; }

// Linear scan that returns the first match or -1; callers already hold the guard, so it takes no
// lock of its own.
ptrdiff_t TRefStringList::IndexOf(const std::wstring& ID) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameTextIgnoreCase(FItems[i].ID, ID)) return static_cast<ptrdiff_t>(i);
  return -1;
}

void TRefStringList::Release(TEntry& Entry) {
  if (Entry.Text == nullptr) return;
  if (FSafe) SecureZeroMemory(Entry.Text, Entry.Length * sizeof(wchar_t));
  if (TReleaseObserver Observer = gReleaseObserver.load()) Observer(Entry.Text, Entry.Length);
  delete[] Entry.Text;
  Entry.Text = nullptr;
}

void TRefStringList::AddRef(const std::wstring& ID, const std::wstring& RefID) {
  TGuard G(*this);
  ptrdiff_t I = IndexOf(ID);
  if (I >= 0) {
    TEntry& E = FItems[static_cast<size_t>(I)];
    // An equal text keeps the existing copy. A changed text has its old copy released and its
    // entry erased, and the new entry is appended, so a changed ID moves to the end of the
    // insertion order.
    if (E.Length == RefID.size() && std::wmemcmp(E.Text, RefID.data(), E.Length) == 0) return;
    Release(E);
    FItems.erase(FItems.begin() + I);
  }
  TEntry E{ID, new wchar_t[RefID.size() + 1], RefID.size()};
  std::wmemcpy(E.Text, RefID.c_str(), RefID.size() + 1);
  // If the append throws, the fresh copy is released before the exception goes on, so it is
  // neither leaked nor left unwiped.
  try {
    FItems.push_back(E);
  } catch (...) {
    Release(E);
    throw;
  }
}

bool TRefStringList::GetRefID(const std::wstring& ID, std::wstring& RefID) const {
  TGuard G(*this);
  ptrdiff_t I = IndexOf(ID);
  if (I < 0) return false;
  const TEntry& E = FItems[static_cast<size_t>(I)];
  // Copies exactly Length characters, so the result does not depend on where the first zero falls.
  RefID.assign(E.Text, E.Length);
  return true;
}

void TRefStringList::RemoveRef(const std::wstring& ID) {
  TGuard G(*this);
  ptrdiff_t I = IndexOf(ID);
  if (I < 0) return;
  Release(FItems[static_cast<size_t>(I)]);
  FItems.erase(FItems.begin() + I);
}

void TRefStringList::Clear() {
  TGuard G(*this);
  for (TEntry& E : FItems) Release(E);
  FItems.clear();
}

int32_t TRefStringList::Count() const {
  TGuard G(*this);
  return static_cast<int32_t>(FItems.size());
}

// --- TPasswordCache ---------------------------------------------------------------

TPasswordCache::TPasswordCache() = default;

std::wstring TPasswordCache::MakeCacheKey(bool bPSE, const std::wstring& Path) {
  std::wstring Key = Path;
  // Example: bPSE with "c:/keys/a.pse" gives "PSE:C:\KEYS\A.PSE"; letters outside a-z are kept as
  // they are.
  for (wchar_t& C : Key) C = (C == L'/') ? L'\\' : AsciiUpper(C);
  return bPSE ? kPsePrefix + Key : Key;
}

void TPasswordCache::Enable() { FEnabled = true; }

void TPasswordCache::Disable() {
  FEnabled = false;
  RemoveAllPasswords();
}

void TPasswordCache::SetPassword(bool bPSE, const std::wstring& Path, const std::wstring& Psw) {
  // While disabled, the password is dropped and not stored.
  if (!FEnabled) return;
  FPsw.AddRef(MakeCacheKey(bPSE, Path), Psw);
  SendDebug(kSetPassword + Path);
}

bool TPasswordCache::GetPassword(bool bPSE, const std::wstring& Path, std::wstring& Psw) {
  Psw.clear();
  if (!FEnabled) return false;
  if (FPsw.GetRefID(MakeCacheKey(bPSE, Path), Psw)) {
    SendDebug(kFound + Path);
    return true;
  }
  Psw.clear();
  SendDebug(kNotFound + Path);
  return false;
}

void TPasswordCache::RemovePassword(bool bPSE, const std::wstring& Path) {
  if (!FEnabled) return;
  FPsw.RemoveRef(MakeCacheKey(bPSE, Path));
  SendDebug(kRemovePassword + Path);
}

// Clears whether or not the cache is enabled, which lets Disable empty the list after it has
// cleared the flag.
void TPasswordCache::RemoveAllPasswords() {
  FPsw.Clear();
  SendDebug(kRemoveAll);
}

void TPasswordCache::SetName(const std::wstring& Path, const std::wstring& Name) {
  // Names are stored even while the cache is disabled and never take the "PSE:" prefix, so they
  // last until the list is destroyed.
  FName.AddRef(MakeCacheKey(false, Path), Name);
}

bool TPasswordCache::GetName(const std::wstring& Path, std::wstring& Name) {
  Name.clear();
  return FName.GetRefID(MakeCacheKey(false, Path), Name);
}
