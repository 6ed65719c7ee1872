// Runs a program and records how it ended, for on_display.sh:
//   exit_code_recorder RCFILE PROGRAM [ARGS...]
// A Wine desktop started with a program (explorer /desktop=NAME PROGRAM) ends
// with code 0 whatever the program's own exit code, so a window test that
// wrote its results and then crashed would look like one that ended well.
// Started on the desktop in the test program's place, this one starts the
// program as the desktop would (no console, the same desktop), waits for it
// and writes its exit code in decimal to RCFILE, or a sentence on why there is
// none. It ends with the program's code.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// One argument quoted as CommandLineToArgvW reads it back.
std::wstring Quote(const std::wstring& A) {
  if (!A.empty() && A.find_first_of(L" \t\"") == std::wstring::npos) return A;
  std::wstring Q = L"\"";
  size_t Slashes = 0;
  for (wchar_t C : A) {
    if (C == L'\\') {
      ++Slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    Q.append(C == L'"' ? Slashes * 2 + 1 : Slashes, L'\\');
    Slashes = 0;
    Q += C;
  }
  Q.append(Slashes * 2, L'\\');  // before the closing quote
  return Q + L"\"";
}

void Record(const wchar_t* Path, const char* Text) {
  FILE* F = _wfopen(Path, L"wb");
  if (!F) return;
  fputs(Text, F);
  fclose(F);
}

}  // namespace

int wmain(int Argc, wchar_t** Argv) {
  if (Argc < 3) {
    fputs("usage: exit_code_recorder RCFILE PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  std::wstring Cmd;
  for (int I = 2; I < Argc; ++I) Cmd += (I > 2 ? L" " : L"") + Quote(Argv[I]);
  STARTUPINFOW Si = {};
  Si.cb = sizeof Si;
  PROCESS_INFORMATION Pi = {};
  char Text[64];
  if (!CreateProcessW(nullptr, Cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &Si,
                      &Pi)) {
    snprintf(Text, sizeof Text, "was not started (error %lu)", GetLastError());
    Record(Argv[1], Text);
    return 2;
  }
  CloseHandle(Pi.hThread);
  WaitForSingleObject(Pi.hProcess, INFINITE);
  DWORD Code = 0;
  if (!GetExitCodeProcess(Pi.hProcess, &Code)) {
    snprintf(Text, sizeof Text, "ended with a code that could not be read (error %lu)", GetLastError());
    Record(Argv[1], Text);
    return 2;
  }
  CloseHandle(Pi.hProcess);
  snprintf(Text, sizeof Text, "%lu", static_cast<unsigned long>(Code));
  Record(Argv[1], Text);
  return static_cast<int>(Code);
}
