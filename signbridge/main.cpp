// signbridge: tray program that bridges trusted web pages to the signing plug-in.
// For now the program serves without its window: it loads the plug-in, starts
// the HTTP and HTTPS listeners and runs until its hidden window is closed.
#include <windows.h>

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

}  // namespace

int WINAPI wWinMain(HINSTANCE Instance, HINSTANCE, PWSTR, int) {
  InitWebServerUnit();

  WNDCLASSW wc{};
  wc.lpfnWndProc = ServeWndProc;
  wc.hInstance = Instance;
  wc.lpszClassName = L"NorvikPluginHostServe";
  RegisterClassW(&wc);
  HWND wnd = CreateWindowExW(0, wc.lpszClassName, L"Norvik Plugin Host", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr,
                             nullptr, Instance, nullptr);

  PluginHost = new TPluginHost();
  PluginHost->LoadPlugin();
  PluginHost->StartServers();

  MSG msg;
  while (wnd != nullptr && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  // The host stops the listeners, lets running commands finish, shuts the
  // plug-in down and ends the connection threads still open.
  delete PluginHost;
  ClearTempFiles();
  DestroySSLInterface();
  return 0;
}
