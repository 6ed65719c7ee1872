#pragma once
// Password cache of the key-material loads and its wiping list.
//
// TRefStringList maps an identifier (compared without regard to case, kept in
// insertion order) to a private heap copy of a text. In safe mode every call
// runs under the list's own lock and each copy is overwritten with zeros
// before it is freed.
//
// TPasswordCache keeps the passwords given during one key-material load
// (enabled only while a load runs) and, for the life of the process, a
// display name per key location.
#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

class TRefStringList {
 public:
  explicit TRefStringList(bool bSafe);
  ~TRefStringList();
  TRefStringList(const TRefStringList&) = delete;
  TRefStringList& operator=(const TRefStringList&) = delete;

  // ID gets a new copy of RefID unless it maps to an equal text already.
  void AddRef(const std::wstring& ID, const std::wstring& RefID);
  bool GetRefID(const std::wstring& ID, std::wstring& RefID) const;
  void RemoveRef(const std::wstring& ID);
  void Clear();
  int32_t Count() const;

  // Test hook: called with each copy (and its length in characters) right
  // before it is freed, after the wipe of a safe list.
  using TReleaseObserver = void (*)(const wchar_t* Text, size_t Length);
  static void SetReleaseObserver(TReleaseObserver Observer);

 private:
  struct TEntry {
    std::wstring ID;
    wchar_t* Text;  // zero-terminated copy
    size_t Length;  // characters, without the zero
  };
  class TGuard;

  ptrdiff_t IndexOf(const std::wstring& ID) const;
  void Release(TEntry& Entry);

  bool FSafe;
  mutable CRITICAL_SECTION FCritSect;
  std::vector<TEntry> FItems;
};

class TPasswordCache {
 public:
  TPasswordCache();
  TPasswordCache(const TPasswordCache&) = delete;
  TPasswordCache& operator=(const TPasswordCache&) = delete;

  void Enable();
  // Clears the flag and removes every password.
  void Disable();
  bool IsEnabled() const { return FEnabled; }
  // bPSE: the password of a key container (key "PSE:" + path), else of a token.
  void SetPassword(bool bPSE, const std::wstring& Path, const std::wstring& Psw);
  bool GetPassword(bool bPSE, const std::wstring& Path, std::wstring& Psw);
  void RemovePassword(bool bPSE, const std::wstring& Path);
  void RemoveAllPasswords();
  void SetName(const std::wstring& Path, const std::wstring& Name);
  bool GetName(const std::wstring& Path, std::wstring& Name);

  // Path upper-cased (ASCII), "/" as "\", with "PSE:" in front for bPSE.
  static std::wstring MakeCacheKey(bool bPSE, const std::wstring& Path);

 private:
  TRefStringList FPsw{true};
  volatile bool FEnabled = false;
  TRefStringList FName{true};
};
