#include "U_PluginHost.h"

#include <objbase.h>

#include <cstdio>

#include "NvDateTime.h"
#include "NvLibUtils.h"
#include "NvSysTools.h"
#include "NvText.h"
#include "NvWinUtils.h"
#include "U_InitSSL.h"
#include "U_LogFile.h"
#include "U_SehGuard.h"
#include "U_Settings.h"
#include "U_WebServer.h"

const char* const PluginLibraryName = "npNorvikPlugin.dll";
TPluginHost* PluginHost = nullptr;

namespace {

// Keys of the "Server_HTTPS" group that name TLS material of the user's own;
// without them the built-in material serves.
const char* const kSslSection = "Server_HTTPS";
const char* const kSslCAFileKey = "CertCAFile";
const char* const kSslCertificateKey = "CertificateFile";
const char* const kSslPrivateKeyKey = "PrivateKeyFile";
const char* const kSslPassPhraseKey = "KeyPassPhrase";

// A structured exception (or a C++ one) that left a call into the plug-in.
class EGuardedCall : public Exception {
 public:
  explicit EGuardedCall(const TGuardResult& R) : Exception(R.ExceptionMessage), FClass(R.ExceptionClass) {}
  const char* ClassName() const override { return FClass.c_str(); }

 private:
  std::string FClass;
};

// Holds a slim reader/writer lock shared for a scope.
class TSharedHold {
 public:
  explicit TSharedHold(SRWLOCK& Lock) : FLock(Lock) { AcquireSRWLockShared(&FLock); }
  ~TSharedHold() { ReleaseSRWLockShared(&FLock); }
  TSharedHold(const TSharedHold&) = delete;
  TSharedHold& operator=(const TSharedHold&) = delete;

 private:
  SRWLOCK& FLock;
};

}  // namespace

TPluginHost::TPluginHost() : FSettings(std::make_unique<THostSettings>()) {
  FSettings->Load();
  TSslMaterialSettings ssl;
  const TIniFile& ini = FSettings->IniFile();
  ssl.CAFile = ini.ReadString(kSslSection, kSslCAFileKey, "");
  ssl.CertificateFile = ini.ReadString(kSslSection, kSslCertificateKey, "");
  ssl.PrivateKeyFile = ini.ReadString(kSslSection, kSslPrivateKeyKey, "");
  ssl.KeyPassPhrase = ini.ReadString(kSslSection, kSslPassPhraseKey, "");
  SetSSLMaterialSettings(ssl);
}

TPluginHost::~TPluginHost() {
  StopServers();
  // No command may reach the plug-in once it is shut down: running commands
  // finish first, later ones are refused; then the threads still open end.
  UnloadPlugin();
  CleanupConnectionThreads();
  if (PluginHost == this) PluginHost = nullptr;
}

const ThttpDaemon* TPluginHost::HttpsServer() const { return FHttps.get(); }

bool TPluginHost::LoadPlugin() {
  LibManager()->OnError = [this](const TObject*, const std::string& Msg, const std::string& Details) {
    LogMessage(this, Msg, llError, Details);
  };
  LibManager()->OnInfo = [this](const TObject*, const std::string& Msg, const std::string& Details) {
    LogMessage(this, Msg, llInfo, Details);
  };
  // COM stays initialised on this thread while the plug-in is loaded: each
  // command enters and leaves an apartment of its own, and without a user of
  // COM that outlives them, the first of them sets COM up for the whole
  // process and the last one tears it down again, on every request.
  if (FComThread == 0 && SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    FComThread = GetCurrentThreadId();
  }
  AcquireSRWLockExclusive(&FCallLock);
  TProcPoints points = {ProcPoint(WS_Initialize), ProcPoint(WS_Execute), ProcPoint(WS_ExecuteEx),
                        ProcPoint(WS_Shutdown)};
  TProcNames names = {"WS_Initialize", "WS_Execute", "WS_ExecuteEx", "WS_Shutdown"};
  bool loaded = LoadLibraryProcs(PluginLibraryName, points, names, nullptr);
  FLoaded = loaded;
  FClosing = false;
  ReleaseSRWLockExclusive(&FCallLock);
  if (loaded) {
    LogMessage(this, "Library version: " + PluginVersion(), llInfo);
    TGuardResult r = GuardedCall([this] { WS_Initialize(); });
    if (!r.Ok) LogException(this, "Library initialization", EGuardedCall(r));
    FInitialized = true;
  }
  return loaded;
}

bool TPluginHost::UnloadPlugin() {
  // Waits for the commands in the plug-in, then refuses new ones.
  AcquireSRWLockExclusive(&FCallLock);
  FClosing = true;
  if (FInitialized && WS_Shutdown != nullptr) {
    TGuardResult r = GuardedCall([this] { WS_Shutdown(); });
    if (!r.Ok) LogException(this, "Library shutdown", EGuardedCall(r));
  }
  FInitialized = false;
  FLoaded = false;
  bool result = UnloadLibrary(PluginLibraryName);
  ReleaseSRWLockExclusive(&FCallLock);
  LibManager()->OnError = nullptr;
  LibManager()->OnInfo = nullptr;
  if (FComThread != 0 && FComThread == GetCurrentThreadId()) {
    CoUninitialize();
    FComThread = 0;
  }
  return result;
}

bool TPluginHost::IsPluginLoaded() const { return !LibraryFullPath(PluginLibraryName).empty(); }

std::string TPluginHost::PluginPath() const { return LibraryFullPath(PluginLibraryName); }

std::string TPluginHost::PluginVersion() const {
  std::string path = PluginPath();
  return path.empty() ? std::string() : GetFileVersion(path);
}

bool TPluginHost::ProcessCommand(const std::string& Command, std::string& Reply) {
  Reply.clear();
  LogMessage(this, "Processing command...", llInfo);
  bool result = false;
  TGuardResult r;
  {
    TSharedHold hold(FCallLock);
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    r = GuardedCall([&] {
      if (FClosing || !FLoaded || WS_ExecuteEx == nullptr) {
        LogMessage(this, "No executor! Library not loaded?", llError);
        return;
      }
      const auto requestSize = static_cast<int32_t>(Command.size() + 1);
      int32_t size = 0;
      if (WS_ExecuteEx(Command.c_str(), requestSize, nullptr, &size, 1) < 0) {
        LogMessage(this, "ProcessCommand: Error preparing reply!", llError);
        return;
      }
      if (size > 0) {
        // Zero-filled, so that bytes the plug-in leaves unwritten carry nothing stale.
        std::string buffer(static_cast<size_t>(size), '\0');
        const int32_t announced = size;
        if (WS_ExecuteEx(Command.c_str(), requestSize, buffer.data(), &size, 2) < 0) {
          LogMessage(this, "ProcessCommand: Error receiving reply!", llError);
          return;
        }
        // The reply is the phase-1 size, whatever the plug-in left in the size.
        buffer.resize(static_cast<size_t>(announced));
        Reply = std::move(buffer);
      }
      LogMessage(this, "Command processed.", llInfo);
      result = true;
    });
    if (SUCCEEDED(com)) CoUninitialize();
  }
  if (!r.Ok) {
    LogException(this, "Processing error", EGuardedCall(r));
    Reply.clear();
    result = false;
  }
  return result;
}

void TPluginHost::Accepted() { FLastConnect = Now(); }

bool TPluginHost::StartServers() {
  LogMessage(this, "Starting HTTP/HTTPS server...", llInfo);
  FSettings->LogCurrent();
  try {
    LogMessage(this, "Starting HTTPS server...", llInfo);
    FHttps = std::make_unique<TsslDaemon>(&FSettings->Server_SSL, [this] { Accepted(); });
    LogMessage(this, "Starting HTTP server...", llInfo);
    FHttp = std::make_unique<ThttpDaemon>(&FSettings->Server_RPC, [this] { Accepted(); });
  } catch (const std::exception& E) {
    LogException(this, "Starting HTTP/HTTPS server", E);
    return false;
  }
  bool started = ServersStarted();
  if (started) LogMessage(this, "HTTP/HTTPS server started!", llInfo);
  // A port that another program holds on either loopback address fails the
  // start: pages would reach that program instead.
  return started && FHttps->Listening() && FHttp->Listening();
}

void TPluginHost::StopServers() {
  if (!ServersStarted()) return;
  LogMessage(this, "Stopping HTTP/HTTPS server...", llInfo);
  LogMessage(this, "Stopping HTTPS server...", llInfo);
  FHttps->Stop();
  FHttps.reset();
  LogMessage(this, "Stopping HTTP server...", llInfo);
  FHttp->Stop();
  FHttp.reset();
  LogMessage(this, "HTTP/HTTPS server stopped!", llInfo);
}

std::string TPluginHost::ServerName() const {
  // The program's file and version stay for its life: read once, not for
  // every reply (the version resource means opening and mapping the file).
  static const std::string serverName = [] {
    std::string exe = ExeFileName();
    std::string name = ExtractFileName(exe);
    std::string ext = ExtractFileExt(name);
    name.resize(name.size() - ext.size());
    std::string version = GetFileVersion(exe);
    return name + "/" + (version.empty() ? "0.0.0.0" : version);
  }();
  return serverName;
}

std::string TPluginHost::StatusText() const {
  std::string exe = ExeFileName();
  std::string text = "Путь к хост-приложению: " + exe + "\r\nВерсия хост-приложения: " + GetFileVersion(exe);
  if (ServersStarted()) {
    text += "\r\nРежим: HTTP/HTTPS\r\nПорты: " + std::to_string(FSettings->Server_RPC.Port) + " / " +
            std::to_string(FSettings->Server_SSL.Port);
    for (const auto& [name, daemon] : {std::pair<const char*, const ThttpDaemon*>{"HTTP", FHttp.get()},
                                       std::pair<const char*, const ThttpDaemon*>{"HTTPS", FHttps.get()}}) {
      if (daemon->Listening()) continue;
      text += std::string("\r\nСервер ") + name + ": ошибка сокета (" + std::to_string(daemon->ListenError()) +
              ") на " + (daemon->FailedAddress().empty() ? "порту " + std::to_string(daemon->Port())
                                                           : daemon->FailedAddress()) +
              " - " + SocketErrorText(daemon->ListenError());
    }
  } else {
    text += "\r\nСервер не запущен!";
  }
  if (IsPluginLoaded()) {
    text += "\r\nБиблиотека: " + PluginPath() + "\r\nВерсия библиотеки: " + PluginVersion();
  } else {
    text += "\r\nБиблиотека не загружена!";
  }
  text += "\r\n" + HostNameLine();
  text += "\r\n" + OpenSSLLines();
  THostLoger* log = HostLoger();
  if (log != nullptr && log->IsActive()) {
    text += "\r\nФайл журнала: " + log->GetLogFileName();
  } else {
    text += "\r\nЖурнал не ведется!";
  }
  return text;
}
