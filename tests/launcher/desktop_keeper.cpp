// Holds Wine's default desktop open for a whole test run. Wine starts the
// desktop process (explorer) when the first program needs a window and ends it
// when the last program on the desktop has ended; a test program that starts
// while it is starting or ending cannot create even a message-only window.
// Started by wine_server_start (cmake/wine-env.sh) before the tests: it prints
// "ready" once a message-only window of its own exists, then waits on its
// messages until the wine server is stopped.
#include <windows.h>

#include <cstdio>

int main() {
  HINSTANCE Inst = GetModuleHandleW(nullptr);
  WNDCLASSW Wc{};
  Wc.lpfnWndProc = DefWindowProcW;
  Wc.hInstance = Inst;
  Wc.lpszClassName = L"SbDesktopKeeper";
  RegisterClassW(&Wc);
  HWND Wnd = nullptr;
  // The desktop may still be starting: try for up to two minutes.
  const ULONGLONG End = GetTickCount64() + 120000;
  while ((Wnd = CreateWindowExW(0, Wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Inst, nullptr)) ==
             nullptr &&
         GetTickCount64() < End)
    Sleep(100);
  if (Wnd == nullptr) {
    std::printf("no window: %lu\n", GetLastError());
    std::fflush(stdout);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  MSG Msg;
  while (GetMessageW(&Msg, nullptr, 0, 0) > 0) DispatchMessageW(&Msg);
  return 0;
}
