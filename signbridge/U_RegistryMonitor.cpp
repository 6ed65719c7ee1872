/*
 * Keeps the current user's proxy exceptions holding the bridge's host, and runs a thread that
 * waits on a registry key and reports every change. CheckProxyOverridesAt reads ProxyOverride and
 * ProxyEnable and closes the key before asking. Only then, and only on a yes, does it reopen the
 * key for writing. TRegMonThread arms a one-shot change notification, waits on it or on the
 * terminate event, and has the GUI thread run OnChange. It then reopens the key and arms the
 * notification again. The key and both events belong to the thread object, and the destructor
 * joins the thread before closing them.
 */
#include "U_RegistryMonitor.h"

#include "NvText.h"
#include "U_LogFile.h"
#include "U_ThreadDialogs.h"

const char* const InternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";

namespace {

const char kProxyEnable[] = "ProxyEnable";
const char kProxyOverride[] = "ProxyOverride";
const char kChangedLine[] = "Изменились настройки исключений прокси.\r\n";
const char kAddQuestion[] = "Добавить криптоплагин в список исключений прокси?";

// A registry key path without the trailing backslash the settings name it with.
std::wstring KeyPathW(const std::string& Path) {
  // The settings name the key with a trailing backslash, which RegOpenKeyExW does not take.
  std::string P = Path;
  while (!P.empty() && P.back() == '\\') P.pop_back();
  return Utf8ToWide(P);
}

// Closes the key on every return path of its scope.
struct TKey {
  HKEY H = nullptr;
  ~TKey() {
    if (H != nullptr) RegCloseKey(H);
  }
};

// The value must be a REG_DWORD of exactly four bytes; anything else counts as unreadable, which
// the proxy check treats as the proxy being off.
bool ReadDword(HKEY Key, const char* Name, DWORD& Value) {
  DWORD Type = 0, Size = sizeof(Value);
  return RegQueryValueExW(Key, Utf8ToWide(Name).c_str(), nullptr, &Type, reinterpret_cast<BYTE*>(&Value), &Size) ==
             ERROR_SUCCESS &&
         Type == REG_DWORD && Size == sizeof(Value);
}

std::string ReadText(HKEY Key, const char* Name) {
  const std::wstring N = Utf8ToWide(Name);
  DWORD Type = 0, Size = 0;
  if (RegQueryValueExW(Key, N.c_str(), nullptr, &Type, nullptr, &Size) != ERROR_SUCCESS) return "";
  if (Type != REG_SZ && Type != REG_EXPAND_SZ) return "";
  // The first query gave the size in bytes; one extra wchar_t leaves room for a terminator that a
  // stored string may lack.
  std::wstring Buf(Size / sizeof(wchar_t) + 1, L'\0');
  Size = static_cast<DWORD>(Buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(Key, N.c_str(), nullptr, &Type, reinterpret_cast<BYTE*>(Buf.data()), &Size) != ERROR_SUCCESS)
    return "";
  // Size now holds the bytes actually written; trailing nulls are then stripped. A REG_EXPAND_SZ
  // comes back unexpanded.
  Buf.resize(Size / sizeof(wchar_t));
  while (!Buf.empty() && Buf.back() == L'\0') Buf.pop_back();
  return WideToUtf8(Buf);
}

}  // namespace

// ---- Proxy exceptions --------------------------------------------------------

bool ProxyOverrideHasHost(std::string_view Overrides, std::string_view Host) {
  size_t Start = 0;
  // Running while Start <= size also compares the entry after the last ';', or the whole list when
  // it has none. For "a;b": "a" (Start 0, End 1), then "b" (Start 2, End 3), and Start 4 ends the
  // loop.
  while (Start <= Overrides.size()) {
    size_t End = Overrides.find(';', Start);
    if (End == std::string_view::npos) End = Overrides.size();
    if (SameTextAscii(TrimCtl(Overrides.substr(Start, End - Start)), Host)) return true;
    Start = End + 1;
  }
  return false;
}

std::string AppendProxyOverride(std::string_view Overrides, std::string_view Host) {
  std::string Result(Overrides);
  // "a" gives "a;h", "a;" gives "a;h", and "" gives "h".
  if (!Result.empty() && Result.back() != ';') Result += ';';
  Result += Host;
  return Result;
}

void CheckProxyOverridesAt(HKEY Root, const std::string& Path, std::string_view Host, bool Changed,
                           const std::function<bool(const std::string& Question)>& Ask, const TObject* Sender) {
  std::string Overrides;
  {
    TKey Key;
    if (RegOpenKeyExW(Root, KeyPathW(Path).c_str(), 0, KEY_READ, &Key.H) != ERROR_SUCCESS) return;
    Overrides = ReadText(Key.H, kProxyOverride);
    DWORD Enable = 0;
    // ProxyOverride is read first; a proxy that is off or unreadable ends the check with nothing
    // asked.
    if (!ReadDword(Key.H, kProxyEnable, Enable) || Enable != 1) return;
  }
  // Only a whole entry counts: "x.<host>" or "<host>.evil" leave the host
  // going through the proxy.
  if (ProxyOverrideHasHost(Overrides, Host)) return;
  LogMessage(Sender, "Domain not found in proxy overrides!", llInfo);
  // The question shown to the user is the change line, when Changed is set, followed by the add
  // question.
  const std::string Question = std::string(Changed ? kChangedLine : "") + kAddQuestion;
  if (!Ask || !Ask(Question)) return;

  LogMessage(Sender, "Adding domain to proxy overrides...", llInfo);
  // The read handle was closed before asking, so no key stays open while Ask waits for an answer;
  // writing needs a fresh KEY_WRITE open.
  TKey Key;
  if (RegOpenKeyExW(Root, KeyPathW(Path).c_str(), 0, KEY_WRITE, &Key.H) != ERROR_SUCCESS) return;
  const std::wstring Value = Utf8ToWide(AppendProxyOverride(Overrides, Host));
  // The byte count includes the terminating null that REG_SZ expects.
  const LSTATUS Rc =
      RegSetValueExW(Key.H, Utf8ToWide(kProxyOverride).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(Value.c_str()),
                     static_cast<DWORD>((Value.size() + 1) * sizeof(wchar_t)));
  if (Rc != ERROR_SUCCESS)
    LogMessage(Sender, "Adding domain to proxy overrides: " + SysErrorMessage(static_cast<DWORD>(Rc)), llError);
}

// ---- TRegMonThread -----------------------------------------------------------

TRegMonThread::TRegMonThread() {
  // Both events are manual-reset: once set, the terminate event stays signalled for every later
  // wait, and the change event is reset by Execute after each change.
  FTerminateEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  FChangeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TRegMonThread::~TRegMonThread() {
  // The thread uses the key and both events, so it must end before they are closed.
  if (FThread.joinable()) {
    Terminate();
    FThread.join();
  }
  CloseKey();
  if (FTerminateEvent != nullptr) CloseHandle(FTerminateEvent);
  if (FChangeEvent != nullptr) CloseHandle(FChangeEvent);
}

void TRegMonThread::Start() {
  if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

void TRegMonThread::Terminate() {
  // The flag is set before the event, so the woken loop sees it.
  FTerminated = true;
  SetEvent(FTerminateEvent);
}

void TRegMonThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

void TRegMonThread::CloseKey() {
  if (FKey != nullptr) {
    RegCloseKey(FKey);
    FKey = nullptr;
  }
}

bool TRegMonThread::OpenWatchedKey() {
  CloseKey();
  // KEY_NOTIFY is needed for RegNotifyChangeKeyValue.
  if (RegOpenKeyExW(RootKey, KeyPathW(KeyPath).c_str(), 0, KEY_READ | KEY_NOTIFY, &FKey) != ERROR_SUCCESS) {
    FKey = nullptr;
    LogMessage(this, "Can not open registry!", llError);
    return false;
  }
  return true;
}

bool TRegMonThread::WatchForChange() {
  if (FKey == nullptr ||
      RegNotifyChangeKeyValue(FKey, WatchSubtree, Filter, FChangeEvent, TRUE) != ERROR_SUCCESS) {
    LogMessage(this, "Error attaching registry monitor!", llError);
    return false;
  }
  return true;
}

std::string TRegMonThread::RootKeyName(HKEY Root) {
  static const char* const Names[] = {"HKEY_CLASSES_ROOT", "HKCU",         "HKLM",
                                      "HKEY_USERS",        "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG",
                                      "HKEY_DYN_DATA"};
  const auto Value = reinterpret_cast<uintptr_t>(Root);
  const auto First = reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT);
  // Predefined keys follow HKEY_CLASSES_ROOT by one each, so HKEY_CURRENT_USER, one past it, gives
  // "HKCU".
  if (Value >= First && Value - First < 7) return Names[Value - First];
  // The handle's value as the 32-bit number Windows gives it.
  return "UNKNOWN(" + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(Value))) + ")";
}

void TRegMonThread::Execute() {
  try {
    if (!OpenWatchedKey() || !WatchForChange()) return;
    LogMessage(this, "Starting registry monitor...", llInfo, RootKeyName(RootKey) + "\\" + KeyPath);
    while (!FTerminated) {
      HANDLE Events[2] = {FChangeEvent, FTerminateEvent};
      const DWORD W = WaitForMultipleObjects(2, Events, FALSE, INFINITE);
      // Any wait result other than the change event only returns to the loop condition.
      if (W != WAIT_OBJECT_0) continue;  // the terminate event: the loop checks the request
      CloseKey();
      // The key is closed while the GUI thread handles the change, and the terminate event is
      // handed to RunOnGuiThread along with the call.
      if (OnChange) RunOnGuiThread([this] { OnChange(this); }, FTerminateEvent);
      ResetEvent(FChangeEvent);
      if (FTerminated) break;
      // A failed reopen or re-arm ends the thread without the "stopped" log line.
      if (!OpenWatchedKey() || !WatchForChange()) return;
    }
    LogMessage(this, "Registry monitor stopped.", llInfo);
  } catch (const std::exception& E) {
    LogException(this, "Registry monitor thread", E);
  }
}
