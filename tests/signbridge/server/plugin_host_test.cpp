// The plug-in host against the stand-in plug-in: the two-phase hand-over, the
// status text, and shut-down while commands run.
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "U_PluginHost.h"
#include "server_test_util.h"

namespace {

TEST(PluginHost, StatusTextWithoutPluginAndServers) {
  StartTestHost("");
  PluginHost->UnloadPlugin();
  std::string text = PluginHost->StatusText();
  EXPECT_NE(std::string::npos, text.find("Сервер не запущен!")) << text;
  EXPECT_NE(std::string::npos, text.find("Библиотека не загружена!")) << text;
  EXPECT_NE(std::string::npos, text.find("Путь к хост-приложению: ")) << text;
  std::string reply = "stale";
  EXPECT_FALSE(PluginHost->ProcessCommand("hello", reply));
  EXPECT_EQ("", reply);
  StopTestHost();
}

TEST(PluginHost, InitializeRaisingStillCountsAsLoaded) {
  _putenv("NPSTANDIN_INIT=raise");
  StartTestHost("");
  _putenv("NPSTANDIN_INIT=");
  EXPECT_TRUE(PluginHost->IsPluginLoaded());
  std::string reply;
  EXPECT_TRUE(PluginHost->ProcessCommand("still here", reply));
  EXPECT_EQ("still here", reply);
  EXPECT_NE(std::string::npos, PluginHost->StatusText().find("Библиотека: ")) << PluginHost->StatusText();
  StopTestHost();
}

TEST(PluginHost, ShutdownWaitsForRunningCommandsAndRefusesLaterOnes) {
  StartTestHost("");
  std::map<std::string, int> before = ReadJournal();
  int shutdownsBefore = before["shutdown"];
  // Each command either ran whole inside the plug-in before the unload ended,
  // or (arriving late under load) was refused; none is cut off.
  std::atomic<int> inside{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      std::string reply;
      if (PluginHost->ProcessCommand("#sleep:800:slow", reply) && reply == "slow") {
        inside++;
      } else {
        refused++;
      }
    });
  }
  // The unload starts once a command is inside the plug-in (each stays there
  // for 800 ms; the journal says when one has come in).
  const ULONGLONG end = GetTickCount64() + 60000;
  while (ReadJournal()["calls"] <= before["calls"] && GetTickCount64() < end) Sleep(5);
  EXPECT_GT(ReadJournal()["calls"], before["calls"]) << "no command reached the plug-in";
  EXPECT_TRUE(PluginHost->UnloadPlugin());
  for (auto& t : threads) t.join();
  EXPECT_GE(inside.load(), 1);
  EXPECT_EQ(4, inside.load() + refused.load());
  std::string reply;
  EXPECT_FALSE(PluginHost->ProcessCommand("late", reply));
  std::map<std::string, int> journal = ReadJournal();
  EXPECT_EQ(shutdownsBefore + 1, journal["shutdown"]);
  EXPECT_EQ(0, journal["calls_after_shutdown"]);
  EXPECT_EQ(0, journal["not_sta"]);
  // A second unload calls WS_Shutdown no more.
  PluginHost->UnloadPlugin();
  EXPECT_EQ(shutdownsBefore + 1, ReadJournal()["shutdown"]);
  StopTestHost();
}

// The apartment type of the calling thread, or -1 when COM is not initialised there.
int ApartmentOfThisThread() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) ? static_cast<int>(type) : -1;
}

// COM stays initialised on the loading thread while the plug-in is loaded (so
// that commands do not set COM up and tear it down for the process each time),
// and the loading thread's own COM state is as it was after the unload.
TEST(PluginHost, LoadedPluginKeepsComOnTheLoadingThread) {
  struct TCase {
    DWORD OwnInit;  // the thread's own COM initialisation before loading, or ~0u for none
    int WhileLoaded, AfterUnload;
  };
  const TCase cases[] = {
      {~0u, APTTYPE_MAINSTA, -1},
      {COINIT_MULTITHREADED, APTTYPE_MTA, APTTYPE_MTA},
      {COINIT_APARTMENTTHREADED, APTTYPE_MAINSTA, APTTYPE_MAINSTA},
  };
  for (const TCase& c : cases) {
    std::thread([&] {
      bool own = c.OwnInit != ~0u && SUCCEEDED(CoInitializeEx(nullptr, c.OwnInit));
      StartTestHost("");
      int loaded = ApartmentOfThisThread();
      // Wine and Windows name the first STA of a process the main STA; any
      // single-threaded apartment will do.
      if (loaded == APTTYPE_STA) loaded = APTTYPE_MAINSTA;
      EXPECT_EQ(c.WhileLoaded, loaded) << c.OwnInit;
      std::string reply;
      std::thread([&] { EXPECT_TRUE(PluginHost->ProcessCommand("#apartment", reply)); }).join();
      EXPECT_EQ("STA", reply);
      PluginHost->UnloadPlugin();
      int after = ApartmentOfThisThread();
      if (after == APTTYPE_STA) after = APTTYPE_MAINSTA;
      EXPECT_EQ(c.AfterUnload, after) << c.OwnInit;
      StopTestHost();
      if (own) CoUninitialize();
      EXPECT_EQ(-1, ApartmentOfThisThread());
    }).join();
  }
}

}  // namespace
