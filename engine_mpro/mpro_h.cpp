/*
 * Loads the toolkit DLL once per process, fills the global MPro table of entry points from it, and
 * initializes the toolkit. LoadMProDLL uses a double-checked flag under a critical section;
 * UnloadMProDLL clears the flags, the table and the module. The file also provides helpers for
 * result checks, text conversion and case-insensitive comparison, and algorithm setters that retry
 * under a twin name. Process-wide locks, the clear-buffer text and the password cache live in one
 * function-local static, which is created at load time and unloads the DLL when it is destroyed.
 */
#include "mpro_h.h"

#include <cstdio>
#include <mutex>

#include "Cryp_dll.h"
#include "DbugIntf.h"
#include "ExtLibs.h"
#include "SysUtils.h"

#ifndef SB_MPRO_CLEAR_BUFFER_TEXT
// Default text, used when the build does not define the macro; SetMProClearBufferText can replace
// it at run time.
#define SB_MPRO_CLEAR_BUFFER_TEXT "NvMPro3k"
#endif

const wchar_t kMProDLLName[] = L"mespro3.dll";

TMProEntryPoints MPro;
// Set true once the module has been loaded, even if binding was incomplete; MProAllFunctionInited
// becomes true only when every required entry point was found.
std::atomic<bool> MProDLLLoaded{false};
std::atomic<bool> MProAllFunctionInited{false};

namespace {

const wchar_t kLoadStart[] = L"LoadMProDLL - Start";
const wchar_t kLoadEnter[] = L"LoadMProDLL - MProLoadCritSect.Enter";
const wchar_t kLoadOk[] = L"LoadMProDLL - LoadLibrary %ls OK";
const wchar_t kAllInited[] = L"LoadMProDLL - MProAllFunctionInited OK";
const wchar_t kClearLastOk[] = L"LoadMProDLL - FClearLastTokenError OK";
const wchar_t kClearBufferOk[] = L"LoadMProDLL - FClearBuffer OK";
const wchar_t kInputCpOk[] = L"LoadMProDLL - FSetInputCodePage OK";
const wchar_t kOutputCpOk[] = L"LoadMProDLL - FSetOutputCodePage OK";
const wchar_t kLoadLeave[] = L"LoadMProDLL - MProLoadCritSect.Leave";
const wchar_t kLoadFinish[] = L"LoadMProDLL - Finish";
const wchar_t kBindContext[] = L"LoadMProDLL";
const wchar_t kErrorOn[] = L"Error %d on: %ls";
const wchar_t kReplaceCipher[] = L"Replace CipherAlgorithm: %hs->%hs";
const wchar_t kReplaceDigest[] = L"Replace DigestAlgorithm: %hs->%hs";
const int32_t kToolkitCodePage = 5;

// Process-wide state of the unit, made at library load and ended at unload.
struct TMProUnit {
  CRITICAL_SECTION LoadCritSect;
  CRITICAL_SECTION SettingsCritSect;
  std::mutex ClearBufferLock;
  std::string ClearBufferText = SB_MPRO_CLEAR_BUFFER_TEXT;
  TLibraryModule Module;
  TPasswordCache PasswordCache;

  TMProUnit() {
    InitializeCriticalSection(&LoadCritSect);
    InitializeCriticalSection(&SettingsCritSect);
  }
  ~TMProUnit() {
    UnloadMProDLL();
    DeleteCriticalSection(&SettingsCritSect);
    DeleteCriticalSection(&LoadCritSect);
  }
};

// A function-local static gives exactly one instance. Its destructor runs at unload and calls
// UnloadMProDLL.
TMProUnit& Unit() {
  static TMProUnit U;
  return U;
}

// Made at load time, so that the lock exists before any thread can race for it.
[[maybe_unused]] TMProUnit& gUnitAtLoad = Unit();

class TLoadSection {
 public:
  TLoadSection() { EnterCriticalSection(&Unit().LoadCritSect); }
  ~TLoadSection() { LeaveCriticalSection(&Unit().LoadCritSect); }
};

const TBindEntry* EntryTable(size_t& Count) {
// Each MPRO_ENTRY_POINTS row becomes a BindEntry naming the export and the MPro field F<Name> to
// fill; R rows are required and O rows optional.
#define MPRO_TABLE_ROW(Kind, Result, Name, Args) \
  BindEntry(#Name, MPro.F##Name, TBindKind::MPRO_KIND_##Kind),
#define MPRO_KIND_R Required
#define MPRO_KIND_O Optional
  static const TBindEntry Table[] = {MPRO_ENTRY_POINTS(MPRO_TABLE_ROW)};
#undef MPRO_TABLE_ROW
  Count = sizeof(Table) / sizeof(Table[0]);
  return Table;
}

// Value-initialization resets every entry point in the table.
void ClearEntryPoints() { MPro = TMProEntryPoints{}; }

bool SameAsciiText(const std::string& A, const char* B) {
  // The length check comes first, so only strings of equal length reach the case-insensitive
  // invariant-locale comparison.
  return lstrlenA(B) == static_cast<int>(A.size()) &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, A.c_str(), static_cast<int>(A.size()), B,
                        -1) == CSTR_EQUAL;
}

// Sets one algorithm; on refusal tries the twin name once.
int32_t SetAlgorithmWithTwin(int32_t(MPRO_API* Set)(const char*), const std::string& Name,
                             const wchar_t* Context, const char* First, const char* Second,
                             const wchar_t* ReplaceLine) {
  // Example: "rus-gammar" is refused, matches First, and "GOST-28147-89-ParamSetISO" is tried
  // once. On success the swap is logged and 0 is returned; on failure the twin's code is returned.
  // A name matching neither returns the first code.
  int32_t Status = 0;
  // Builds the log context, for example "SetCipherAlgorithm RUS-GAMMAR".
  if (CheckMProResult(Status, Set(Name.c_str()), Context + AnsiToWide(Name))) return Status;
  const char* Twin = nullptr;
  if (SameAsciiText(Name, First))
    Twin = Second;
  else if (SameAsciiText(Name, Second))
    Twin = First;
  if (Twin == nullptr) return Status;
  if (CheckMProResult(Status, Set(Twin), Context + AnsiToWide(Twin)))
    SendDebugFmt(ReplaceLine, Name.c_str(), Twin);
  return Status;
}

}  // namespace

HMODULE MProDLLHandle() { return Unit().Module.Handle(); }

void LoadMProDLL() {
  // Fast path taken without the lock; the acquire load pairs with the release store made after
  // binding.
  if (MProDLLLoaded.load(std::memory_order_acquire)) return;
  SendDebug(kLoadStart);
  {
    TLoadSection Section;
    SendDebug(kLoadEnter);
    struct TLeaveLine {
      // Declared after Section, so it is destroyed first: the leave line is logged on every exit
      // while the section is still held.
      ~TLeaveLine() { SendDebug(kLoadLeave); }
    } LeaveLine;
    // Checked again inside the lock, so two racing threads load and bind only once.
    if (!MProDLLLoaded.load(std::memory_order_acquire)) {
      MProAllFunctionInited = false;
      // Tested before LoadLibrary, since afterwards the module would be in the process in every
      // case.
      const bool WasInProcess = GetModuleHandleW(kMProDLLName) != nullptr;
      HMODULE H = LoadLibraryLogged(kMProDLLName);
      if (H != nullptr) {
        // A module the host had loaded gets a reference of our own, so that
        // unloading the toolkit never frees the host's reference.
        HMODULE Ref = nullptr;
        if (WasInProcess)
          GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(H), &Ref);
        Unit().Module = TLibraryModule(H);
        SendDebugFmt(kLoadOk, kMProDLLName);
        size_t Count = 0;
        const TBindEntry* Table = EntryTable(Count);
        TBindResult R = BindFunctions(H, std::span<const TBindEntry>(Table, Count), kBindContext);
        // Loaded is set even when required functions are missing, so later calls do not retry;
        // only UnloadMProDLL resets it. When LoadLibrary fails, both flags stay false and the next
        // call tries again.
        MProDLLLoaded.store(true, std::memory_order_release);
        MProAllFunctionInited.store(R.AllRequiredFound(), std::memory_order_release);
        // The toolkit setup calls run only when every required pointer was bound.
        if (R.AllRequiredFound()) {
          SendDebug(kAllInited);
          MPro.FClearLastTokenError();
          SendDebug(kClearLastOk);
          MPro.FClearBuffer(GetMProClearBufferText().c_str());
          SendDebug(kClearBufferOk);
          MPro.FSetInputCodePage(kToolkitCodePage);
          SendDebug(kInputCpOk);
          MPro.FSetOutputCodePage(kToolkitCodePage);
          SendDebug(kOutputCpOk);
        }
      }
    }
  }
  SendDebug(kLoadFinish);
}

void UnloadMProDLL() {
  // Takes the same lock as loading, so an unload cannot interleave with a load.
  TLoadSection Section;
  MProAllFunctionInited = false;
  MProDLLLoaded = false;
  ClearEntryPoints();
  Unit().Module.Reset();
}

std::string GetMProClearBufferText() {
  std::lock_guard<std::mutex> G(Unit().ClearBufferLock);
  // Returns a copy under the mutex; a new text affects only the next load.
  return Unit().ClearBufferText;
}

void SetMProClearBufferText(const std::string& Text) {
  std::lock_guard<std::mutex> G(Unit().ClearBufferLock);
  Unit().ClearBufferText = Text;
}

bool CheckMProResult(int32_t& Status, int32_t Code, const std::wstring& Context) {
  // Status always receives Code. Only a nonzero code with a non-empty context is logged, and true
  // means the code was 0.
  Status = Code;
  if (Code != 0 && !Context.empty()) SendDebugFmt(kErrorOn, static_cast<int>(Code), Context.c_str());
  return Code == 0;
}

bool TryParseInt(const std::wstring& Text, int32_t& Value) {
  try {
    size_t Used = 0;
    // Leading whitespace is rejected because stoll would skip it. Trailing characters fail the
    // Used check: "12x" gives false, while "-7" gives -7.
    if (Text.empty() || iswspace(Text[0])) return false;
    long long V = std::stoll(Text, &Used, 10);
    // "3000000000" is out of int32 range and gives false. Larger values make stoll throw, which is
    // caught below. Value is left unchanged on every failure.
    if (Used != Text.size() || V < INT32_MIN || V > INT32_MAX) return false;
    Value = static_cast<int32_t>(V);
    return true;
  } catch (...) {
    return false;
  }
}

bool TextToAnsi(const std::wstring& Text, std::string& Ansi) {
  Ansi = WideToAnsi(Text);
  // Returns false for empty input and for a failed conversion alike.
  return !Ansi.empty();
}

bool TextToUtf8(const std::wstring& Text, std::string& Utf8) {
  Utf8.clear();
  if (!Text.empty()) {
    // The first call measures and the second fills. The explicit length means no terminator is
    // counted, and N is 0 on failure.
    int N = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0,
                                nullptr, nullptr);
    Utf8.resize(static_cast<size_t>(N));
    if (N > 0)
      WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Utf8.data(), N,
                          nullptr, nullptr);
  }
  return !Utf8.empty();
}

std::wstring Utf8ToText(const char* Utf8) {
  if (Utf8 == nullptr || *Utf8 == '\0') return std::wstring();
  // A length of -1 makes N include the terminator; for example "ab" gives N=3, and the resize
  // leaves 2 characters.
  int N = MultiByteToWideChar(CP_UTF8, 0, Utf8, -1, nullptr, 0);
  if (N <= 1) return std::wstring();
  std::wstring R(static_cast<size_t>(N), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Utf8, -1, R.data(), N);
  R.resize(static_cast<size_t>(N - 1));
  return R;
}

bool SameTextIgnoreCase(const std::wstring& A, const std::wstring& B) {
  if (A.size() != B.size()) return false;
  // Ordinal comparison that ignores case and uses no locale; sizes are compared in UTF-16 units.
  return CompareStringOrdinal(A.data(), static_cast<int>(A.size()), B.data(),
                              static_cast<int>(B.size()), TRUE) == CSTR_EQUAL;
}

int32_t ISetCipherAlgorithm(const std::string& Name) {
  return SetAlgorithmWithTwin(MPro.FSetCipherAlgorithm, Name, L"SetCipherAlgorithm ", "RUS-GAMMAR",
                              "GOST-28147-89-ParamSetISO", kReplaceCipher);
}

int32_t ISetDigestAlgorithm(const std::string& Name) {
  return SetAlgorithmWithTwin(MPro.FSetDigestAlgorithm, Name, L"SetDigestAlgorithm ", "R3410-R3411",
                              "GOST3411-12-256", kReplaceDigest);
}

// One critical section is shared by the whole process, so holders of this lock run one at a time.
TMProSettingsLock::TMProSettingsLock() { EnterCriticalSection(&Unit().SettingsCritSect); }
TMProSettingsLock::~TMProSettingsLock() { LeaveCriticalSection(&Unit().SettingsCritSect); }

// One cache is shared by the whole process.
TPasswordCache& MProPasswordCache() { return Unit().PasswordCache; }
