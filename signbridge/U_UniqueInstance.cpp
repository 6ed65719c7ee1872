#include "U_UniqueInstance.h"

#include <sddl.h>
#include <shellapi.h>

#include <memory>

#include "NvText.h"
#include "NvWinUtils.h"
#include "U_LogFile.h"
#include "U_SessionCheck.h"

namespace {

const char kPipePrefix[] = "\\\\.\\pipe\\NorvikPluginHost.";
// Hand-overs are short; a longer message is not one of ours.
constexpr DWORD kMaxMessage = 64 * 1024;
// How long the running instance waits for the rest of a hand-over.
constexpr DWORD kReadTimeoutMs = 2000;
constexpr DWORD kConnectWaitMs = 5000;
// First byte of a hand-over (so that one without parameters is not empty).
constexpr char kMessageMark = '\x01';

struct THandleCloser {
  void operator()(HANDLE H) const {
    if (H != nullptr && H != INVALID_HANDLE_VALUE) CloseHandle(H);
  }
};
using THandle = std::unique_ptr<void, THandleCloser>;

}  // namespace

bool PipePeerIsOwn(HANDLE Pipe, bool PeerIsClient, const TPipePeerIdentity& IdentityOf, std::string* Who) {
  ULONG Pid = 0;
  if (!(PeerIsClient ? GetNamedPipeClientProcessId(Pipe, &Pid) : GetNamedPipeServerProcessId(Pipe, &Pid))) {
    if (Who != nullptr) *Who = "process unknown (" + std::to_string(GetLastError()) + ")";
    return false;
  }
  TProcessIdentity Peer;
  const bool Known = IdentityOf ? IdentityOf(Pid, Peer) : ReadProcessIdentity(Pid, Peer);
  if (Who != nullptr) {
    *Who = "process " + std::to_string(Pid) +
           (Known ? ", session " + std::to_string(Peer.Session) + ", user " + Peer.UserSid : std::string(", not readable"));
  }
  const TProcessIdentity& Own = CurrentProcessIdentity();
  return Known && !Own.UserSid.empty() && Peer.UserSid == Own.UserSid && Peer.Session == Own.Session;
}

TUniqueInstance::~TUniqueInstance() { Close(); }

std::string TUniqueInstance::PipeName() const {
  std::string Id = Identifier;
  if (Id.empty()) {
    wchar_t Path[MAX_PATH];
    const DWORD N = GetModuleFileNameW(nullptr, Path, MAX_PATH);
    Id = ExtractFileName(WideToUtf8(std::wstring_view(Path, N)));
  }
  // A pipe name may hold any character but the backslash.
  for (char& C : Id)
    if (C == '\\') C = '_';
  // Pipe names are machine-wide: the session and the user make the name this
  // user's in this session (whose server is checked all the same).
  const TProcessIdentity& Own = CurrentProcessIdentity();
  return kPipePrefix + std::to_string(Own.Session) + "." + Own.UserSid + "." + LowerCaseAscii(Id);
}

std::vector<std::string> TUniqueInstance::CommandLineParams() {
  std::vector<std::string> Params;
  int Count = 0;
  LPWSTR* Args = CommandLineToArgvW(GetCommandLineW(), &Count);
  if (Args == nullptr) return Params;
  for (int i = 1; i < Count; ++i) Params.push_back(WideToUtf8(Args[i]));
  LocalFree(Args);
  return Params;
}

std::string TUniqueInstance::Pack(const std::vector<std::string>& Params) {
  std::string Data(1, kMessageMark);
  for (const std::string& P : Params) {
    Data += P;
    Data += '\0';
  }
  return Data;
}

bool TUniqueInstance::Unpack(const std::string& Data, std::vector<std::string>& Params) {
  Params.clear();
  if (Data.empty() || Data[0] != kMessageMark) return false;
  if (Data.size() > 1 && Data.back() != '\0') return false;
  size_t Start = 1;
  while (Start < Data.size()) {
    const size_t End = Data.find('\0', Start);
    Params.push_back(Data.substr(Start, End - Start));
    Start = End + 1;
  }
  return true;
}

TUniqueInstance::TOpen TUniqueInstance::OpenListener() {
  const std::string Sid = CurrentProcessIdentity().UserSid;
  if (Sid.empty()) return TOpen::Failed;
  // Only this user (and nobody over the network) may open the pipe.
  PSECURITY_DESCRIPTOR Sd = nullptr;
  const std::wstring Sddl = L"D:P(A;;GA;;;" + Utf8ToWide(Sid) + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Sddl.c_str(), SDDL_REVISION_1, &Sd, nullptr))
    return TOpen::Failed;
  SECURITY_ATTRIBUTES Sa{sizeof(Sa), Sd, FALSE};
  FPipe = CreateNamedPipeW(Utf8ToWide(PipeName()).c_str(),
                           PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 16,
                           kMaxMessage, 0, &Sa);
  const DWORD Err = GetLastError();
  LocalFree(Sd);
  if (FPipe == INVALID_HANDLE_VALUE)
    return Err == ERROR_ACCESS_DENIED || Err == ERROR_PIPE_BUSY ? TOpen::Exists : TOpen::Failed;
  FEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (FEvent == nullptr || !Arm()) {
    Close();
    return TOpen::Failed;
  }
  return TOpen::Listening;
}

bool TUniqueInstance::Arm() {
  FOv = OVERLAPPED{};
  ResetEvent(FEvent);
  FOv.hEvent = FEvent;
  FArmed = true;
  if (ConnectNamedPipe(FPipe, &FOv)) {
    SetEvent(FEvent);
    return true;
  }
  switch (GetLastError()) {
    case ERROR_IO_PENDING: return true;
    case ERROR_PIPE_CONNECTED: SetEvent(FEvent); return true;
    default: FArmed = false; return false;
  }
}

TUniqueInstance::TSend TUniqueInstance::Send(const std::vector<std::string>& Params, std::string& Who) {
  const std::wstring Name = Utf8ToWide(PipeName());
  HANDLE Pipe = INVALID_HANDLE_VALUE;
  const ULONGLONG Deadline = GetTickCount64() + kConnectWaitMs;
  while (true) {
    Pipe = CreateFileW(Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
    if (Pipe != INVALID_HANDLE_VALUE) break;
    const DWORD Err = GetLastError();
    if (Err == ERROR_FILE_NOT_FOUND) return TSend::Missing;
    // Our own instance's pipe lets this user in: one that does not is someone else's.
    if (Err == ERROR_ACCESS_DENIED) {
      Who = "the pipe refuses this user";
      return TSend::Foreign;
    }
    if (Err != ERROR_PIPE_BUSY) {
      Who = "the pipe can not be opened (" + std::to_string(Err) + ")";
      return TSend::Foreign;
    }
    // Held busy for longer than any hand-over takes: its server cannot be checked.
    if (GetTickCount64() >= Deadline) {
      Who = "the pipe stays busy";
      return TSend::Foreign;
    }
    WaitNamedPipeW(Name.c_str(), 500);
  }
  THandle Guard(Pipe);
  // The running end must be this user's own instance in this session.
  if (!PipePeerIsOwn(Pipe, false, IdentityOf, &Who)) return TSend::Foreign;
  const std::string Data = Pack(Params);
  if (Data.size() > kMaxMessage) return TSend::Failed;
  THandle Event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!Event) return TSend::Failed;
  // Write, then wait (bounded) for the running instance's receipt: it checks
  // who sent the message while this process still exists.
  auto Transfer = [&](bool Write, void* Buf, DWORD Size) {
    OVERLAPPED Ov{};
    Ov.hEvent = Event.get();
    ResetEvent(Ov.hEvent);
    DWORD Done = 0;
    BOOL Ok = Write ? WriteFile(Pipe, Buf, Size, &Done, &Ov) : ReadFile(Pipe, Buf, Size, &Done, &Ov);
    if (!Ok && GetLastError() == ERROR_IO_PENDING) {
      if (WaitForSingleObject(Ov.hEvent, kConnectWaitMs) != WAIT_OBJECT_0) CancelIo(Pipe);
      Ok = GetOverlappedResult(Pipe, &Ov, &Done, TRUE);
    }
    return Ok && Done == Size;
  };
  if (!Transfer(true, const_cast<char*>(Data.data()), static_cast<DWORD>(Data.size()))) return TSend::Failed;
  char Receipt = 0;
  Transfer(false, &Receipt, 1);
  return TSend::Sent;
}

bool TUniqueInstance::IsAnotherRunning(const std::vector<std::string>& Params) {
  Close();
  // An instance that is ending may vanish between the two steps: try again.
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    switch (OpenListener()) {
      case TOpen::Listening: return false;
      case TOpen::Failed:
        LogMessage(this, "Single instance: can not open the listening end", llError, SysErrorMessage(GetLastError()));
        return false;
      case TOpen::Exists: {
        std::string Who;
        switch (Send(Params, Who)) {
          case TSend::Sent: return true;
          case TSend::Failed: return true;  // ours runs but did not take the parameters
          case TSend::Foreign:
            // Another user's (or session's) program holds the name: it is not
            // an instance of ours, and it does not keep this one from starting.
            LogMessage(this, "Single instance: the pipe " + PipeName() + " is not this user's; starting all the same",
                       llWarning, Who);
            return false;
          case TSend::Missing: break;  // it has just ended
        }
        Sleep(100);
        break;
      }
    }
  }
  return false;
}

void TUniqueInstance::Poll() {
  if (FPipe == INVALID_HANDLE_VALUE) return;
  if (FAnswered) {
    // The sender had a tick to read its receipt.
    DisconnectNamedPipe(FPipe);
    FAnswered = false;
    FArmed = false;
  }
  if (!FArmed && !Arm()) return;
  if (WaitForSingleObject(FEvent, 0) != WAIT_OBJECT_0) return;
  DWORD Dummy = 0;
  const bool Connected = GetOverlappedResult(FPipe, &FOv, &Dummy, FALSE) || GetLastError() == ERROR_PIPE_CONNECTED;
  FArmed = false;

  auto Transfer = [&](bool Write, void* Buf, DWORD Size, DWORD& Done) {
    OVERLAPPED Ov{};
    Ov.hEvent = FEvent;
    ResetEvent(FEvent);
    BOOL Ok = Write ? WriteFile(FPipe, Buf, Size, &Done, &Ov) : ReadFile(FPipe, Buf, Size, &Done, &Ov);
    if (!Ok && GetLastError() == ERROR_IO_PENDING) {
      if (WaitForSingleObject(FEvent, kReadTimeoutMs) != WAIT_OBJECT_0) CancelIo(FPipe);
      Ok = GetOverlappedResult(FPipe, &Ov, &Done, TRUE);
    }
    return Ok != FALSE;
  };

  std::string Data;
  bool Ok = Connected;
  if (Ok) {
    std::vector<char> Buf(kMaxMessage);
    DWORD Read = 0;
    Ok = Transfer(false, Buf.data(), kMaxMessage, Read);
    if (Ok) Data.assign(Buf.data(), Read);
  }
  // Only this user's own processes may hand anything over.
  Ok = Ok && PipePeerIsOwn(FPipe, true, IdentityOf, nullptr);
  if (Ok) {
    char Receipt = 1;
    DWORD Written = 0;
    Transfer(true, &Receipt, 1, Written);
    FAnswered = true;
  } else {
    DisconnectNamedPipe(FPipe);
    Arm();
  }

  std::vector<std::string> Params;
  if (!Ok || !Unpack(Data, Params)) {
    LogMessage(this, "Single instance: hand-over refused", llWarning);
    return;
  }
  if (OnOtherInstance) OnOtherInstance(static_cast<int>(Params.size()), Params);
}

void TUniqueInstance::Close() {
  if (FPipe != INVALID_HANDLE_VALUE) {
    CancelIo(FPipe);
    CloseHandle(FPipe);
    FPipe = INVALID_HANDLE_VALUE;
  }
  if (FEvent != nullptr) {
    CloseHandle(FEvent);
    FEvent = nullptr;
  }
  FArmed = false;
  FAnswered = false;
}
