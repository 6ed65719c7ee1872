// The plug-in host against the stand-in plug-in: the two-phase hand-over, the
// status text, and shut-down while commands run.
#include <gtest/gtest.h>
#include <windows.h>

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
  int shutdownsBefore = ReadJournal()["shutdown"];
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
  Sleep(300);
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

}  // namespace
