// signbridge: tray program that bridges trusted web pages to the signing plug-in.
#include <windows.h>

#include <memory>
#include <string>

#include "Fm_Main.h"
#include "U_InitSSL.h"
#include "U_LogFile.h"
#include "U_PluginHost.h"
#include "U_Settings.h"
#include "U_SslLayer.h"
#include "U_ThreadDialogs.h"
#include "U_UniqueInstance.h"
#include "U_WebServer.h"

namespace {

// The plug-in host and the units around it, as the window sees them.
class TBridgeHostLink : public TBridgeHost {
 public:
  // Loads the settings.
  TBridgeHostLink() { PluginHost = new TPluginHost(); }
  // Stops both listeners, shuts the plug-in down and ends the connection threads.
  ~TBridgeHostLink() override { delete PluginHost; }
  THostSettings& Settings() override { return *PluginHost->Settings(); }
  bool BridgeHostResolves() override {
    std::string Address;
    return ::BridgeHostResolves(Address);
  }
  bool OpenSSLLoaded() override { return OpenSSL().Loaded(); }
  bool LoadPlugin() override { return PluginHost->LoadPlugin(); }
  bool UnloadPlugin() override { return PluginHost->UnloadPlugin(); }
  bool StartServers() override { return PluginHost->StartServers(); }
  void StopServers() override { PluginHost->StopServers(); }
  bool ServersStarted() override { return PluginHost->ServersStarted(); }
  double LastConnect() override { return PluginHost->LastConnect(); }
  std::string StatusText() override { return PluginHost->StatusText(); }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Libraries (and what they load in turn) never come from the current
  // folder. The plug-in and OpenSSL are searched for by the library manager.
  SetDllDirectoryW(L"");
  // The TLS layer loads OpenSSL; the web server logs its diagnostics and
  // registers its routes.
  InitWebServerUnit();

  TUniqueInstance Unique;
  if (Unique.IsAnotherRunning(TUniqueInstance::CommandLineParams())) {
    LogMessage(nullptr, "Another instance is running! Exiting...", llInfo);
    DestroySSLInterface();
    return 0;
  }

  InitGuiThreadCalls();
  auto Main = std::make_unique<TFmMain>([] { return std::make_unique<TBridgeHostLink>(); }, &Unique);
  MSG Msg;
  while (GetMessageW(&Msg, nullptr, 0, 0) > 0) {
    if (Main->PreTranslateMessage(Msg)) continue;
    TranslateMessage(&Msg);
    DispatchMessageW(&Msg);
  }
  // Questions still open are answered No; the plug-in host goes first, then
  // the TLS files and libraries; the window last.
  CloseGuiThreadCalls();
  Main->FreeHost();
  ClearTempFiles();
  DestroySSLInterface();
  Main.reset();
  return 0;
}
