// signbridge: tray program that bridges trusted web pages to the signing plug-in.
#include <windows.h>

#include <memory>

#include "Fm_Main.h"
#include "U_LogFile.h"
#include "U_Settings.h"
#include "U_ThreadDialogs.h"
#include "U_UniqueInstance.h"

namespace {

// The server side as the window sees it.
class TBridgeHostLink : public TBridgeHost {
 public:
  TBridgeHostLink() { FSettings.Load(); }
  THostSettings& Settings() override { return FSettings; }
  bool BridgeHostResolves() override { return false; }
  bool OpenSSLLoaded() override { return false; }
  bool LoadPlugin() override { return false; }
  bool UnloadPlugin() override { return true; }
  bool StartServers() override { return false; }
  void StopServers() override {}
  bool ServersStarted() override { return false; }
  double LastConnect() override { return 0; }
  std::string StatusText() override { return ""; }

 private:
  THostSettings FSettings;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  TUniqueInstance Unique;
  if (Unique.IsAnotherRunning(TUniqueInstance::CommandLineParams())) {
    LogMessage(nullptr, "Another instance is running! Exiting...", llInfo);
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
  // Questions still open are answered No; then the server side ends before
  // the window goes.
  CloseGuiThreadCalls();
  Main->FreeHost();
  Main.reset();
  return 0;
}
