// One running instance per user, session and program: the first start opens
// a named pipe that only its own user can reach, under a name of its session
// and user; a later start hands its parameters over through it and ends. A
// pipe of that name whose server is not this user's in this session is not an
// instance: it is logged and does not keep the start from going on. The running instance polls the pipe on the GUI
// thread and reports each hand-over.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "NvObject.h"

struct TProcessIdentity;
// Reads a process's session and user (tests put another in).
using TPipePeerIdentity = std::function<bool(DWORD Pid, TProcessIdentity& Identity)>;

class TUniqueInstance : public TObject {
 public:
  NV_CLASS_NAME(TUniqueInstance)
  using TOnOtherInstance = std::function<void(int ParamCount, const std::vector<std::string>& Params)>;

  TUniqueInstance() = default;
  ~TUniqueInstance() override;

  // Empty: the name of the program file.
  std::string Identifier;
  TOnOtherInstance OnOtherInstance;
  // Null: the system's (ReadProcessIdentity).
  TPipePeerIdentity IdentityOf;

  // Whether another instance of this user runs; when it does, Params have
  // been handed to it. When none runs, this instance's listening end is open.
  bool IsAnotherRunning(const std::vector<std::string>& Params);
  // Takes a hand-over that arrived, if any, and calls OnOtherInstance.
  void Poll();
  bool Listening() const { return FPipe != INVALID_HANDLE_VALUE; }

  std::string PipeName() const;
  // This start's parameters (without the program), UTF-8.
  static std::vector<std::string> CommandLineParams();
  // The bytes of a hand-over: a mark byte, then every parameter followed by a
  // zero byte.
  static std::string Pack(const std::vector<std::string>& Params);
  // False when the bytes are not a hand-over.
  static bool Unpack(const std::string& Data, std::vector<std::string>& Params);

 private:
  enum class TOpen { Listening, Exists, Failed };
  TOpen OpenListener();
  bool Arm();
  enum class TSend { Sent, Missing, Foreign, Failed };
  // Who: the other end, for the log, when it is not ours.
  TSend Send(const std::vector<std::string>& Params, std::string& Who);
  void Close();

  HANDLE FPipe = INVALID_HANDLE_VALUE;
  HANDLE FEvent = nullptr;
  OVERLAPPED FOv{};
  bool FArmed = false;
  // A hand-over was answered; the pipe is freed at the next poll.
  bool FAnswered = false;
};

// Whether the process at the other end of a pipe runs as the current user in
// the current session; Who (when given) names it for the log.
bool PipePeerIsOwn(HANDLE Pipe, bool PeerIsClient, const TPipePeerIdentity& IdentityOf, std::string* Who);
