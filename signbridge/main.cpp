// signbridge: tray program that bridges trusted web pages to the signing plug-in.
// For now the program serves without its window: it loads the plug-in, starts
// the HTTP and HTTPS listeners and runs until its window is closed or a second
// start with the parameter "exit" asks it to end.
#include <windows.h>

#include <cwchar>
#include <string>

#include "U_InitSSL.h"
#include "U_PluginHost.h"
#include "U_SslLayer.h"
#include "U_WebServer.h"

namespace {

LRESULT CALLBACK ServeWndProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
  if (Msg == WM_CLOSE) {
    DestroyWindow(Wnd);
    return 0;
  }
  if (Msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(Wnd, Msg, W, L);
}

// The event a second start sets to end the running instance of this program file.
std::wstring ExitEventName() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, n);
  size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
  return L"Local\\NorvikPluginHost.Exit." + name;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE Instance, HINSTANCE, PWSTR CmdLine, int) {
  std::wstring exitName = ExitEventName();
  if (CmdLine != nullptr && wcscmp(CmdLine, L"exit") == 0) {
    HANDLE running = OpenEventW(EVENT_MODIFY_STATE, FALSE, exitName.c_str());
    if (running != nullptr) {
      SetEvent(running);
      CloseHandle(running);
    }
    return 0;
  }
  HANDLE exitEvent = CreateEventW(nullptr, TRUE, FALSE, exitName.c_str());

  InitWebServerUnit();

  WNDCLASSW wc{};
  wc.lpfnWndProc = ServeWndProc;
  wc.hInstance = Instance;
  wc.lpszClassName = L"NorvikPluginHostServe";
  RegisterClassW(&wc);
  // Without a display there is no window; the exit event still ends the program.
  CreateWindowExW(0, wc.lpszClassName, L"Norvik Plugin Host", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                  Instance, nullptr);

  PluginHost = new TPluginHost();
  PluginHost->LoadPlugin();
  PluginHost->StartServers();

  bool running = true;
  while (running) {
    DWORD w = MsgWaitForMultipleObjects(1, &exitEvent, FALSE, INFINITE, QS_ALLINPUT);
    if (w != WAIT_OBJECT_0 + 1) break;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) running = false;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  // The host stops the listeners, lets running commands finish, shuts the
  // plug-in down and ends the connection threads still open.
  delete PluginHost;
  ClearTempFiles();
  DestroySSLInterface();
  if (exitEvent != nullptr) CloseHandle(exitEvent);
  return 0;
}
