// The plug-in host of a test program: settings with the given trusted
// domains, the web server unit initialised, the stand-in plug-in loaded.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "U_BlockSocket.h"
#include "U_PluginHost.h"
#include "U_Settings.h"
#include "U_WebServer.h"

// The stand-in's journal, one per test program.
inline std::string JournalPath() {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  std::wstring w = std::wstring(folder) + L"sb_standin_journal_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  return std::string(w.begin(), w.end());
}

inline std::map<std::string, int> ReadJournal() {
  std::map<std::string, int> out;
  std::ifstream in(JournalPath());
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
  }
  return out;
}

// The journal goes when the test program ends.
struct TJournalCleanup {
  ~TJournalCleanup() { DeleteFileA(JournalPath().c_str()); }
};
inline TJournalCleanup gJournalCleanup;

// The stand-in plug-in is found in its own folder (it is never copied into bin/).
inline void UseStandInFolder() { SetDllDirectoryW(L"" SB_STANDIN_PLUGIN_DIR); }

inline void StartTestHost(const std::string& Domains) {
  UseStandInFolder();
  _putenv(("NPSTANDIN_JOURNAL=" + JournalPath()).c_str());
  static bool unitReady = false;
  if (!unitReady) {
    InitWebServerUnit();
    unitReady = true;
  }
  PluginHost = new TPluginHost();
  PluginHost->Settings()->Server.SetDomains(Domains);
  PluginHost->LoadPlugin();
}

inline void StopTestHost() {
  delete PluginHost;
  PluginHost = nullptr;
}

// An HTTP listener on a port that was free a moment ago; Settings gets the
// port. Test programs beside this one take ports too (their clients' among
// them): a port taken between the probe and the listener's bind is given up
// for another one.
inline std::unique_ptr<ThttpDaemon> StartListenerOnFreePort(TDaemonSettings& Settings) {
  for (int attempt = 0; attempt < 20; attempt++) {
    TBlockSocket probe;
    if (!probe.CreateListener(0)) return nullptr;
    Settings.InitPort(probe.LocalPort());
    probe.Close();
    auto daemon = std::make_unique<ThttpDaemon>(&Settings, nullptr);
    if (daemon->Listening() || daemon->ListenError() != WSAEADDRINUSE) return daemon;
  }
  return nullptr;
}
