/*
 * Runs the bridge's main window and tray icon and drives the host's start-up from them. The
 * constructor builds a window off screen (or a message-only one when that fails), two pages under
 * a tab control, and the tray menu, then creates the host through the factory, hooks its
 * domain-list callbacks, runs the four start-up steps and starts a 100 ms timer. That timer polls
 * until the servers run or ten ticks pass, then hides the window and may start the registry
 * monitor for proxy exceptions; a one-shot tray timer then shows or hides the icon by idle time.
 * Window and page messages meet in HandleMessage through the object pointer kept in GWLP_USERDATA,
 * and dialog hooks show a hidden window for the length of a question. Teardown cuts every callback
 * into the object before the servers stop and the host is freed.
 */
#include "Fm_Main.h"

#include <commctrl.h>
#include <shellapi.h>

#include <cmath>

#include "Frm_CommonSettings.h"
#include "NvDateTime.h"
#include "NvText.h"
#include "U_LogFile.h"
#include "U_RegistryMonitor.h"
#include "U_Settings.h"
#include "U_ThreadDialogs.h"
#include "U_UniqueInstance.h"


namespace {

// Texts of the window.
const char kCaptionStatus[] = "Статус";
const char kCaptionSettings[] = "Настройки";
const char kCaptionHide[] = "Свернуть";
const char kCaptionDefaults[] = "Выставить по умолчанию";
const char kCaptionDomains[] = "Домены";
const char kCaptionDynamicOption[] = "Проверять исключения прокси";
const char kCaptionIcon[] = "Прятать иконку";
const char kCaptionHideIcon[] = "при неактивности (сек.)";
const char kMenuShow[] = "Открыть";
const char kMenuLogs[] = "Журналы";
const char kMenuExit[] = "Выход";
// Two %s slots, which Format2 fills in order: the page first, then the domain.
const char kConfirmDomain[] =
    "Страница \"%s\" пытается получить доступ к крипто-плагину.\r\nРазрешить и добавить домен \"%s\" в список "
    "доверенных?";

const wchar_t kMainClass[] = L"TFmMain";
// Class of both page windows; PageProc forwards only WM_COMMAND and WM_NOTIFY from it to the main
// window's handler.
const wchar_t kPageClass[] = L"TFmMainPage";

// Messages, timers, controls and menu items.
const UINT WM_APP_TRAY = WM_APP + 0x10;
// Posted when the application loses activation while the window is shown, so that the window takes
// the foreground back once the switch has been processed.
const UINT WM_APP_FOREGROUND = WM_APP + 0x11;
const UINT_PTR kTimerStart = WM_APP + 0x20;
const UINT_PTR kTimerTray = WM_APP + 0x21;
const UINT_PTR kTimerUnique = WM_APP + 0x22;
const int kIdTabs = WM_APP + 0x30;
const int kIdMemoStatus = WM_APP + 0x31;
const int kIdBtnHide = WM_APP + 0x32;
const int kIdBtnDefaults = WM_APP + 0x33;
const int kIdGrpDomains = WM_APP + 0x34;
const int kIdChkDynamicOption = WM_APP + 0x35;
const int kIdGrpIcon = WM_APP + 0x36;
const int kIdLblHideIcon = WM_APP + 0x37;
const int kIdEdtHideIcon = WM_APP + 0x38;
const int kIdMnuShow = WM_APP + 0x50;
const int kIdMnuLogs = WM_APP + 0x51;
const int kIdMnuExit = WM_APP + 0x52;
// The one tray icon: every NOTIFYICONDATAW here pairs this id with FWnd, so add, modify and delete
// all address the same icon.
const UINT kTrayId = 1;

constexpr UINT kStartInterval = 100;
// Poll period used after the icon was hidden for idleness; while the icon shows, EOnTimerTray
// waits the idle time itself instead.
constexpr UINT kTrayDefaultInterval = 1000;
constexpr UINT kUniqueInterval = 500;
// With kStartInterval this gives start-up about a second: RunStartupSteps sets the count to 1,
// each tick without running servers adds one, and the error state comes once it passes 10, which
// is on the tenth tick (1 + 10 = 11).
constexpr int kStartTestLimit = 10;
// Designed layout (96 dpi).
constexpr int kClientWidth = 300;
constexpr int kClientHeight = 400;
// Bottom strip of the status page: the hide button fills it less this border on every side, so it
// is 50 - 2 × 10 = 30 design units tall.
constexpr int kHidePanelHeight = 50;
constexpr int kHidePanelBorder = 10;
// Client area of a group box within its bounds.
constexpr int kGroupLeft = 2;
constexpr int kGroupTop = 16;

// Atomic, so setting it on one thread and reading it on another is not a data race.
std::atomic<bool> GTerminated{false};

int Px(int V) { return DesignToPixels(V); }

// Fills each %s in turn, the first with A and every later one with B; any other character,
// including a lone %, is copied unchanged. Example: "x %s y %s z %s" with A "a" and B "b" gives "x
// a y b z b".
std::string Format2(const char* Pattern, const std::string& A, const std::string& B) {
  std::string Result;
  int Arg = 0;
  for (const char* P = Pattern; *P != '\0'; ++P) {
    if (P[0] == '%' && P[1] == 's') {
      Result += Arg++ == 0 ? A : B;
      ++P;
    } else {
      Result += *P;
    }
  }
  return Result;
}

// A multi-line edit control breaks lines only at \r\n, so each \n without a \r before it gets one:
// "a\nb\r\nc" becomes "a\r\nb\r\nc", and the existing pair is left alone.
std::string ToCrLf(const std::string& Text) {
  std::string Out;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '\n' && (i == 0 || Text[i - 1] != '\r')) Out += '\r';
    Out += Text[i];
  }
  return Out;
}

// An icon of the wanted size out of the bytes of an .ico file.
HICON IconFromIcoFile(const BYTE* Data, size_t Size, int Cx, int Cy) {
  // An ICONDIR header is 6 bytes with the type word 1 for icons; anything shorter or of another
  // type gives no icon.
  if (Size < 6 || Data[2] != 1 || Data[3] != 0) return nullptr;
  const int Count = Data[4] | (Data[5] << 8);
  int Best = -1, BestDiff = 0;
  // Directory entries are 16 bytes each after the header; one that runs past the data ends the
  // whole lookup with null, not just that entry.
  for (int i = 0; i < Count; ++i) {
    const size_t E = 6 + static_cast<size_t>(i) * 16;
    if (E + 16 > Size) return nullptr;
    const int W = Data[E] == 0 ? 256 : Data[E];
    // Picks by width alone, nearest to Cx, and the strict comparison keeps the first of equal
    // candidates. Example: widths 16, 32 and 48 with Cx 20 give differences 4, 12 and 28, so the
    // 16-pixel image wins.
    const int Diff = std::abs(W - Cx);
    if (Best < 0 || Diff < BestDiff) {
      Best = i;
      BestDiff = Diff;
    }
  }
  if (Best < 0) return nullptr;
  const BYTE* E = Data + 6 + static_cast<size_t>(Best) * 16;
  // Little-endian image size at entry offset 8 and image offset at 12.
  const DWORD Bytes = E[8] | (E[9] << 8) | (E[10] << 16) | (static_cast<DWORD>(E[11]) << 24);
  const DWORD Offset = E[12] | (E[13] << 8) | (E[14] << 16) | (static_cast<DWORD>(E[15]) << 24);
  // Offset is checked first and the size compared with what remains, so Offset + Bytes is never
  // formed and cannot wrap around.
  if (Offset > Size || Bytes > Size - Offset) return nullptr;
  // TRUE asks for an icon rather than a cursor, and the image is scaled to Cx by Cy.
  return CreateIconFromResourceEx(const_cast<BYTE*>(Data + Offset), Bytes, TRUE, 0x00030000, Cx, Cy, LR_DEFAULTCOLOR);
}

HICON LoadRawIcon(const wchar_t* Name) {
  HINSTANCE Inst = GetModuleHandleW(nullptr);
  HRSRC Res = FindResourceW(Inst, Name, MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (Res == nullptr) return nullptr;
  HGLOBAL Mem = LoadResource(Inst, Res);
  const void* Data = Mem != nullptr ? LockResource(Mem) : nullptr;
  if (Data == nullptr) return nullptr;
  return IconFromIcoFile(static_cast<const BYTE*>(Data), SizeofResource(Inst, Res), GetSystemMetrics(SM_CXSMICON),
                         GetSystemMetrics(SM_CYSMICON));
}

}  // namespace

// The flag is set first, so ApplicationTerminated already reads true while the pending GUI-thread
// calls are closed; PostQuitMessage ends only the message loop of the calling thread.
void TerminateApplication() {
  GTerminated = true;
  CloseGuiThreadCalls();
  PostQuitMessage(0);
}

bool ApplicationTerminated() { return GTerminated.load(); }

// ---- Creation and destruction ------------------------------------------------

TFmMain::TFmMain(TBridgeHostFactory MakeHost, TUniqueInstance* Unique)
    : FMakeHost(std::move(MakeHost)), FUnique(Unique) {
  HINSTANCE Inst = GetModuleHandleW(nullptr);
  // Registers the tab control and standard classes that CreateControls uses; without it
  // WC_TABCONTROLW windows cannot be made.
  INITCOMMONCONTROLSEX Icc{sizeof(Icc), ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&Icc);
  FAppIcon = LoadIconW(Inst, L"MAINICON");
  if (FAppIcon == nullptr) FAppIcon = LoadIconW(nullptr, IDI_APPLICATION);

  WNDCLASSEXW Wc{};
  Wc.cbSize = sizeof(Wc);
  Wc.lpfnWndProc = WndProc;
  Wc.hInstance = Inst;
  Wc.hIcon = FAppIcon;
  Wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  Wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  Wc.lpszClassName = kMainClass;
  // One WNDCLASSEXW serves both registrations: only the procedure, icon and name change, so the
  // pages share the cursor and the button-face background.
  RegisterClassExW(&Wc);
  Wc.lpfnWndProc = PageProc;
  Wc.hIcon = nullptr;
  Wc.lpszClassName = kPageClass;
  RegisterClassExW(&Wc);

  NONCLIENTMETRICSW Ncm{};
  Ncm.cbSize = sizeof(Ncm);
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(Ncm), &Ncm, 0)) FFont = CreateFontIndirectW(&Ncm.lfMessageFont);
  if (FFont == nullptr) FFont = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));

  // FormCreate: the window exists off screen while the start-up runs.
  FStartupFailed = false;
  const DWORD Style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN;
  RECT R{0, 0, Px(kClientWidth), Px(kClientHeight)};
  AdjustWindowRectEx(&R, Style, FALSE, WS_EX_TOOLWINDOW);
  // this travels as the creation parameter, so WndProc can store it during WM_NCCREATE and the
  // messages sent while the window is being created already reach HandleMessage.
  FWnd = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_CONTROLPARENT, kMainClass, Utf8ToWide(ApplicationTitle).c_str(), Style,
                         -1000, -1000, R.right - R.left, R.bottom - R.top, nullptr, nullptr, Inst, this);
  if (FWnd == nullptr) {
    // Without a display (a service session, a test machine) no window can be
    // shown: a message-only one still carries the timers, the start-up and
    // the hand-overs, and questions are answered No.
    LogMessage(this, "Can not create the main window", llWarning, SysErrorMessage(GetLastError()));
    FWnd = CreateWindowExW(0, kMainClass, Utf8ToWide(ApplicationTitle).c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           Inst, this);
  }
  // Both attempts failed: the constructor stops here, so no host is created, no start-up runs and
  // no timer is set.
  if (FWnd == nullptr) {
    LogMessage(this, "Can not create the main window", llError, SysErrorMessage(GetLastError()));
    return;
  }
  // The shell broadcasts this message when the taskbar is rebuilt, and HandleMessage compares
  // against it to add the icon again; it is 0 when registration fails.
  FTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  CreateControls();
  FCurrentPage = 0;
  // The controls must exist before this call, as it shows or hides FTabs and sets the checkbox
  // text; with no host yet, the tabs stay hidden.
  SetupTabs(true);
  SetDialogOwner(FWnd);

  // Tray: the application icon and title, hidden for now.
  FErrorIcon = LoadRawIcon(L"ERROR_ICO");
  FTrayMenu = CreatePopupMenu();
  AppendMenuW(FTrayMenu, MF_STRING, kIdMnuShow, Utf8ToWide(kMenuShow).c_str());
  AppendMenuW(FTrayMenu, MF_STRING, kIdMnuLogs, Utf8ToWide(kMenuLogs).c_str());
  AppendMenuW(FTrayMenu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(FTrayMenu, MF_STRING, kIdMnuExit, Utf8ToWide(kMenuExit).c_str());
  SetMenuDefaultItem(FTrayMenu, kIdMnuShow, FALSE);
  SetTrayIconVisible(false);

  // Shown without activation but still at -1000, -1000, so MainWindowVisible reports true during
  // start-up although nothing can be seen; EOnTimerStart hides it later.
  ShowWindow(FWnd, SW_SHOWNOACTIVATE);

  if (FMakeHost) FHost = FMakeHost();
  if (FHost) {
    THostSettings& S = FHost->Settings();
    // The settings frame edits the host's server group directly; FreeHost and the destructor clear
    // this pointer before the host goes.
    FFrmServer->Group = &S.Server;
    // Both domain-list callbacks capture this, so FreeHost and the destructor clear them before
    // the host or this object is released.
    S.Server.DomainList().OnConfirmDomain = [this](const std::string& APage, const std::string& ADomain) {
      return ConfirmDomain(APage, ADomain);
    };
    S.Server.DomainList().OnNewDomain = [this] { DomainAdded(); };
    // Settings are shown first, then SetupTabs(false) decides tabs and tray from the host's
    // settings, and only then do the start-up steps run, whose first failure can show the tabs
    // regardless.
    RefreshSettingsPage();
    SetupTabs(false);
    RunStartupSteps();
  }

  FShownForQuestion = false;
  FAsking = false;
  SetThreadDialogHooks([this] { BeforeDialog(); }, [this] { AfterDialog(); });

  if (FUnique != nullptr) {
    FUnique->OnOtherInstance = [this](int Count, const std::vector<std::string>& Params) {
      EOnOtherInstance(Count, Params);
    };
    // FUnique->Poll runs from this window's WM_TIMER every 500 ms, on the thread that owns the
    // window.
    SetTimer(FWnd, kTimerUnique, kUniqueInterval, nullptr);
  }
}

// Callbacks into the object go first: dialog hooks, the monitor thread (joined by
// StopProxyMonitor), the other-instance handler and the domain callbacks. Then the servers stop
// and the plug-in unloads, the status page is read one last time while FHost still exists, and
// only then is the host freed.
TFmMain::~TFmMain() {
  // FormDestroy.
  SetThreadDialogHooks(nullptr, nullptr);
  SetDialogOwner(nullptr);
  StopProxyMonitor();
  if (FUnique != nullptr) FUnique->OnOtherInstance = nullptr;
  if (FHost) {
    FHost->Settings().Server.DomainList().OnConfirmDomain = nullptr;
    FHost->Settings().Server.DomainList().OnNewDomain = nullptr;
  }
  if (FFrmServer) FFrmServer->Group = nullptr;
  if (FHost) {
    FHost->StopServers();
    FHost->UnloadPlugin();
  }
  RefreshStatusPage();
  FHost.reset();

  SetTrayIconVisible(false);
  if (FWnd != nullptr) {
    // The object pointer is cleared before DestroyWindow, so messages sent during destruction go
    // to DefWindowProcW and not to a half-torn-down object.
    SetWindowLongPtrW(FWnd, GWLP_USERDATA, 0);
    FFrmServer.reset();
    DestroyWindow(FWnd);
  }
  if (FTrayMenu != nullptr) DestroyMenu(FTrayMenu);
  if (FErrorIcon != nullptr) DestroyIcon(FErrorIcon);
  // The stock font is shared and must not be deleted; only a font this object created is.
  if (FFont != nullptr && FFont != GetStockObject(DEFAULT_GUI_FONT)) DeleteObject(FFont);
}

// Releases the host with the same unhooking as the destructor, but without stopping its servers or
// unloading the plug-in first.
void TFmMain::FreeHost() {
  if (!FHost) return;
  FHost->Settings().Server.DomainList().OnConfirmDomain = nullptr;
  FHost->Settings().Server.DomainList().OnNewDomain = nullptr;
  if (FFrmServer) FFrmServer->Group = nullptr;
  FHost.reset();
}

// Position and size are design units scaled by Px; the control id travels in the HMENU slot, as
// child windows require, and every control gets the window font.
HWND TFmMain::MakeControl(HWND Parent, const wchar_t* Class, const std::string& Text, DWORD Style, int Id, int X, int Y,
                          int W, int H, DWORD ExStyle) {
  HWND C = CreateWindowExW(ExStyle, Class, Utf8ToWide(Text).c_str(), WS_CHILD | WS_VISIBLE | Style, Px(X), Px(Y), Px(W),
                           Px(H), Parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)),
                           GetModuleHandleW(nullptr), nullptr);
  SendMessageW(C, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
  return C;
}

void TFmMain::CreateControls() {
  HINSTANCE Inst = GetModuleHandleW(nullptr);
  FTabs = CreateWindowExW(0, WC_TABCONTROLW, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 10, 10, FWnd,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(kIdTabs)), Inst, nullptr);
  SendMessageW(FTabs, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
  std::wstring Status = Utf8ToWide(kCaptionStatus), Settings = Utf8ToWide(kCaptionSettings);
  TCITEMW Item{};
  Item.mask = TCIF_TEXT;
  // The tab control copies the text when the item is inserted, so the local strings may go when
  // the function returns.
  Item.pszText = Status.data();
  SendMessageW(FTabs, TCM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&Item));
  Item.pszText = Settings.data();
  SendMessageW(FTabs, TCM_INSERTITEMW, 1, reinterpret_cast<LPARAM>(&Item));

  // Pages are children of FWnd and siblings of the tab strip rather than its children; Layout
  // places them over it with HWND_TOP.
  for (HWND* Page : {&FTabStatus, &FTabSettings}) {
    *Page = CreateWindowExW(WS_EX_CONTROLPARENT, kPageClass, L"", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0,
                            10, 10, FWnd, nullptr, Inst, nullptr);
    SetWindowLongPtrW(*Page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }

  // Status page: the memo above the "Свернуть" panel.
  FMemoStatus = MakeControl(FTabStatus, L"EDIT", "",
                            WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL | ES_AUTOVSCROLL,
                            kIdMemoStatus, 0, 0, 10, 10, WS_EX_CLIENTEDGE);
  FBtnHide = MakeControl(FTabStatus, L"BUTTON", kCaptionHide, WS_TABSTOP | BS_PUSHBUTTON, kIdBtnHide, 0, 0, 10, 10);

  // Settings page.
  FBtnDefaults =
      MakeControl(FTabSettings, L"BUTTON", kCaptionDefaults, WS_TABSTOP | BS_PUSHBUTTON, kIdBtnDefaults, 8, 8, 200, 25);
  FGrpDomains = MakeControl(FTabSettings, L"BUTTON", kCaptionDomains, BS_GROUPBOX | WS_CLIPSIBLINGS, kIdGrpDomains, 8,
                            50, 200, 200);
  // The frame fills the domain group's client area. At a scale where Px leaves values unchanged:
  // left 8 + 2 = 10, top 50 + 16 = 66, right 8 + 200 - 2 = 206, bottom 50 + 200 - 2 = 248.
  RECT FrameBounds{Px(8 + kGroupLeft), Px(50 + kGroupTop), Px(8 + 200 - kGroupLeft), Px(50 + 200 - kGroupLeft)};
  FFrmServer = std::make_unique<TFrmCommonSettings>(FTabSettings, FrameBounds, FFont);
  // Saving from the frame writes only the domain section of the settings.
  FFrmServer->OnSave = [this] {
    if (FHost) FHost->Settings().Save(sfDomains);
  };
  // Created hidden and without text; SetupTabs(true) gives it its caption and shows it.
  FChkDynamicOption = CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | WS_TABSTOP | BS_AUTOCHECKBOX, Px(8), Px(270),
                                      Px(200), Px(19), FTabSettings,
                                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(kIdChkDynamicOption)), Inst, nullptr);
  SendMessageW(FChkDynamicOption, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
  FGrpIcon =
      MakeControl(FTabSettings, L"BUTTON", kCaptionIcon, BS_GROUPBOX | WS_CLIPSIBLINGS, kIdGrpIcon, 8, 300, 200, 60);
  // 60 - 16 - 2 = 42 design units of client height inside the icon group.
  const int GroupClientHeight = 60 - kGroupTop - kGroupLeft;
  FLblHideIcon = MakeControl(FTabSettings, L"STATIC", kCaptionHideIcon, SS_LEFT, kIdLblHideIcon, 8 + kGroupLeft + 4,
                             300 + kGroupTop, 140 - 4, GroupClientHeight);
  FEdtHideIcon = MakeControl(FTabSettings, L"EDIT", "", WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL, kIdEdtHideIcon,
                             8 + kGroupLeft + 144, 300 + kGroupTop + 8, 50 - 4, 23, WS_EX_CLIENTEDGE);
  // With ES_NUMBER and a three-character limit, the box holds at most 999 seconds.
  SendMessageW(FEdtHideIcon, EM_LIMITTEXT, 3, 0);
  // The label is word-wrapped and vertically centred: shrink it to its text.
  {
    HDC Dc = GetDC(FLblHideIcon);
    HFONT Old = static_cast<HFONT>(SelectObject(Dc, FFont));
    RECT Tr{0, 0, Px(140 - 4), 0};
    const std::wstring T = Utf8ToWide(kCaptionHideIcon);
    // DT_CALCRECT with the width fixed only measures: Tr.bottom becomes the height the wrapped
    // text needs. Example without scaling: a two-line label 26 pixels high in the 42-unit client
    // area gets Top = 316 + (42 - 26) / 2 = 324.
    DrawTextW(Dc, T.c_str(), -1, &Tr, DT_CALCRECT | DT_WORDBREAK);
    SelectObject(Dc, Old);
    ReleaseDC(FLblHideIcon, Dc);
    const int Top = Px(300 + kGroupTop) + (Px(GroupClientHeight) - Tr.bottom) / 2;
    MoveWindow(FLblHideIcon, Px(8 + kGroupLeft + 4), Top, Px(140 - 4), Tr.bottom, FALSE);
  }
  // Group boxes lie under what they hold.
  for (HWND G : {FGrpDomains, FGrpIcon}) SetWindowPos(G, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  Layout();
}

void TFmMain::Layout() {
  // WM_SIZE arrives while CreateWindowExW is still running, before the controls exist.
  if (FTabs == nullptr) return;
  RECT R;
  GetClientRect(FWnd, &R);
  RECT Page = R;
  if (FTabsShown) {
    MoveWindow(FTabs, 0, 0, R.right, R.bottom, TRUE);
    // Turns the whole client rectangle into the tab strip's display area; with the strip hidden,
    // the pages fill the client area.
    SendMessageW(FTabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&Page));
  }
  for (HWND P : {FTabStatus, FTabSettings})
    SetWindowPos(P, HWND_TOP, Page.left, Page.top, Page.right - Page.left, Page.bottom - Page.top, 0);
  RECT S;
  GetClientRect(FTabStatus, &S);
  const int Panel = Px(kHidePanelHeight), Border = Px(kHidePanelBorder);
  MoveWindow(FMemoStatus, 0, 0, S.right, S.bottom - Panel, TRUE);
  // The memo takes everything above the bottom panel, and the button sits inside the panel, inset
  // by Border on each side.
  MoveWindow(FBtnHide, Border, S.bottom - Panel + Border, S.right - 2 * Border, Panel - 2 * Border, TRUE);
}

void TFmMain::ShowTabs(bool Show) {
  FTabsShown = Show;
  ShowWindow(FTabs, Show ? SW_SHOW : SW_HIDE);
  if (!Show) FCurrentPage = 0;  // only the current page, the status page, can be seen
  SendMessageW(FTabs, TCM_SETCURSEL, static_cast<WPARAM>(FCurrentPage), 0);
  ShowWindow(FTabStatus, FCurrentPage == 0 ? SW_SHOW : SW_HIDE);
  ShowWindow(FTabSettings, FCurrentPage == 1 ? SW_SHOW : SW_HIDE);
  Layout();
}

bool TFmMain::MainWindowVisible() const { return FWnd != nullptr && IsWindowVisible(FWnd); }

// ---- Window operations -------------------------------------------------------

void TFmMain::SetupTabs(bool First) {
  // First call: tabs only in dev mode (never while there is no host), and the checkbox gets its
  // caption. Later call: dev mode adds the tray icon; otherwise the tabs show exactly when the
  // settings differ from the defaults, replacing the first decision.
  ShowTabs(FHost && FHost->Settings().DevMode);
  if (First) {
    SetWindowTextW(FChkDynamicOption, Utf8ToWide(kCaptionDynamicOption).c_str());
    ShowWindow(FChkDynamicOption, SW_SHOW);
  } else if (FHost) {
    if (FHost->Settings().DevMode)
      SetTrayIconVisible(true);
    else
      ShowTabs(FHost->Settings().DiffersFromDefault());
  }
}

void TFmMain::RunStartupSteps() {
  if (!FHost) return;
  // Each step runs and is reported even after an earlier one failed; only the first failure
  // changes the window, since ReportStep checks FStartupFailed. The start timer runs in either
  // case.
  ReportStep(FHost->BridgeHostResolves());
  ReportStep(FHost->OpenSSLLoaded());
  ReportStep(FHost->LoadPlugin());
  ReportStep(FHost->StartServers());
  FStartTestCount = 1;
  SetTimerStart(true);
}

void TFmMain::ReportStep(bool Ok) {
  if (!Ok && !FStartupFailed) {
    ShowTabs(true);
    ShowErrorState();
  }
}

void TFmMain::ShowErrorState() {
  FStartupFailed = true;
  // FTrayError is set before both calls: UpdateTrayIcon swaps the image of an icon already shown
  // and does nothing otherwise, while SetTrayIconVisible adds an icon, already with the error
  // image, when none is shown.
  FTrayError = true;
  UpdateTrayIcon();
  SetTrayIconVisible(true);
}

void TFmMain::HideMainWindow() {
  if (FWnd == nullptr) return;
  SetWindowPos(FWnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // A minimised window is restored first, because SW_SHOW keeps the current state and the next
  // showing would otherwise bring back a minimised window.
  if (IsIconic(FWnd)) ShowWindow(FWnd, SW_RESTORE);
  ShowWindow(FWnd, SW_HIDE);
  // Never in the task bar while hidden.
  SetWindowLongPtrW(FWnd, GWL_EXSTYLE, (GetWindowLongPtrW(FWnd, GWL_EXSTYLE) | WS_EX_TOOLWINDOW) & ~WS_EX_APPWINDOW);
}

void TFmMain::ShowMainWindow() {
  if (FWnd == nullptr) return;
  // Screen centre, in the task bar, above every other window.
  RECT W, Work;
  GetWindowRect(FWnd, &W);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &Work, 0);
  // Centres on the work area. Example: a work area 0 to 1920 wide and a window 316 wide give X =
  // (1920 - 316) / 2 = 802.
  const int X = Work.left + ((Work.right - Work.left) - (W.right - W.left)) / 2;
  const int Y = Work.top + ((Work.bottom - Work.top) - (W.bottom - W.top)) / 2;
  SetWindowLongPtrW(FWnd, GWL_EXSTYLE, (GetWindowLongPtrW(FWnd, GWL_EXSTYLE) & ~WS_EX_TOOLWINDOW) | WS_EX_APPWINDOW);
  // SWP_FRAMECHANGED makes the extended-style change above take effect; HWND_TOPMOST keeps the
  // window above others until HideMainWindow drops it.
  SetWindowPos(FWnd, HWND_TOPMOST, X, Y, 0, 0, SWP_NOSIZE | SWP_FRAMECHANGED);
  ShowWindow(FWnd, SW_SHOW);
  // A message-only window is never visible, so it is never pushed to the foreground.
  if (IsWindowVisible(FWnd)) SetForegroundWindow(FWnd);
  UpdateWindow(FWnd);
}

void TFmMain::RefreshStatusPage() {
  if (!FHost || FMemoStatus == nullptr) return;
  // Redraw is held off while the whole text is replaced, then the control is repainted once.
  SendMessageW(FMemoStatus, WM_SETREDRAW, FALSE, 0);
  SetWindowTextW(FMemoStatus, Utf8ToWide(ToCrLf(FHost->StatusText())).c_str());
  SendMessageW(FMemoStatus, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(FMemoStatus, nullptr, TRUE);
}

void TFmMain::RefreshSettingsPage() {
  if (!FHost) return;
  THostSettings& S = FHost->Settings();
  FFrmServer->Refresh();
  SetWindowTextW(FEdtHideIcon, Utf8ToWide(std::to_string(S.IdleTime)).c_str());
  SendMessageW(FChkDynamicOption, BM_SETCHECK, S.ProxyMonitor ? BST_CHECKED : BST_UNCHECKED, 0);
}

int TFmMain::IdleSeconds() const {
  int32_t N = 0;
  // The box's number when it parses and is not negative; otherwise the saved IdleTime, or 0
  // without a host.
  if (TryStrToInt(WindowTextOf(FEdtHideIcon), N) && N >= 0) return N;
  return FHost ? FHost->Settings().IdleTime : 0;
}

void TFmMain::ApplySettingsPage() {
  if (!FHost) return;
  THostSettings& S = FHost->Settings();
  // Stores the domain frame, the idle time and the checkbox into the settings but saves nothing;
  // callers choose which section to save.
  FFrmServer->Store();
  // An empty box keeps the saved idle time.
  S.IdleTime = IdleSeconds();
  S.ProxyMonitor = SendMessageW(FChkDynamicOption, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// ---- Tray icon and timers ----------------------------------------------------

void TFmMain::SetTrayIconVisible(bool Visible) {
  // Once Exit sets FTrayFreed the icon can never be shown again; FTrayVisible is recorded even
  // when there is no window.
  FTrayVisible = Visible && !FTrayFreed;
  if (FWnd == nullptr) return;
  NOTIFYICONDATAW Nid{};
  Nid.cbSize = sizeof(Nid);
  Nid.hWnd = FWnd;
  Nid.uID = kTrayId;
  if (!FTrayVisible) {
    if (FTrayAdded) Shell_NotifyIconW(NIM_DELETE, &Nid);
    FTrayAdded = false;
    return;
  }
  if (FTrayAdded) return;
  Nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  Nid.uCallbackMessage = WM_APP_TRAY;
  Nid.hIcon = FTrayError && FErrorIcon != nullptr ? FErrorIcon : FAppIcon;
  // lstrcpynW cuts the title to the tip buffer and always ends it with a terminator.
  lstrcpynW(Nid.szTip, Utf8ToWide(ApplicationTitle).c_str(), ARRAYSIZE(Nid.szTip));
  // Stays false when the shell refuses the icon; the TaskbarCreated handler adds it again once the
  // taskbar returns.
  FTrayAdded = Shell_NotifyIconW(NIM_ADD, &Nid) != FALSE;
}

void TFmMain::UpdateTrayIcon() {
  if (!FTrayAdded) return;
  NOTIFYICONDATAW Nid{};
  Nid.cbSize = sizeof(Nid);
  Nid.hWnd = FWnd;
  Nid.uID = kTrayId;
  Nid.uFlags = NIF_ICON;
  Nid.hIcon = FTrayError && FErrorIcon != nullptr ? FErrorIcon : FAppIcon;
  Shell_NotifyIconW(NIM_MODIFY, &Nid);
}

void TFmMain::SetTimerStart(bool On) {
  FTimerStartOn = On;
  if (On)
    SetTimer(FWnd, kTimerStart, kStartInterval, nullptr);
  else
    KillTimer(FWnd, kTimerStart);
}

void TFmMain::SetTimerTray(bool On, UINT Interval) {
  FTimerTrayOn = On;
  FTrayInterval = Interval;
  // SetTimer with an id already running replaces that timer, so a new interval counts from now.
  if (On)
    SetTimer(FWnd, kTimerTray, Interval, nullptr);
  else
    KillTimer(FWnd, kTimerTray);
}

void TFmMain::EOnTimerStart() {
  if (FHost && FHost->ServersStarted()) {
    SetTimerStart(false);
    FHost->Settings().Save(0);
    // In dev mode the tray timer never starts, and the icon stays as SetupTabs left it.
    if (!FHost->Settings().DevMode) SetTimerTray(true, FTrayInterval);
  } else {
    ++FStartTestCount;
    if (FStartTestCount > kStartTestLimit) {
      SetTimerStart(false);
      ShowErrorState();
    }
  }
  // Runs once, on the tick that stops the timer, whether the servers started or the attempts ran
  // out, so the window hides and the monitor may start even after a failure.
  if (!FTimerStartOn) {
    HideMainWindow();
    RefreshStatusPage();
    if (FHost && FHost->Settings().ProxyMonitor) StartProxyMonitor();
  }
}

void TFmMain::EOnTimerTray() {
  // One-shot: the timer is killed on every tick and set again below only when another check is
  // wanted.
  SetTimerTray(false, FTrayInterval);
  if (FStartupFailed || (FHost && FHost->Settings().DevMode)) return;
  const int N = IdleSeconds();
  const double Last = FHost ? FHost->LastConnect() : 0;
  UINT Interval = FTrayInterval;
  if (N == 0) {
    SetTrayIconVisible(true);
  } else if (Last > 0) {
    // Now() and LastConnect are in days, so the difference times 86 400 000 is milliseconds,
    // rounded by the 0.5. Example: with N 60 and the last connection 90 seconds ago, S is 90 > 60,
    // so the icon hides and the check repeats each second; at 30 seconds ago the icon shows and
    // the next check comes in 60 seconds.
    const double Ms = (Now() - Last) * 86400000.0 + 0.5;
    const long long S = static_cast<long long>(Ms) / 1000;
    if (S > N) {
      Interval = kTrayDefaultInterval;
      SetTrayIconVisible(false);
    } else {
      Interval = static_cast<UINT>(N) * 1000;
      SetTrayIconVisible(true);
    }
  }
  // The timer stops for good only when the idle time is 0 and a connection has been seen; with no
  // connection yet it repeats at the current interval and, for a non-zero idle time, leaves the
  // icon as it is.
  if (N > 0 || Last <= 0) SetTimerTray(true, Interval);
}

void TFmMain::ShowTrayMenu() {
  EOnPopup();
  POINT P;
  GetCursorPos(&P);
  // The menu closes when the user clicks elsewhere only when the window is in front.
  SetForegroundWindow(FWnd);
  TrackPopupMenu(FTrayMenu, TPM_RIGHTBUTTON, P.x, P.y, 0, FWnd, nullptr);
  // An empty message after the menu lets the next tray menu open and close as expected; without
  // it, that menu can close at once.
  PostMessageW(FWnd, WM_NULL, 0, 0);
}

void TFmMain::EOnPopup() {
  EnableMenuItem(FTrayMenu, kIdMnuShow, MF_BYCOMMAND | (MainWindowVisible() ? MF_GRAYED : MF_ENABLED));
}

void TFmMain::EOnDblClick() {
  EOnPopup();
  if (!MainWindowVisible()) EOnClick(TClick::Show);
}

void TFmMain::EOnOtherInstance(int ParamCount, const std::vector<std::string>& Params) {
  // An "exit" first parameter from another instance ends this one; anything else brings up the
  // icon and the window.
  if (ParamCount > 0 && !Params.empty() && Params[0] == "exit") {
    TerminateApplication();
    return;
  }
  if (!FTrayVisible) SetTrayIconVisible(true);
  if (!MainWindowVisible()) ShowMainWindow();
}

void TFmMain::EOnClick(TClick Sender) {
  switch (Sender) {
    case TClick::Defaults:
      if (FHost) FHost->Settings().SetDefaults();
      RefreshSettingsPage();
      break;
    case TClick::Exit:
      // The icon goes first, and FTrayFreed then keeps anything later, the TaskbarCreated handler
      // included, from adding it again.
      SetTrayIconVisible(false);
      FTrayFreed = true;
      TerminateApplication();
      break;
    case TClick::Show: ShowMainWindow(); break;
    case TClick::Hide: HideMainWindow(); break;
    case TClick::Logs: {
      if (!FHost) break;
      const std::string& Name = FHost->Settings().LogFileName;
      // The folder is everything up to the last \, / or :, so "C:\logs\bridge.log" opens
      // "C:\logs\" and a bare file name opens nothing.
      const size_t Slash = Name.find_last_of("\\/:");
      if (Slash == std::string::npos) break;
      const std::string Folder = Name.substr(0, Slash + 1);
      ShellExecuteW(FWnd, L"open", Utf8ToWide(Folder).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      break;
    }
    case TClick::DynamicOption: {
      if (!FHost) break;
      const bool Checked = SendMessageW(FChkDynamicOption, BM_GETCHECK, 0, 0) == BST_CHECKED;
      // Nothing happens when the box already matches the saved setting.
      if (Checked == FHost->Settings().ProxyMonitor) break;
      if (Checked)
        StartProxyMonitor();
      else
        StopProxyMonitor();
      // Applies the whole settings page, idle time and domains included, before saving the common
      // section.
      ApplySettingsPage();
      FHost->Settings().Save(sfCommon);
      break;
    }
  }
}

bool TFmMain::PreTranslateMessage(const MSG& Msg) {
  // Alt combinations arrive as WM_SYSKEYDOWN, so both key-down messages are looked at, and only
  // for this window or its children.
  if (FWnd == nullptr || (Msg.message != WM_KEYDOWN && Msg.message != WM_SYSKEYDOWN)) return false;
  if (Msg.hwnd != FWnd && !IsChild(FWnd, Msg.hwnd)) return false;
  // Ctrl+Alt+D shows the hidden tabs.
  if (Msg.wParam == 'D' && (GetKeyState(VK_CONTROL) & 0x8000) && (GetKeyState(VK_MENU) & 0x8000) && !FTabsShown) {
    ShowTabs(true);
    return true;
  }
  return false;
}

// ---- Questions -----------------------------------------------------------------

bool TFmMain::AskYesNo(const std::string& Text, TMsgDlgBtn Default, DWORD InputDelayMs) {
  // Tells BeforeDialog that the next dialog is a question, so it may show a hidden window for it.
  FAsking = true;
  return ThreadMessageDlg(Text, TMsgDlgType::mtConfirmation, mbYes | mbNo, Default, InputDelayMs) == mrYes;
}

bool TFmMain::ConfirmDomain(const std::string& APage, const std::string& ADomain) {
  // A stray Enter, Space or click must not trust a page for good: No is the
  // default, and the box takes no answer for a moment after it appears (a
  // page may have asked for a double click right where it shows).
  return AskYesNo(Format2(kConfirmDomain, APage, ADomain), mbNo, kConsentInputDelayMs);
}

void TFmMain::DomainAdded() {
  // Refresh and save run on the GUI thread; FHost is tested again because it can be gone by the
  // time the call runs.
  RunOnGuiThread([this] {
    if (!FHost) return;
    if (FFrmServer) FFrmServer->Refresh();
    FHost->Settings().Save(sfDomains);
  });
}

void TFmMain::BeforeDialog() {
  if (FAsking) {
    // Only a window hidden before the question is remembered, so AfterDialog hides just what this
    // call showed.
    FShownForQuestion = !MainWindowVisible();
    if (FShownForQuestion) ShowMainWindow();
  }
  if (!FAsking || !FShownForQuestion) {
    if (MainWindowVisible()) SetForegroundWindow(FWnd);
  }
  // Cleared each time, so later dialogs that are not questions do not show the window.
  FAsking = false;
}

void TFmMain::AfterDialog() {
  if (FShownForQuestion) {
    FShownForQuestion = false;
    HideMainWindow();
  }
}

// ---- Proxy exceptions ----------------------------------------------------------

void TFmMain::CheckProxyOverrides(TObject* Sender) {
  // Sender is non-null only for calls from the registry monitor, so the last argument tells a
  // change apart from the first check in StartProxyMonitor.
  CheckProxyOverridesAt(HKEY_CURRENT_USER, InternetSettingsKey, BridgeHostName, Sender != nullptr,
                        [this](const std::string& Q) { return AskYesNo(Q); }, this);
}

void TFmMain::StartProxyMonitor() {
  if (FRegistryMonitor) return;
  // Checks once before watching, so the current state is handled even if the key never changes.
  CheckProxyOverrides(nullptr);
  auto Monitor = std::make_unique<TRegMonThread>();
  Monitor->KeyPath = InternetSettingsKey;
  Monitor->OnChange = [this](TObject* Sender) { CheckProxyOverrides(Sender); };
  // Stored before Start, so StopProxyMonitor can always find and join a running monitor.
  FRegistryMonitor = std::move(Monitor);
  FRegistryMonitor->Start();
}

void TFmMain::StopProxyMonitor() {
  if (!FRegistryMonitor) return;
  // Terminate, then WaitFor: once reset runs, the thread has ended and no OnChange can reach this
  // object.
  FRegistryMonitor->Terminate();
  FRegistryMonitor->WaitFor();
  FRegistryMonitor.reset();
}

// ---- Messages ------------------------------------------------------------------

LRESULT CALLBACK TFmMain::WndProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
  if (Msg == WM_NCCREATE) {
    auto* Cs = reinterpret_cast<CREATESTRUCTW*>(L);
    SetWindowLongPtrW(Wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Cs->lpCreateParams));
    // FWnd is set here, before CreateWindowExW returns, because HandleMessage passes FWnd to
    // DefWindowProcW for the creation messages.
    reinterpret_cast<TFmMain*>(Cs->lpCreateParams)->FWnd = Wnd;
  }
  auto* Self = reinterpret_cast<TFmMain*>(GetWindowLongPtrW(Wnd, GWLP_USERDATA));
  // Messages before WM_NCCREATE, and any after the destructor clears the pointer, take the default
  // path.
  if (Self == nullptr) return DefWindowProcW(Wnd, Msg, W, L);
  return Self->HandleMessage(Msg, W, L);
}

// Pages hand their controls' notifications to the window.
LRESULT CALLBACK TFmMain::PageProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
  auto* Self = reinterpret_cast<TFmMain*>(GetWindowLongPtrW(Wnd, GWLP_USERDATA));
  if (Self != nullptr && (Msg == WM_COMMAND || Msg == WM_NOTIFY)) return Self->HandleMessage(Msg, W, L);
  return DefWindowProcW(Wnd, Msg, W, L);
}

LRESULT TFmMain::HandleMessage(UINT Msg, WPARAM W, LPARAM L) {
  // The 0 test matters: a failed registration gives 0, the value of WM_NULL, which ShowTrayMenu
  // posts.
  if (Msg == FTaskbarCreated && FTaskbarCreated != 0) {
    // The shell came back: the icon has to be added again.
    if (FTrayVisible) {
      // The rebuilt taskbar has lost the icon, so FTrayAdded is reset to let SetTrayIconVisible
      // add it anew.
      FTrayAdded = false;
      SetTrayIconVisible(true);
    }
    return 0;
  }
  switch (Msg) {
    case WM_SIZE:
      if (W == SIZE_MINIMIZED)
        HideMainWindow();
      else
        Layout();
      return 0;
    case WM_CLOSE:
      // Closing only hides the window.
      HideMainWindow();
      return 0;
    case WM_ACTIVATEAPP:
      if (!W && MainWindowVisible()) PostMessageW(FWnd, WM_APP_FOREGROUND, 0, 0);
      break;
    case WM_APP_FOREGROUND:
      if (MainWindowVisible()) SetForegroundWindow(FWnd);
      return 0;
    case WM_TIMER:
      if (W == kTimerStart)
        EOnTimerStart();
      else if (W == kTimerTray)
        EOnTimerTray();
      else if (W == kTimerUnique && FUnique != nullptr)
        FUnique->Poll();
      return 0;
    case WM_APP_TRAY:
      switch (LOWORD(L)) {
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: ShowTrayMenu(); break;
        case WM_LBUTTONDBLCLK: EOnDblClick(); break;
      }
      return 0;
    case WM_NOTIFY: {
      auto* Hdr = reinterpret_cast<NMHDR*>(L);
      if (Hdr->hwndFrom == FTabs && Hdr->code == TCN_SELCHANGE) {
        FCurrentPage = static_cast<int>(SendMessageW(FTabs, TCM_GETCURSEL, 0, 0));
        ShowWindow(FTabStatus, FCurrentPage == 0 ? SW_SHOW : SW_HIDE);
        ShowWindow(FTabSettings, FCurrentPage == 1 ? SW_SHOW : SW_HIDE);
      }
      return 0;
    }
    case WM_COMMAND: {
      const int Id = LOWORD(W);
      const int Code = HIWORD(W);
      if (Code != BN_CLICKED && Code != 0) break;  // menu items send 0
      switch (Id) {
        case kIdBtnDefaults: EOnClick(TClick::Defaults); return 0;
        case kIdBtnHide: EOnClick(TClick::Hide); return 0;
        case kIdChkDynamicOption: EOnClick(TClick::DynamicOption); return 0;
        case kIdMnuShow: EOnClick(TClick::Show); return 0;
        case kIdMnuLogs: EOnClick(TClick::Logs); return 0;
        case kIdMnuExit: EOnClick(TClick::Exit); return 0;
      }
      break;
    }
  }
  return DefWindowProcW(FWnd, Msg, W, L);
}
