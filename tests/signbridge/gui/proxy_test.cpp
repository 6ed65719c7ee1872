// The proxy-exception check on a registry key of the test's own, and the
// registry monitor's change notices.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "NvText.h"
#include "SbWait.h"
#include "U_RegistryMonitor.h"
#include "U_ThreadDialogs.h"

namespace {

// Host the checks look for; the cases below show it only matches as a whole entry of the list.
const char kHost[] = "signbridge.localhost";

// Entries are split at ';', with spaces around an entry ignored and case ignored:
// "x.signbridge.localhost" and a longer name ending in other labels do not count, and empty
// entries between ";;" match nothing.
TEST(ProxyOverride, WholeEntriesCountIgnoringCase) {
  struct {
    const char* List;
    bool Has;
  } Cases[] = {
      {"", false},
      {"signbridge.localhost", true},
      {"<local>;SignBridge.LocalHost", true},
      {"a ; signbridge.localhost ;b", true},
      {"x.signbridge.localhost", false},
      {"signbridge.localhost.evil.example", false},
      {"*.example;<local>", false},
      {"a;;b", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(ProxyOverrideHasHost(C.List, kHost), C.Has) << C.List;
}

// An empty list gives the host alone, and a list already ending in ';' gets no second ';'.
TEST(ProxyOverride, AppendAddsOneSeparator) {
  EXPECT_EQ(AppendProxyOverride("", kHost), kHost);
  EXPECT_EQ(AppendProxyOverride("<local>", kHost), std::string("<local>;") + kHost);
  EXPECT_EQ(AppendProxyOverride("<local>;", kHost), std::string("<local>;") + kHost);
}

// HKCU and HKLM have short names, the other roots full ones; an unknown handle is printed as a
// signed 32-bit number: 0x80000010 is 2147483664, minus 2^32 gives -2147483632.
TEST(RegMonThread, RootKeyNames) {
  EXPECT_EQ(TRegMonThread::RootKeyName(HKEY_CLASSES_ROOT), "HKEY_CLASSES_ROOT");
  EXPECT_EQ(TRegMonThread::RootKeyName(HKEY_CURRENT_USER), "HKCU");
  EXPECT_EQ(TRegMonThread::RootKeyName(HKEY_LOCAL_MACHINE), "HKLM");
  EXPECT_EQ(TRegMonThread::RootKeyName(HKEY_USERS), "HKEY_USERS");
  EXPECT_EQ(TRegMonThread::RootKeyName(HKEY_CURRENT_CONFIG), "HKEY_CURRENT_CONFIG");
  EXPECT_EQ(TRegMonThread::RootKeyName(HKEY_DYN_DATA), "HKEY_DYN_DATA");
  EXPECT_EQ(TRegMonThread::RootKeyName(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000010))),
            "UNKNOWN(-2147483632)");
}

// A key of this test under HKCU, removed afterwards.
class ProxyKey : public ::testing::Test {
 protected:
  // One subkey per process, written with a trailing backslash as CheckProxyOverridesAt takes it;
  // the registry calls below cut that backslash off with substr.
  std::string Path = "Software\\NorvikSignbridgeTest\\" + std::to_string(GetCurrentProcessId()) + "\\";
  HKEY Key = nullptr;
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Utf8ToWide(Path.substr(0, Path.size() - 1)).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &Key, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(Key);
    // Only this process's key: the other test processes run at the same time.
    RegDeleteTreeW(HKEY_CURRENT_USER, Utf8ToWide(Path.substr(0, Path.size() - 1)).c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, Utf8ToWide(Path.substr(0, Path.size() - 1)).c_str());
  }
  void SetDword(const wchar_t* Name, DWORD V) {
    // sizeof V is the 4 bytes of a REG_DWORD.
    RegSetValueExW(Key, Name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&V), sizeof V);
  }
  void SetText(const wchar_t* Name, const std::string& V) {
    const std::wstring W = Utf8ToWide(V);
    // The REG_SZ size counts the terminating NUL: (length + 1) * 2 bytes.
    RegSetValueExW(Key, Name, 0, REG_SZ, reinterpret_cast<const BYTE*>(W.c_str()),
                   static_cast<DWORD>((W.size() + 1) * sizeof(wchar_t)));
  }
  // Reads ProxyOverride back as UTF-8, or "<absent>" when the value does not exist or cannot be
  // read into the 512-character buffer.
  std::string Overrides() {
    wchar_t Buf[512] = {};
    DWORD Size = sizeof Buf;
    if (RegQueryValueExW(Key, L"ProxyOverride", nullptr, nullptr, reinterpret_cast<BYTE*>(Buf), &Size) != ERROR_SUCCESS)
      return "<absent>";
    return WideToUtf8(Buf);
  }
};

// Enable -1 leaves ProxyEnable out and -2 stores it as the text "1"; only a DWORD 1 with the host
// missing brings the question, and a "no" answer leaves the list as it was.
TEST_F(ProxyKey, AsksOnlyWhenTheProxyIsOnAndTheHostMissing) {
  struct {
    int Enable;  // -1 absent, -2 a text "1"
    const char* Before;
    bool Answer;
    bool Asked;
    const char* After;
  } Cases[] = {
      {-1, "<local>", true, false, "<local>"},
      {0, "<local>", true, false, "<local>"},
      {-2, "<local>", true, false, "<local>"},
      {1, "<local>;", true, true, "<local>;signbridge.localhost"},
      {1, "", true, true, "signbridge.localhost"},
      {1, "x.signbridge.localhost", true, true, "x.signbridge.localhost;signbridge.localhost"},
      {1, "<local>", false, true, "<local>"},
      {1, "<local>;SIGNBRIDGE.localhost", true, false, "<local>;SIGNBRIDGE.localhost"},
  };
  for (const auto& C : Cases) {
    // Cleared first so the previous case's ProxyEnable does not carry over; ProxyOverride is
    // rewritten every case.
    RegDeleteValueW(Key, L"ProxyEnable");
    if (C.Enable >= 0) SetDword(L"ProxyEnable", static_cast<DWORD>(C.Enable));
    if (C.Enable == -2) SetText(L"ProxyEnable", "1");
    SetText(L"ProxyOverride", C.Before);
    bool Asked = false;
    CheckProxyOverridesAt(HKEY_CURRENT_USER, Path, kHost, false,
                          [&](const std::string&) { return Asked = true, C.Answer; }, nullptr);
    EXPECT_EQ(Asked, C.Asked) << C.Enable << " " << C.Before;
    EXPECT_EQ(Overrides(), C.After) << C.Enable << " " << C.Before;
  }
}

// ProxyOverride is never written here, so it stays absent after both declined questions; true as
// the fourth argument adds the line saying the settings changed.
TEST_F(ProxyKey, QuestionNamesAChangeOnlyAfterOne) {
  SetDword(L"ProxyEnable", 1);
  std::string First, Later;
  CheckProxyOverridesAt(HKEY_CURRENT_USER, Path, kHost, false, [&](const std::string& Q) { return First = Q, false; },
                        nullptr);
  CheckProxyOverridesAt(HKEY_CURRENT_USER, Path, kHost, true, [&](const std::string& Q) { return Later = Q, false; },
                        nullptr);
  EXPECT_EQ(First, "Добавить криптоплагин в список исключений прокси?");
  EXPECT_EQ(Later, "Изменились настройки исключений прокси.\r\nДобавить криптоплагин в список исключений прокси?");
  EXPECT_EQ(Overrides(), "<absent>");
}

TEST_F(ProxyKey, MonitorReportsChangesOnTheGuiThreadAndStopsAtOnce) {
  InitGuiThreadCalls();
  std::atomic<int> Changes{0};
  TObject* Seen = nullptr;
  TRegMonThread Monitor;
  Monitor.KeyPath = Path;
  Monitor.OnChange = [&](TObject* Sender) {
    EXPECT_TRUE(IsGuiThread());
    Seen = Sender;
    ++Changes;
  };
  // The 300 ms pause only gives the monitor time to start; it does not promise the watch is armed,
  // hence the retry loop below.
  Monitor.Start();
  Sleep(300);
  // Dispatches this thread's messages, which is how the monitor's OnChange calls reach this
  // thread.
  auto PumpFor = [](int Ms) {
    const ULONGLONG End = GetTickCount64() + static_cast<ULONGLONG>(Ms);
    while (GetTickCount64() < End) {
      MSG Msg;
      while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&Msg);
      Sleep(5);
    }
  };
  // A change made before the watch is armed goes unseen: change the value
  // (with new data each time) until a notice arrives.
  int Serial = 0;
  // A second notice shows the watch is armed again after the first one.
  for (int i = 1; i <= 2; ++i) {
    const ULONGLONG End = GetTickCount64() + kGenerousWaitMs;
    while (Changes < i && GetTickCount64() < End) {
      // A new serial each time so every write really changes the data.
      SetText(L"ProxyOverride", "value " + std::to_string(++Serial));
      PumpFor(300);
    }
    EXPECT_GE(Changes, i);
  }
  EXPECT_EQ(Seen, &Monitor);
  PumpFor(200);
  // The request alone ends it: no change of the key comes, and this thread
  // serves no calls meanwhile. A monitor that waited for either would not end.
  std::atomic<bool> Stopped{false};
  // Terminate and WaitFor run on another thread, so this one can give up after kGenerousWaitMs
  // instead of hanging, and it pumps no messages meanwhile.
  std::thread Stopper([&] {
    Monitor.Terminate();
    Monitor.WaitFor();
    Stopped = true;
  });
  const ULONGLONG End = GetTickCount64() + kGenerousWaitMs;
  while (!Stopped && GetTickCount64() < End) Sleep(10);
  EXPECT_TRUE(Stopped) << "the monitor did not end on the request";
  // (Should it wait, a change and the calls let it go.)
  for (int i = 0; !Stopped; ++i) {
    SetText(L"ProxyOverride", "last " + std::to_string(i));
    PumpFor(100);
  }
  Stopper.join();
}

}  // namespace
