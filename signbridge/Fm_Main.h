// The bridge's only window: status and settings pages, tray icon and menu,
// the start-up of the server side, idle hiding of the tray icon, the user's
// questions and the proxy-exception keeper.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NvObject.h"
#include "U_ThreadDialogs.h"

class THostSettings;
class TFrmCommonSettings;
class TRegMonThread;
class TUniqueInstance;

// How long the consent question takes no click or key after it appears.
constexpr DWORD kConsentInputDelayMs = 1000;

// The application's title: window caption, tray hint, status page heading.
extern const char* const ApplicationTitle;

// What the window needs of the server side (the plug-in host and the units
// around it); the program supplies it.
class TBridgeHost {
 public:
  virtual ~TBridgeHost() = default;
  virtual THostSettings& Settings() = 0;
  virtual bool BridgeHostResolves() = 0;
  virtual bool OpenSSLLoaded() = 0;
  virtual bool LoadPlugin() = 0;
  virtual bool UnloadPlugin() = 0;
  virtual bool StartServers() = 0;
  virtual void StopServers() = 0;
  virtual bool ServersStarted() = 0;
  // Local time of the last accepted connection; 0 before the first.
  virtual double LastConnect() = 0;
  virtual std::string StatusText() = 0;
};
using TBridgeHostFactory = std::function<std::unique_ptr<TBridgeHost>()>;

// Ends the message loop: refuses the open questions (they are answered No)
// and posts the quit message.
void TerminateApplication();
bool ApplicationTerminated();

class TFmMain : public TObject {
 public:
  NV_CLASS_NAME(TFmMain)
  // Creates the window (FormCreate); Unique may be null.
  TFmMain(TBridgeHostFactory MakeHost, TUniqueInstance* Unique);
  // FormDestroy, then the window goes.
  ~TFmMain() override;

  HWND Handle() const { return FWnd; }
  TBridgeHost* Host() const { return FHost.get(); }
  // Frees the server side (program end, before the window goes).
  void FreeHost();
  // Ctrl+Alt+D reaches the window from any of its controls (key preview).
  bool PreTranslateMessage(const MSG& Msg);

  void ShowMainWindow();
  void HideMainWindow();
  void ShowErrorState();
  void ReportStep(bool Ok);
  void RunStartupSteps();
  void SetupTabs(bool First);
  void RefreshStatusPage();
  void RefreshSettingsPage();
  void ApplySettingsPage();

  // Questions to the user (any thread).
  // Default: the button that Enter and Space press (0: Yes). InputDelayMs:
  // how long the box takes no answer after it appears.
  bool AskYesNo(const std::string& Text, TMsgDlgBtn Default = static_cast<TMsgDlgBtn>(0), DWORD InputDelayMs = 0);
  bool ConfirmDomain(const std::string& APage, const std::string& ADomain);
  void DomainAdded();
  void BeforeDialog();
  void AfterDialog();

  // Proxy exceptions.
  void CheckProxyOverrides(TObject* Sender);
  void StartProxyMonitor();
  void StopProxyMonitor();

  // Handlers.
  void EOnTimerStart();
  void EOnTimerTray();
  void EOnPopup();
  void EOnDblClick();
  void EOnOtherInstance(int ParamCount, const std::vector<std::string>& Params);
  enum class TClick { Defaults, Exit, Show, Hide, Logs, DynamicOption };
  void EOnClick(TClick Sender);

  // State, as tests and the tray see it.
  bool StartupFailed() const { return FStartupFailed; }
  bool TabsShown() const { return FTabsShown; }
  bool TrayIconVisible() const { return FTrayVisible; }
  bool TrayShowsError() const { return FTrayError; }
  bool MainWindowVisible() const;
  bool StartTimerOn() const { return FTimerStartOn; }
  bool TrayTimerOn() const { return FTimerTrayOn; }
  UINT TrayTimerInterval() const { return FTrayInterval; }
  bool ProxyMonitorRunning() const { return FRegistryMonitor != nullptr; }
  HWND HideIconEdit() const { return FEdtHideIcon; }
  HWND DynamicOptionCheck() const { return FChkDynamicOption; }
  HWND StatusMemo() const { return FMemoStatus; }
  TFrmCommonSettings* DomainsFrame() const { return FFrmServer.get(); }
  // The idle seconds the tray timer goes by: the box's number, or the saved
  // idle time while the box holds none.
  int IdleSeconds() const;

 private:
  static LRESULT CALLBACK WndProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L);
  static LRESULT CALLBACK PageProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L);
  LRESULT HandleMessage(UINT Msg, WPARAM W, LPARAM L);
  void CreateControls();
  void Layout();
  void ShowTabs(bool Show);
  void SetTrayIconVisible(bool Visible);
  void UpdateTrayIcon();
  void SetTimerStart(bool On);
  void SetTimerTray(bool On, UINT Interval);
  void ShowTrayMenu();
  HWND MakeControl(HWND Parent, const wchar_t* Class, const std::string& Text, DWORD Style, int Id, int X, int Y,
                   int W, int H, DWORD ExStyle = 0);

  HWND FWnd = nullptr;
  HFONT FFont = nullptr;
  HWND FTabs = nullptr;
  HWND FTabStatus = nullptr;
  HWND FTabSettings = nullptr;
  HWND FMemoStatus = nullptr;
  HWND FBtnHide = nullptr;
  HWND FBtnDefaults = nullptr;
  HWND FGrpDomains = nullptr;
  HWND FChkDynamicOption = nullptr;
  HWND FGrpIcon = nullptr;
  HWND FLblHideIcon = nullptr;
  HWND FEdtHideIcon = nullptr;
  std::unique_ptr<TFrmCommonSettings> FFrmServer;
  HMENU FTrayMenu = nullptr;
  HICON FAppIcon = nullptr;
  HICON FErrorIcon = nullptr;
  UINT FTaskbarCreated = 0;

  TBridgeHostFactory FMakeHost;
  std::unique_ptr<TBridgeHost> FHost;
  TUniqueInstance* FUnique = nullptr;

  bool FStartupFailed = false;
  int FStartTestCount = 0;
  std::atomic<bool> FShownForQuestion{false};
  std::atomic<bool> FAsking{false};
  std::unique_ptr<TRegMonThread> FRegistryMonitor;

  bool FTabsShown = false;
  int FCurrentPage = 0;
  bool FTrayVisible = false;
  bool FTrayAdded = false;
  bool FTrayError = false;
  bool FTrayFreed = false;
  bool FTimerStartOn = false;
  bool FTimerTrayOn = false;
  UINT FTrayInterval = 1000;
};
