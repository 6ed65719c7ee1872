// signbridge: tray program that bridges trusted web pages to the signing plug-in.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return 0;
}
