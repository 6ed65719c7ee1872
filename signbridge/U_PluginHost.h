// The plug-in host: owns the settings, the two listeners and the plug-in
// library npNorvikPlugin.dll; hands each command to the plug-in and returns
// its reply; composes the status text.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "NvObject.h"

class ThttpDaemon;
class TsslDaemon;
class THostSettings;

// The plug-in's entry points (caller-cleans-stack convention).
using TWSInitialize = int(__cdecl*)();
using TWSExecute = int(__cdecl*)();
using TWSExecuteEx = int32_t(__cdecl*)(const char* Request, int32_t RequestSize, char* Reply, int32_t* ReplySize,
                                       int32_t Phase);
using TWSShutdown = int(__cdecl*)();

extern const char* const PluginLibraryName;  // "npNorvikPlugin.dll"

class TPluginHost : public TObject {
 public:
  NV_CLASS_NAME(TPluginHost)
  TPluginHost();
  ~TPluginHost() override;

  THostSettings* Settings() const { return FSettings.get(); }
  double LastConnect() const { return FLastConnect.load(); }

  bool LoadPlugin();
  bool UnloadPlugin();
  bool IsPluginLoaded() const;
  std::string PluginPath() const;
  std::string PluginVersion() const;
  bool ProcessCommand(const std::string& Command, std::string& Reply);

  bool StartServers();
  void StopServers();
  bool ServersStarted() const { return FHttp != nullptr && FHttps != nullptr; }
  const ThttpDaemon* HttpServer() const { return FHttp.get(); }
  const ThttpDaemon* HttpsServer() const;

  std::string ServerName() const;
  std::string StatusText() const;

 private:
  void Accepted();

  std::unique_ptr<THostSettings> FSettings;
  std::atomic<double> FLastConnect{0};
  // Filled and emptied by the library manager.
  TWSInitialize WS_Initialize = nullptr;
  TWSExecute WS_Execute = nullptr;
  TWSExecuteEx WS_ExecuteEx = nullptr;
  TWSShutdown WS_Shutdown = nullptr;
  std::unique_ptr<ThttpDaemon> FHttps;
  std::unique_ptr<ThttpDaemon> FHttp;
  // Commands hold it shared while they call the plug-in; unloading takes it
  // exclusively, so the library never goes away under a running command.
  mutable SRWLOCK FCallLock = SRWLOCK_INIT;
  bool FClosing = false;      // these three change under FCallLock held exclusively
  bool FLoaded = false;       // every entry point resolved
  bool FInitialized = false;  // WS_Initialize was called (WS_Shutdown is due)
  // The thread that loaded the plug-in and holds COM initialised until it
  // unloads it (0: none).
  DWORD FComThread = 0;
};

// The one plug-in host of the process (made by the main window).
extern TPluginHost* PluginHost;
