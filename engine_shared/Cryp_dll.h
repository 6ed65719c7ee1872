#pragma once
// Run-time binding of outside and platform libraries.
//
// TCrypto_DLL is the base of every binding object; it carries the two facts
// that a user tests before calling into a binding. TLibraryModule owns a
// loaded module. BindFunctions fills the function-pointer members of a
// binding from one table of names, each required or optional:
//
//   struct TAdvapiFunctions {
//     decltype(&::CryptAcquireContextW) CryptAcquireContextW = nullptr;
//     decltype(&::CryptGenRandom) CryptGenRandom = nullptr;
//   };
//   const TBindEntry Table[] = {
//       BindEntry("CryptAcquireContextW", F.CryptAcquireContextW),
//       BindEntry("CryptGenRandom", F.CryptGenRandom, TBindKind::Optional),
//   };
//   TBindResult R = BindFunctions(Module.Handle(), Table);
//
// The member types come from the SDK declarations, so the compiler checks
// every signature; hand-written types only where the headers lack one.
#include <windows.h>

#include <span>
#include <string>
#include <type_traits>
#include <vector>

class TCrypto_DLL {
 public:
  TCrypto_DLL() = default;
  virtual ~TCrypto_DLL() = default;
  TCrypto_DLL(const TCrypto_DLL&) = delete;
  TCrypto_DLL& operator=(const TCrypto_DLL&) = delete;

  // The bound library (or the first of them) is loaded.
  bool IsLibraryLoaded() const { return FIsLibraryLoaded; }
  // Every required function of the bound libraries was found.
  bool IsAllFunctionInited() const { return FIsAllFunctionInited; }

 protected:
  // Set only by the subclass's constructor.
  bool FIsLibraryLoaded = false;
  bool FIsAllFunctionInited = false;
};

// Owns one loaded module and frees it when destroyed; move-only.
class TLibraryModule {
 public:
  TLibraryModule() = default;
  // Takes over a module loaded by LoadLibrary.
  explicit TLibraryModule(HMODULE Module) : FModule(Module) {}
  ~TLibraryModule() { Reset(); }
  TLibraryModule(TLibraryModule&& Other) noexcept : FModule(Other.Release()) {}
  TLibraryModule& operator=(TLibraryModule&& Other) noexcept;
  TLibraryModule(const TLibraryModule&) = delete;
  TLibraryModule& operator=(const TLibraryModule&) = delete;

  // LoadLibraryW of Name. When the load fails the result is empty and
  // LastError holds GetLastError of the failed call.
  static TLibraryModule Load(const wchar_t* Name, DWORD* LastError = nullptr);

  HMODULE Handle() const { return FModule; }
  bool IsLoaded() const { return FModule != nullptr; }
  explicit operator bool() const { return IsLoaded(); }
  // Gives up ownership without freeing.
  HMODULE Release() noexcept;
  // Frees the module (if any).
  void Reset() noexcept;

 private:
  HMODULE FModule = nullptr;
};

enum class TBindKind { Required, Optional };

// One row of a binding table: the exported name, the function-pointer member
// it fills, and whether the binding is usable without it.
struct TBindEntry {
  const char* Name;
  void* Slot;
  void (*Assign)(void* Slot, FARPROC Proc);
  TBindKind Kind;
};

template <class Fn>
TBindEntry BindEntry(const char* Name, Fn*& Slot, TBindKind Kind = TBindKind::Required) {
  static_assert(std::is_function_v<Fn>, "a binding slot is a function pointer");
  return TBindEntry{Name, &Slot,
                    // Through void(*)(): the slot may use another calling convention (cdecl).
                    [](void* S, FARPROC Proc) {
                      *static_cast<Fn**>(S) = reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(Proc));
                    },
                    Kind};
}

struct TBindResult {
  // Names of the table that the module does not export, in table order.
  std::vector<const char*> MissingRequired;
  std::vector<const char*> MissingOptional;
  // True when every required name was found.
  bool AllRequiredFound() const { return MissingRequired.empty(); }
};

// Looks up every name of Table in Module (by GetProcAddress, in table order)
// and stores the address in its slot; a missing name leaves its slot null.
// A null Module finds nothing. When LogContext is given, each missing name
// is written to the debug sink as "<LogContext> - can not find function
// <name>"; bindings whose callers log nothing pass null.
TBindResult BindFunctions(HMODULE Module, std::span<const TBindEntry> Table,
                          const wchar_t* LogContext = nullptr);
