// Password callbacks of the toolkit binding: which source answers, the
// prompt, the cache, the form in which the password reaches the toolkit; the
// on-screen-keyboard dialog (built a second time beside the stand-in dialog
// library, WITH_NVVK); and the texts of the binding's and the toolkit's codes.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "../DebugLines.h"
#include "MProDLL.h"
#include "RGenUtil.h"

using namespace mprotest;

namespace {

// One record per callback call: which callback ran, the prompt it got, the buffer size it was
// given, and the flags, which stay -1 for the two callbacks that take none.
struct TAsked {
  std::string Kind;
  std::wstring Prompt;
  int32_t Size = 0, Flags = -1;
};
// The callbacks are plain function pointers with no context, so they report through these globals,
// and SetUp resets them before each test.
std::vector<TAsked> gAsked;
std::wstring gAnswer = L"secret";
bool gGive = true;

// Returns 0 without touching the buffer when gGive is false. Otherwise wcsncpy copies at most Size
// characters of gAnswer, so the test answers are kept shorter than the sizes passed.
LongBool Fill(wchar_t* Buff, int32_t Size) {
  if (!gGive) return 0;
  wcsncpy(Buff, gAnswer.c_str(), static_cast<size_t>(Size));
  return 1;
}
// The plain callback receives no prompt, so it records an empty one.
LongBool CO_STDCALL Plain(wchar_t* Buff, int32_t Size) {
  gAsked.push_back({"plain", L"", Size, -1});
  return Fill(Buff, Size);
}
LongBool CO_STDCALL Ex(const wchar_t* Prompt, wchar_t* Buff, int32_t Size) {
  gAsked.push_back({"ex", Prompt, Size, -1});
  return Fill(Buff, Size);
}
// Only the tests built without WITH_NVVK reference this callback, hence the attribute.
[[maybe_unused]] LongBool CO_STDCALL Ex2(const wchar_t* Prompt, wchar_t* Buff, int32_t Size, int32_t Flags) {
  gAsked.push_back({"ex2", Prompt, Size, Flags});
  return Fill(Buff, Size);
}

// Each test gets a fresh binding object and reset callback globals. TearDown unhooks the callbacks
// and disables the process-wide password cache, so no registration or cached password carries over
// to the next test.
class Passwords : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef WITH_NVVK
    // The toolkit stand-in lives one folder up from this program.
    LoadLibraryW((ExeFolder() + L"..\\mespro3.dll").c_str());
    // Clears the dialog library's call record and scripted answers, so each test reads only the
    // calls it caused.
    SetEnvironmentVariableW(L"SB_NVVK_CALLS", nullptr);
    SetEnvironmentVariableW(L"SB_NVVK_ANSWERS", nullptr);
#endif
    B = std::make_unique<TMProDLL>(TMProSecKeysParams{});
    // An ASSERT inside SetUp ends the test before its body runs when the binding's functions are
    // not all bound.
    ASSERT_TRUE(B->IsAllFunctionInited());
    gAsked.clear();
    gAnswer = L"secret";
    gGive = true;
  }
  void TearDown() override {
    B->SetInternalPasswordCallback(nullptr, nullptr, nullptr);
    MProPasswordCache().Disable();
  }
  std::unique_ptr<TMProDLL> B;
  // Gathers the debug lines written during the test. The tests query them with Has, CountStarting,
  // ThreadsOf and Lines.
  DebugLines Log;
};

}  // namespace

#ifndef WITH_NVVK

// Callbacks are tried in the order ex2, ex, plain, and only the first registered one is asked. In
// the second case ex2 refuses, the result is -1 and gAsked holds one entry, so there is no
// fallback to ex or plain. A result of 6 is the length of "secret".
TEST_F(Passwords, TheFirstSourceThereIsAnswersAlone) {
  struct Case {
    bool Plain, Ex, Ex2, Give;
    const char* Asked;  // "" when no source was asked
    int32_t Result;
  } Cases[] = {
      {true, true, true, true, "ex2", 6},  {true, true, true, false, "ex2", -1}, {true, true, false, true, "ex", 6},
      {true, false, false, true, "plain", 6}, {true, false, false, false, "plain", -1}, {false, false, false, true, "", -1},
  };
  for (const Case& C : Cases) {
    gAsked.clear();
    gGive = C.Give;
    Log.Clear();
    B->SetInternalPasswordCallback(C.Plain ? &Plain : nullptr, C.Ex ? &Ex : nullptr, C.Ex2 ? &Ex2 : nullptr);
    std::wstring Psw;
    // The 64 passed here reaches the callback unchanged as its Size, which the checks below
    // confirm.
    EXPECT_EQ(GetPasswordEx(Psw, 64, L"prompt", true, false), C.Result) << C.Asked;
    // An empty Asked marks the case with no callback registered. Then the result is -1 and no
    // GetPasswordEx debug line is written.
    if (*C.Asked == '\0') {
      EXPECT_TRUE(gAsked.empty());
      EXPECT_EQ(Log.CountStarting(L"GetPasswordEx"), 0u) << "no source: no line";
    } else {
      ASSERT_EQ(gAsked.size(), 1u) << C.Asked;
      EXPECT_EQ(gAsked[0].Kind, C.Asked);
      EXPECT_EQ(gAsked[0].Size, 64);
    }
    // Psw is compared only on success. A refused or missing source leaves its content unspecified.
    if (C.Result > 0) {
      EXPECT_EQ(Psw, L"secret");
    }
  }
}

// The first call, with both flags true, reaches Ex2 with Flags 0. The second, with both false,
// reaches it with Flags 1. The logged Result=6 is the length of the answer "secret".
TEST_F(Passwords, ContainerPasswordsAreAskedWithFlagsZero) {
  B->SetInternalPasswordCallback(nullptr, nullptr, &Ex2);
  std::wstring Psw;
  GetPasswordEx(Psw, 32, L"p", true, true);
  GetPasswordEx(Psw, 32, L"p", false, false);
  ASSERT_EQ(gAsked.size(), 2u);
  EXPECT_EQ(gAsked[0].Flags, 0);
  EXPECT_EQ(gAsked[1].Flags, 1);
  EXPECT_TRUE(Log.Has(L"GetPasswordEx. beg-Call FPasswordEx2CallBack Flags=0"));
  EXPECT_TRUE(Log.Has(L"GetPasswordEx. end-Call FPasswordEx2CallBack. Result=6"));
}

// Traced from the cases: a disk path of 36 characters is split after its 35th, with CRLF before
// and after the first part. For token paths, the prompt is the folder above the file, or the last
// element for the pkcs11 form. A key name comes first, then CRLF, then the path prompt, which for
// a disk path itself begins with CRLF.
TEST_F(Passwords, PromptsOfKeyFilesTokensAndNamedKeys) {
  B->SetInternalPasswordCallback(nullptr, &Ex, nullptr);
  const std::string Long36 = "C:\\keys\\abcdefghijklmnopqrstuvwxyz01";  // 36 characters
  ASSERT_EQ(Long36.size(), 36u);
  struct Case {
    std::string Path;
    std::wstring Name, Prompt;
  } Cases[] = {
      {Long36, L"", L"\r\nC:\\keys\\abcdefghijklmnopqrstuvwxyz0\r\n1"},
      {"RUTOKEN:\\box\\key.key", L"", L"box"},
      {"ETOKEN1:\\folder\\sub\\k", L"", L"sub"},
      {"pkcs11:\\RTPKCS11ECP\\myKey", L"", L"myKey"},
      {"RUTOKEN:\\box\\key.key", L"\x0418\x0432\x0430\x043D", L"\x0418\x0432\x0430\x043D\r\nbox"},
      {"C:\\k", L"Ivan", L"Ivan\r\n\r\nC:\\k"},
  };
  for (const Case& C : Cases) {
    gAsked.clear();
    std::wstring Psw;
    // 6 is the length of the answer "secret", whatever prompt was built.
    EXPECT_EQ(GetPaswordForTokenEx(Psw, 64, C.Path, false, false, C.Name), 6);
    ASSERT_EQ(gAsked.size(), 1u);
    EXPECT_EQ(gAsked[0].Prompt, C.Prompt) << C.Path;
  }
}

// The cache is enabled only inside this test. TearDown disables it again, which also wipes the
// stored passwords.
TEST_F(Passwords, NewPasswordsBypassTheCache) {
  B->SetInternalPasswordCallback(nullptr, &Ex, nullptr);
  TPasswordCache& Cache = MProPasswordCache();
  Cache.Enable();
  Cache.SetPassword(false, L"C:\\k\\a.key", L"cached");
  char Buffer[64];
  // Mode 1: the host is asked and the cache stays as it was.
  EXPECT_EQ(KeyPasswordCallback(Buffer, sizeof Buffer, 1, "C:\\k\\a.key"), 6);
  EXPECT_STREQ(Buffer, "secret");
  std::wstring Kept;
  EXPECT_TRUE(Cache.GetPassword(false, L"C:\\k\\a.key", Kept));
  EXPECT_EQ(Kept, L"cached");
  // Mode 0: the cached password, no host call.
  gAsked.clear();
  // Mode 0 returns the cached password without calling the host.
  EXPECT_EQ(KeyPasswordCallback(Buffer, sizeof Buffer, 0, "C:\\k\\a.key"), 6);
  EXPECT_STREQ(Buffer, "cached");
  EXPECT_TRUE(gAsked.empty());
  // A container password asked once lands in the cache for the next ask.
  EXPECT_EQ(PSEPasswordCallback(Buffer, sizeof Buffer, 0, "C:\\pse"), 6);
  // "C:\\pse" and "c:/PSE" reduce to the same cache key, because case and slash direction are
  // ignored. So this second request is served from the cache and gAsked stays at one entry.
  EXPECT_EQ(PSEPasswordCallback(Buffer, sizeof Buffer, 0, "c:/PSE"), 6);
  EXPECT_EQ(gAsked.size(), 1u);
  // An error report drops it, so the next request asks again.
  PSEErrorCallback(107, "C:\\pse");
  EXPECT_EQ(PSEPasswordCallback(Buffer, sizeof Buffer, 0, "C:\\pse"), 6);
  EXPECT_EQ(gAsked.size(), 2u);
  // Without the load's cache nothing is kept.
  Cache.Disable();
  EXPECT_EQ(PSEPasswordCallback(Buffer, sizeof Buffer, 0, "C:\\pse"), 6);
  EXPECT_EQ(gAsked.size(), 3u);
}

// The toolkit's buffer size includes the terminator. With size 4 and the answer "abcdef", three
// characters plus a zero are written, the call returns 3, and byte 4 keeps its 'x'.
TEST_F(Passwords, PasswordReachesTheToolkitCutToItsBuffer) {
  B->SetInternalPasswordCallback(nullptr, &Ex, nullptr);
  gAnswer = L"abcdef";
  char Buffer[8];
  std::memset(Buffer, 'x', sizeof Buffer);
  EXPECT_EQ(KeyPasswordCallback(Buffer, 4, 1, "C:\\k"), 3);
  EXPECT_STREQ(Buffer, "abc");
  EXPECT_EQ(Buffer[4], 'x') << "nothing past the toolkit's size";
  // A null buffer, a size of 0 and a refusing host all return -1.
  EXPECT_EQ(KeyPasswordCallback(nullptr, 4, 1, "C:\\k"), -1);
  EXPECT_EQ(KeyPasswordCallback(Buffer, 0, 1, "C:\\k"), -1);
  gGive = false;
  EXPECT_EQ(KeyPasswordCallback(Buffer, 8, 1, "C:\\k"), -1);
  // Mode 1 is logged as bNew=True. This path is the key-file one, so bPSE=False.
  EXPECT_TRUE(Log.Has(L"PasswordCallbackEx: bPSE=False, bNew=True"));
  EXPECT_TRUE(Log.Has(L"PasswordCallbackEx - Read from u: aPathStr=C:\\k"));
}

// --- Token slots ------------------------------------------------------------------

TEST_F(Passwords, TokenSlotIsFoundAndPutIntoThePath) {
  // The stand-in maps "PKCS11<n>:\\rest" to <MESPRO3_TOKENS>\\PKCS11<n>\\rest.
  const std::wstring Root = NewTempFolder(L"tokens");
  // Only slot 3 gets the RTPKCS11ECP folder, so the slot search must settle on 3.
  CreateDirectoryW((Root + L"PKCS113").c_str(), nullptr);
  CreateDirectoryW((Root + L"PKCS113\\RTPKCS11ECP").c_str(), nullptr);
  SetEnvironmentVariableW(L"MESPRO3_TOKENS", Root.c_str());
  const std::wstring Prefix = L"PKCS11:\\RTPKCS11ECP";
  // The search runs once on its own worker thread and once on the caller's thread. The result must
  // be the same either way.
  for (bool OnWorker : {false, true}) {
    B->ImportNeedThreadFlag(OnWorker);
    Log.Clear();
    std::wstring Path;
    int32_t Slot = -1;
    // The found slot number is inserted after the word before ":", so "PKCS11:" becomes
    // "PKCS113:".
    B->BuildSlotPath(Prefix, Prefix, Path, Slot);
    EXPECT_EQ(Slot, 3) << OnWorker;
    EXPECT_EQ(Path, L"PKCS113:\\RTPKCS11ECP") << OnWorker;
    // The search logs from the thread it runs on: a worker of its own with
    // the flag, the caller's thread without it.
    const std::vector<DWORD> Searchers = Log.ThreadsOf(L"IGetTokenSlot - ");
    ASSERT_FALSE(Searchers.empty()) << OnWorker;
    // With the flag set, every search line must come from a thread other than the test's. Without
    // it, every line must come from the test's thread.
    for (DWORD T : Searchers) EXPECT_EQ(T != GetCurrentThreadId(), OnWorker) << "search thread " << T;
  }
  // Reset the flag so the checks below run their probes on the test thread.
  B->ImportNeedThreadFlag(false);
  // A default slot that holds the key is taken without a search.
  Log.Clear();
  // A default slot that already holds the prefix's folder costs exactly one existence probe and
  // logs no search line.
  EXPECT_EQ(B->IGetTokenSlot(Prefix, Prefix, 3), 3);
  size_t Probes = 0;
  for (const std::wstring& L : Log.Lines()) Probes += L.find(L"SYNC_FileOrDirectoryExists") != std::wstring::npos;
  EXPECT_EQ(Probes, 1u);
  for (const std::wstring& L : Log.Lines()) EXPECT_EQ(L.find(L"IGetTokenSlot - TokenSlot for"), std::wstring::npos);
  // A prefix without ":" puts the slot after the prefix.
  std::wstring Path;
  int32_t Slot = 5;
  // No ETOKEN<n> folder exists under Root, so the preset 5 is replaced by -1 and the path comes
  // back as given.
  B->BuildSlotPath(L"ETOKEN:\\keys", L"ETOKEN", Path, Slot);
  EXPECT_EQ(Slot, -1);
  EXPECT_EQ(Path, L"ETOKEN:\\keys");
  SetEnvironmentVariableW(L"MESPRO3_TOKENS", nullptr);
  // Clears the variable and removes the folders, so the token root does not leak into later tests.
  DeleteDirectoryRecursive(Root, true);
}

// --- Error texts ---------------------------------------------------------------------

TEST_F(Passwords, CodeTexts) {
  // The text for code -2 embeds this last error message after "An exception - ".
  B->SetLastErrorMessage(L"EAccessViolation: boom");
  struct Case {
    int32_t Code;
    std::wstring Text;
  } Cases[] = {
      {1002, L"в параметре задан нулевой указатель"},
      {159, L"в параметре задан нулевой указатель"},
      {1004, L"ошибка при выделении памяти"},
      {17, L"ошибка при выделении памяти"},
      {103, L"ошибка при выделении памяти"},
      {125, L"ошибка при расшифровке данных"},
      {13, L"ошибка в формате поля сертификата \\\"NotBefore\\\""},
      {1009, L"данная функция не поддерживает устройство SafeTouch (или аналогичное)"},
      {110, L"Неизвестная ошибка 110"},
      {1010, L"Неизвестная ошибка 1010"},
      {-55, L"Неизвестная ошибка -55"},
      {-1, L"Library not initialized"},
      {-2, L"An exception - EAccessViolation: boom"},
      {-6, L"Unable to load private key for operation"},
      {-9, L"This type of card reader device not supported for hardware digest"},
      {-100, L"Function not finalize"},
  };
  // Several codes share one text: 1002 and 159 share one, and 1004, 17 and 103 share another.
  // Codes that have no text of their own, positive or negative, give the "unknown error" form with
  // the number appended.
  for (const Case& C : Cases) {
    wchar_t Buf[300];
    B->MakeCryptoMessage(Buf, 300, C.Code);
    EXPECT_EQ(std::wstring(Buf), C.Text) << C.Code;
  }
  wchar_t Buf[300];
  // The text for -7 names the toolkit library file mespro3.dll.
  B->MakeCryptoMessage(Buf, 300, -7);
  EXPECT_NE(std::wstring(Buf).find(L"mespro3.dll"), std::wstring::npos);
}

TEST_F(Passwords, CodeTextsAreCutToTheBuffer) {
  wchar_t Buf[16];
  wmemset(Buf, L'#', 16);
  // The size counts the terminator. With size 10, nine characters plus a zero are written, and
  // Buf[10] keeps its '#'.
  B->MakeCryptoMessage(Buf, 10, 125);
  EXPECT_EQ(std::wstring(Buf), std::wstring(L"ошибка при расшифровке данных").substr(0, 9));
  EXPECT_EQ(Buf[10], L'#');
  wmemset(Buf, L'#', 16);
  B->MakeCryptoMessage(Buf, 10, 0);
  // Code 0 and sizes below 1 leave the buffer untouched. A null buffer must not crash, and there
  // is nothing to check afterwards.
  B->MakeCryptoMessage(Buf, 0, 125);
  B->MakeCryptoMessage(Buf, -5, 125);
  EXPECT_EQ(Buf[0], L'#') << "message 0 and sizes below 1 leave the buffer alone";
  B->MakeCryptoMessage(nullptr, 10, 125);
}

#else  // WITH_NVVK

TEST_F(Passwords, DialogAsksWithThePromptAndTheLengthLimit) {
  SetEnvironmentVariableW(L"SB_NVVK_ANSWERS", L"1234");
  std::wstring Psw;
  // A size of -1 reaches the dialog as a length limit of 255, as the 109 line in the call record
  // shows. The result 4 is the length of "1234".
  EXPECT_EQ(GetPasswordEx(Psw, -1, L"box", false, false), 4);
  EXPECT_EQ(Psw, L"1234");
  // Each dialog call is appended to this variable as a line. The test compares the whole sequence,
  // including the form's texts and the order of the calls.
  wchar_t Calls[4096] = L"";
  GetEnvironmentVariableW(L"SB_NVVK_CALLS", Calls, 4096);
  EXPECT_EQ(std::wstring(Calls),
            L"NewForm\n"
            L"SetParamData 101 1 'Pass' 'Pin code for the key: box'\n"
            L"SetParamData 109 255 'Pass' nil\n"
            L"SetParamData 113 0 nil 'FALSE'\n"
            L"SetParamData 105 0 nil 'Password'\n"
            L"SetParamData 106 0 nil 'You may use system keyboard, but it is not recommended...'\n"
            L"Show\n"
            L"GetInputValue 'Pass' nil\n"
            L"GetInputValue 'Pass' 4\n"
            L"Close\n");
  // Even GetPasswordEx logs under GetPaswordForTokenEx when the dialog answers.
  EXPECT_TRUE(Log.Has(L"GetPaswordForTokenEx. end-Call RequestPin. Result=4"));
}

TEST_F(Passwords, HostCallbacksComeBeforeTheDialogAndThePlainOneAfterIt) {
  // Answers are separated by "|" and handed out in order: the first dialog gets 5678, the next
  // 9999.
  SetEnvironmentVariableW(L"SB_NVVK_ANSWERS", L"5678|9999");
  B->SetInternalPasswordCallback(&Plain, &Ex, nullptr);
  std::wstring Psw;
  // When the ex callback is registered, it answers before the dialog is opened. The result 6 is
  // its "secret".
  EXPECT_EQ(GetPasswordEx(Psw, 32, L"k", true, false), 6);
  EXPECT_EQ(gAsked.size(), 1u);
  B->SetInternalPasswordCallback(&Plain, nullptr, nullptr);
  // With only the plain callback registered, the dialog answers first, and gAsked stays at the one
  // entry from the earlier call.
  EXPECT_EQ(GetPasswordEx(Psw, 32, L"k", true, false), 4);
  EXPECT_EQ(Psw, L"5678");
  EXPECT_EQ(gAsked.size(), 1u) << "the dialog answered; the plain callback was not asked";
  // A key file: the dialog learns it.
  SetEnvironmentVariableW(L"SB_NVVK_CALLS", nullptr);
  char Buffer[64];
  EXPECT_EQ(KeyPasswordCallback(Buffer, sizeof Buffer, 1, "C:\\keys\\a.key"), 4);
  EXPECT_STREQ(Buffer, "9999");
  wchar_t Calls[4096] = L"";
  GetEnvironmentVariableW(L"SB_NVVK_CALLS", Calls, 4096);
  // For the key-file request, the value after 113 is TRUE rather than FALSE. The 64-byte toolkit
  // buffer appears as the limit 64 in the 109 line.
  EXPECT_NE(std::wstring(Calls).find(L"SetParamData 113 0 nil 'TRUE'\n"), std::wstring::npos);
  EXPECT_NE(std::wstring(Calls).find(L"SetParamData 109 64 'Pass' nil\n"), std::wstring::npos);
}

#endif
