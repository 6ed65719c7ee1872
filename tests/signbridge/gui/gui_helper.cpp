// Acts for the user in the GUI tests, on the Wine desktop of the program under
// test: answers message boxes, reads the main window's state, clicks and types.
//   gui_helper [--desktop NAME] OUT COMMAND...
// With --desktop it moves to the desktop NAME itself before its first window
// call, so it needs no desktop process to start it there.
//   gui_helper OUT answer yes|no TIMEOUT_MS   text of the box answered, or "NONE"
//   gui_helper OUT dialogs                    number of open message boxes
//   gui_helper OUT state                      "visible=V tabs=T"
//   gui_helper OUT click X Y                  left click at client point of the main window
//   gui_helper OUT keys                       Ctrl+Alt+D to the main window
//   gui_helper OUT close                      the window's close button (WM_CLOSE)
// Results go to the file OUT (UTF-8): a program started on a Wine desktop
// has no output of its own to read.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& W) {
  if (W.empty()) return "";
  const int N = WideCharToMultiByte(CP_UTF8, 0, W.data(), static_cast<int>(W.size()), nullptr, 0, nullptr, nullptr);
  std::string S(static_cast<size_t>(N), '\0');
  WideCharToMultiByte(CP_UTF8, 0, W.data(), static_cast<int>(W.size()), S.data(), N, nullptr, nullptr);
  return S;
}

std::wstring TextOf(HWND W) {
  wchar_t Buf[4096] = {};
  GetWindowTextW(W, Buf, 4096);
  return Buf;
}

BOOL CALLBACK CollectBox(HWND W, LPARAM L) {
  wchar_t Cls[64] = {};
  GetClassNameW(W, Cls, 64);
  if (IsWindowVisible(W) && lstrcmpW(Cls, L"#32770") == 0) reinterpret_cast<std::vector<HWND>*>(L)->push_back(W);
  return TRUE;
}

std::vector<HWND> Boxes() {
  std::vector<HWND> Found;
  EnumWindows(CollectBox, reinterpret_cast<LPARAM>(&Found));
  return Found;
}

HWND MainWindow() { return FindWindowW(L"TFmMain", nullptr); }

// The message text of a box: its static control that is not the icon.
BOOL CALLBACK FindStaticText(HWND W, LPARAM L) {
  wchar_t Cls[64] = {};
  GetClassNameW(W, Cls, 64);
  if (lstrcmpiW(Cls, L"Static") == 0 && GetWindowTextLengthW(W) > 0) {
    *reinterpret_cast<std::wstring*>(L) = TextOf(W);
    return FALSE;
  }
  return TRUE;
}

std::wstring BoxText(HWND Box) {
  std::wstring Text;
  EnumChildWindows(Box, FindStaticText, reinterpret_cast<LPARAM>(&Text));
  return Text;
}

void SendKey(WORD Vk, bool Up) {
  INPUT In{};
  In.type = INPUT_KEYBOARD;
  In.ki.wVk = Vk;
  In.ki.dwFlags = Up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &In, sizeof(In));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && lstrcmpW(argv[1], L"--desktop") == 0) {
    HDESK Desk = OpenDesktopW(argv[2], 0, FALSE, GENERIC_ALL);
    if (Desk == nullptr || !SetThreadDesktop(Desk)) return 3;
    argc -= 2;
    argv += 2;
  }
  if (argc < 3) return 2;
  std::string Out;
  const std::wstring Cmd = argv[2];
  if (Cmd == L"answer" && argc >= 5) {
    const bool Yes = lstrcmpiW(argv[3], L"yes") == 0;
    const ULONGLONG End = GetTickCount64() + static_cast<ULONGLONG>(_wtoi(argv[4]));
    Out = "NONE";
    while (GetTickCount64() < End) {
      std::vector<HWND> B = Boxes();
      if (!B.empty()) {
        Sleep(200);  // let the box finish drawing (the screenshot may follow)
        Out = Utf8(TextOf(B[0])) + "\n" + Utf8(BoxText(B[0]));
        // A consent question takes no answer until its buttons are enabled
        // (a moment after it appears): the click waits for that.
        const HWND Button = GetDlgItem(B[0], Yes ? IDYES : IDNO);
        while (GetTickCount64() < End && IsWindow(B[0]) && !IsWindowEnabled(Button)) Sleep(20);
        SendMessageW(Button, BM_CLICK, 0, 0);
        break;
      }
      Sleep(100);
    }
  } else if (Cmd == L"dialogs") {
    Out = std::to_string(Boxes().size());
  } else if (Cmd == L"state") {
    HWND M = MainWindow();
    HWND Tabs = M ? FindWindowExW(M, nullptr, L"SysTabControl32", nullptr) : nullptr;
    Out = "visible=" + std::to_string(M && IsWindowVisible(M) ? 1 : 0) +
          " tabs=" + std::to_string(Tabs && (GetWindowLongW(Tabs, GWL_STYLE) & WS_VISIBLE) ? 1 : 0);
  } else if (Cmd == L"click" && argc >= 5) {
    HWND M = MainWindow();
    POINT P{_wtoi(argv[3]), _wtoi(argv[4])};
    ClientToScreen(M, &P);
    SetForegroundWindow(M);
    SetCursorPos(P.x, P.y);
    INPUT In[2] = {};
    In[0].type = In[1].type = INPUT_MOUSE;
    In[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    In[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, In, sizeof(INPUT));
    Out = "clicked";
  } else if (Cmd == L"keys") {
    HWND M = MainWindow();
    SetForegroundWindow(M);
    Sleep(200);
    SendKey(VK_CONTROL, false);
    SendKey(VK_MENU, false);
    SendKey('D', false);
    SendKey('D', true);
    SendKey(VK_MENU, true);
    SendKey(VK_CONTROL, true);
    Out = "keys";
  } else if (Cmd == L"close") {
    PostMessageW(MainWindow(), WM_CLOSE, 0, 0);
    Out = "closed";
  } else {
    return 2;
  }
  FILE* F = _wfopen(argv[1], L"wb");
  if (F == nullptr) return 1;
  fwrite(Out.data(), 1, Out.size(), F);
  fclose(F);
  return 0;
}
