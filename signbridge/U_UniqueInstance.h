// One running instance per user and program: the first start opens a named
// pipe that only its own user can reach; a later start hands its parameters
// over through it and ends. The running instance polls the pipe on the GUI
// thread and reports each hand-over.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "NvObject.h"

class TUniqueInstance : public TObject {
 public:
  NV_CLASS_NAME(TUniqueInstance)
  using TOnOtherInstance = std::function<void(int ParamCount, const std::vector<std::string>& Params)>;

  TUniqueInstance() = default;
  ~TUniqueInstance() override;

  // Empty: the name of the program file.
  std::string Identifier;
  TOnOtherInstance OnOtherInstance;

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
  bool Send(const std::vector<std::string>& Params, bool& Missing);
  void Close();

  HANDLE FPipe = INVALID_HANDLE_VALUE;
  HANDLE FEvent = nullptr;
  OVERLAPPED FOv{};
  bool FArmed = false;
  // A hand-over was answered; the pipe is freed at the next poll.
  bool FAnswered = false;
};

// Whether the process at the other end of a pipe runs as the current user.
bool PipePeerIsCurrentUser(HANDLE Pipe, bool PeerIsClient);
