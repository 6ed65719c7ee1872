#include "OpensslPeer.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {
const wchar_t kOpenssl[] = L"Z:\\usr\\bin\\openssl";
const wchar_t kShell[] = L"Z:\\bin\\sh";

std::wstring Widen(const std::string& S) { return std::wstring(S.begin(), S.end()); }
}  // namespace

OpensslPeer::OpensslPeer() {
  FUnixDir = "/tmp/sb_test_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount64());
  CreateDirectoryW(WinPath("").c_str(), nullptr);
}

OpensslPeer::~OpensslPeer() {
  WIN32_FIND_DATAW Fd;
  std::wstring Dir = WinPath("");
  HANDLE H = FindFirstFileW((Dir + L"*").c_str(), &Fd);
  if (H != INVALID_HANDLE_VALUE) {
    do DeleteFileW((Dir + Fd.cFileName).c_str());
    while (FindNextFileW(H, &Fd));
    FindClose(H);
  }
  RemoveDirectoryW(Dir.c_str());
}

bool OpensslPeer::Available() { return GetFileAttributesW(kOpenssl) != INVALID_FILE_ATTRIBUTES; }

std::wstring OpensslPeer::WinPath(const std::string& Name) const {
  std::wstring P = L"Z:" + Widen(FUnixDir) + L"/" + Widen(Name);
  for (auto& C : P)
    if (C == L'/') C = L'\\';
  return P;
}

// Quirk: a Unix program started by CreateProcess under Wine runs detached: its
// process handle is signalled at once, its exit code is 0 and it writes to the
// terminal, not to redirected handles. So the command runs in a shell script
// that leaves its output and exit code in files, and the files are waited for.
int OpensslPeer::Run(const std::string& Args, std::string* Output) const {
  const std::string N = std::to_string(++FRuns);
  // The braces take the output of every command of a chain ("A && openssl
  // B"), so that none of them writes to the terminal (key generation's
  // progress among it) and a failing one's messages reach the caller.
  Write("run" + N + ".sh", Text("cd " + FUnixDir + " || exit 1\n{ openssl " + Args + "\n} >out" + N +
                                " 2>&1\necho $? >rc" + N + ".tmp\nmv rc" + N + ".tmp rc" + N + "\n"));
  std::wstring Cmd = std::wstring(kShell) + L" " + Widen(UnixPath("run" + N + ".sh"));
  STARTUPINFOW Si{};
  Si.cb = sizeof Si;
  PROCESS_INFORMATION Pi{};
  if (!CreateProcessW(nullptr, Cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Si, &Pi)) return -1;
  CloseHandle(Pi.hProcess);
  CloseHandle(Pi.hThread);
  std::wstring RcFile = WinPath("rc" + N);
  for (int Waited = 0; GetFileAttributesW(RcFile.c_str()) == INVALID_FILE_ATTRIBUTES; Waited += 20) {
    if (Waited > 120000) return -1;
    Sleep(20);
  }
  std::vector<uint8_t> Rc = Read("rc" + N);
  if (Output) {
    std::vector<uint8_t> Out = Read("out" + N);
    Output->assign(Out.begin(), Out.end());
  }
  return Rc.empty() ? -1 : std::atoi(std::string(Rc.begin(), Rc.end()).c_str());
}

std::vector<uint8_t> OpensslPeer::Text(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }

void OpensslPeer::Write(const std::string& Name, const std::vector<uint8_t>& Data) const {
  std::ofstream F(std::filesystem::path(WinPath(Name)), std::ios::binary);
  F.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
  if (!F) throw std::runtime_error("cannot write " + Name);
}

std::vector<uint8_t> OpensslPeer::Read(const std::string& Name) const {
  std::ifstream F(std::filesystem::path(WinPath(Name)), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(F), {});
}
