// The debug sink hands lines to the host's callback, and the callback on to
// libraries that export SetCryptDebugCallBackProc.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "ExtLibs.h"

namespace {

std::mutex gLinesLock;
std::vector<std::wstring> gLines;

void CO_STDCALL Collect(const wchar_t* Text) {
  std::lock_guard<std::mutex> Guard(gLinesLock);
  gLines.emplace_back(Text ? Text : L"<null>");
}

void CO_STDCALL Throwing(const wchar_t*) { throw 42; }

std::vector<std::wstring> TakeLines() {
  std::lock_guard<std::mutex> Guard(gLinesLock);
  std::vector<std::wstring> Lines;
  Lines.swap(gLines);
  return Lines;
}

std::wstring ExeName() {
  wchar_t Buf[MAX_PATH];
  DWORD N = GetModuleFileNameW(nullptr, Buf, MAX_PATH);
  return std::wstring(Buf, N);
}

class DebugSink : public ::testing::Test {
 protected:
  void SetUp() override { TakeLines(); }
  void TearDown() override { SetCryptDebugCallBack(nullptr); }
};

TEST_F(DebugSink, WithoutCallbackNothingIsWrittenAndNothingFails) {
  SetCryptDebugCallBack(nullptr);
  EXPECT_FALSE(IsDebugCallBackSet());
  SendDebug(L"dropped");
  SendDebugFmt(L"dropped %d", 1);
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(DebugSink, FirstLineNamesTheModuleThenLinesArriveVerbatim) {
  SetCryptDebugCallBack(&Collect);
  EXPECT_TRUE(IsDebugCallBackSet());
  SendDebug(L"ExportTokenID - Error 5");
  SendDebugFmt(L"%ls - %d - %ls", L"Class.Method", -7, L"\x0442\x0435\x043a\x0441\x0442");
  std::vector<std::wstring> Lines = TakeLines();
  ASSERT_EQ(Lines.size(), 3u);
  // The units are linked into the test program here, so the module is the program.
  EXPECT_EQ(Lines[0], L"SetCryptDebugCallBackProc to : " + ExeName());
  EXPECT_EQ(Lines[1], L"ExportTokenID - Error 5");
  EXPECT_EQ(Lines[2], L"Class.Method - -7 - \x0442\x0435\x043a\x0441\x0442");

  // Switching off drops the announcement line too.
  SetCryptDebugCallBack(nullptr);
  SendDebug(L"dropped");
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(DebugSink, LongFormattedLinesArriveWhole) {
  SetCryptDebugCallBack(&Collect);
  TakeLines();
  std::wstring Long(5000, L'x');
  SendDebugFmt(L"<%ls>", Long.c_str());
  std::vector<std::wstring> Lines = TakeLines();
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], L"<" + Long + L">");
}

TEST_F(DebugSink, ACallbackThatThrowsLosesOnlyItsLine) {
  SetCryptDebugCallBack(&Throwing);
  SendDebug(L"lost");
  SetCryptDebugCallBack(&Collect);
  SendDebug(L"kept");
  std::vector<std::wstring> Lines = TakeLines();
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[1], L"kept");
}

TEST_F(DebugSink, OffersTheCallbackOnceToALibraryWithTheExport) {
  // engine_capi.dll exports SetCryptDebugCallBackProc; kernel32 does not.
  HMODULE Engine = LoadLibraryW(L"engine_capi.dll");
  ASSERT_NE(Engine, nullptr);
  HMODULE Kernel = GetModuleHandleW(L"kernel32.dll");
  const std::wstring EngineName = GetModuleFileNameTrimmed(Engine);
  const std::wstring KernelName = GetModuleFileNameTrimmed(Kernel);
  SetCryptDebugCallBack(&Collect);
  TakeLines();

  // Without the export: a line each time, no list entry.
  SetCryptDebugCallBackProcToLib(Kernel);
  SetCryptDebugCallBackProcToLib(Kernel);
  std::vector<std::wstring> Lines = TakeLines();
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[0], L"SetCryptDebugCallBackProcToLib to: " + KernelName);
  EXPECT_EQ(Lines[1], Lines[0]);

  // With the export: one line, then the library announces its own callback
  // (which is ours now) once; a second offer does nothing.
  SetCryptDebugCallBackProcToLib(Engine);
  SetCryptDebugCallBackProcToLib(Engine);
  Lines = TakeLines();
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[0], L"SetCryptDebugCallBackProcToLib to: " + EngineName);
  EXPECT_EQ(Lines[1], L"SetCryptDebugCallBackProc to : " + EngineName);

  // A new callback reaches the listed library again.
  SetCryptDebugCallBack(&Collect);
  Lines = TakeLines();
  ASSERT_EQ(Lines.size(), 3u);
  EXPECT_EQ(Lines[0], L"SetCryptDebugCallBackProc to : " + ExeName());
  EXPECT_EQ(Lines[1], L"SetCryptDebugCallBackProcToLib to: " + EngineName);
  EXPECT_EQ(Lines[2], L"SetCryptDebugCallBackProc to : " + EngineName);

  // Switch the library's sink off before it unloads.
  auto Set = reinterpret_cast<void(CO_STDCALL*)(TCryptDebugCallBackProc)>(
      GetProcAddress(Engine, "SetCryptDebugCallBackProc"));
  ASSERT_NE(Set, nullptr);
  Set(nullptr);
  FreeLibrary(Engine);
}

}  // namespace
