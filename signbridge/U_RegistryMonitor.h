// Watching a registry key for changes (TRegMonThread), and the check that
// keeps the bridge's host name among the current user's proxy exceptions.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "NvObject.h"

// The current user's Internet settings (root HKEY_CURRENT_USER).
extern const char* const InternetSettingsKey;

// Waits for changes of a key on a thread of its own and has the GUI thread
// call OnChange after each one (the thread waits for the call to return).
class TRegMonThread : public TObject {
 public:
  NV_CLASS_NAME(TRegMonThread)
  using TOnChange = std::function<void(TObject* Sender)>;

  // Made suspended: set KeyPath and OnChange, then Start.
  TRegMonThread();
  ~TRegMonThread() override;

  TOnChange OnChange;
  HKEY RootKey = HKEY_CURRENT_USER;
  std::string KeyPath;
  bool WatchSubtree = false;
  DWORD Filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

  void Start();
  // Asks the thread to end; it leaves its wait at once.
  void Terminate();
  void WaitFor();
  bool Terminated() const { return FTerminated.load(); }

  bool OpenWatchedKey();
  bool WatchForChange();
  static std::string RootKeyName(HKEY Root);

 private:
  void Execute();
  void CloseKey();

  HANDLE FTerminateEvent = nullptr;
  HANDLE FChangeEvent = nullptr;
  HKEY FKey = nullptr;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};

// Whether the ";" separated exception list holds Host as one whole entry
// (blanks around entries and letter case ignored).
bool ProxyOverrideHasHost(std::string_view Overrides, std::string_view Host);
// The list with Host appended, after one ";" unless the list is empty or
// already ends with one.
std::string AppendProxyOverride(std::string_view Overrides, std::string_view Host);

// The proxy check on Root\Path: when the proxy is on ("ProxyEnable" = 1) and
// "ProxyOverride" lacks Host, asks with Ask (Changed adds the line about a
// change) and on yes writes the list with Host appended. Logs with Sender.
void CheckProxyOverridesAt(HKEY Root, const std::string& Path, std::string_view Host, bool Changed,
                           const std::function<bool(const std::string& Question)>& Ask, const TObject* Sender);
