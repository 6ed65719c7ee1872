// Password requests through the host's callbacks, without a dialog library
// (none beside this program, none on the search path).
#include <gtest/gtest.h>

#include "BindingTestUtil.h"
#include "KeysTestUtil.h"
#include "NvVKLib.h"
#include "capi2_h.h"

namespace {

// Passed as the hint argument in every GetPasswordEx call of these tests; no test checks what
// becomes of it.
const std::wstring kHint = L"Вы можете использовать системную клавиатуру, но это не рекомендуется...";

class CapiPasswords : public ::testing::Test {
 protected:
  void SetUp() override {
    // HostScript() is shared by all tests, and its answer queue and its recorded prompts and
    // buffer sizes pile up, so each test starts from an empty script.
    HostScript() = THostScript{};
    // No callbacks at the start, so each test installs only the password sources it means to test.
    B.SetInternalPasswordCallback(nullptr, nullptr);
  }
  // Cleared again so no later user of B is left pointing at the scripted callbacks.
  void TearDown() override { B.SetInternalPasswordCallback(nullptr, nullptr); }
  TCryptoAPI20_DLL B{L"", 0, 0};
};

// Both callbacks are installed, yet a refusal from the extended one ends the request: exactly one
// prompt is recorded, so the plain callback is never tried as a fallback.
TEST_F(CapiPasswords, TheExtendedCallbackAloneIsAskedEvenWhenItRefuses) {
  B.SetInternalPasswordCallback(ScriptedPlainCallback, ScriptedExCallback);
  HostScript().Answers = {{false, L"ignored"}};
  // Log collects the debug lines written while it is in scope; below, it must hold the begin and
  // end markers around the extended callback, the end one with the result.
  TDebugLines Log;
  std::wstring Password = L"old";
  EXPECT_EQ(B.GetPasswordEx(Password, L"T", L"Prompt text", kHint, false), -1);
  EXPECT_EQ(HostScript().Prompts, std::vector<std::wstring>{L"Prompt text"});
  // A refusal clears the caller's "old" password instead of leaving it in place.
  EXPECT_TRUE(Password.empty());
  EXPECT_TRUE(Log.Has(L"GetPasswordEx. beg-Call FPasswordExCallBack"));
  EXPECT_TRUE(Log.Has(L"GetPasswordEx. end-Call FPasswordExCallBack. Result=-1"));
}

// Result is the number of characters received, or -1 when there is no source or the source
// refuses. The size offered to a callback is 64 each time, so a 70-character answer comes back as
// 64 characters. With no callback, Password stays "old" and no call is recorded.
TEST_F(CapiPasswords, SourcesBufferSizesAndLengths) {
  struct {
    const char* Name;
    bool Ex, Plain;
    std::pair<bool, std::wstring> Answer;
    int32_t Result;
    std::wstring Password;
    size_t Calls;
  } Cases[] = {
      {"no source at all", false, false, {true, L"x"}, -1, L"old", 0},
      {"plain callback", false, true, {true, L"abc"}, 3, L"abc", 1},
      {"plain callback refuses", false, true, {false, L"abc"}, -1, L"", 1},
      {"empty password accepted", true, false, {true, L""}, 0, L"", 1},
      {"64 characters fill the buffer", true, false, {true, std::wstring(64, L'Ж')}, 64, std::wstring(64, L'Ж'), 1},
      {"longer answers are cut at 64", true, false, {true, std::wstring(70, L'q')}, 64, std::wstring(64, L'q'), 1},
  };
  for (auto& C : Cases) {
    // Reset per case so Sizes counts only this case's callback calls.
    HostScript() = THostScript{};
    HostScript().Answers = {C.Answer};
    B.SetInternalPasswordCallback(C.Plain ? ScriptedPlainCallback : nullptr, C.Ex ? ScriptedExCallback : nullptr);
    std::wstring Password = L"old";
    EXPECT_EQ(B.GetPasswordEx(Password, L"T", L"P", kHint, false), C.Result) << C.Name;
    EXPECT_EQ(Password, C.Password) << C.Name;
    // ASSERT stops here on a wrong count, before the size loop runs.
    ASSERT_EQ(HostScript().Sizes.size(), C.Calls) << C.Name;
    for (int32_t Size : HostScript().Sizes) EXPECT_EQ(Size, 64) << C.Name;
  }
}

// The question depends on the flags. The "leave empty" tail is added only for a new password, and
// Mismatch changes the wording only when New is set: the last case reads like the one with no
// flags.
TEST_F(CapiPasswords, KeyQuestionsByFlags) {
  const std::wstring Tail = L" (оставьте пустым, если пароль не нужен)\r\nE:\\keys";
  struct {
    bool New, Change, Mismatch;
    std::wstring Question;
  } Cases[] = {
      {true, true, true, L"Пароль и подтвержедение не совпадают. Задайте повторно новый пароль для ключей Иванов" + Tail},
      {true, false, true, L"Пароль и подтвержедение не совпадают. Задайте повторно пароль для новых ключей Иванов" + Tail},
      {true, true, false, L"Задайте новый пароль для ключей Иванов" + Tail},
      {true, false, false, L"Задайте пароль для новых ключей Иванов" + Tail},
      {false, true, false, L"Введите старый пароль для ключей Иванов\r\nE:\\keys"},
      {false, false, false, L"Введите пароль для ключей Иванов\r\nE:\\keys"},
      {false, false, true, L"Введите пароль для ключей Иванов\r\nE:\\keys"},
  };
  B.SetInternalPasswordCallback(nullptr, ScriptedExCallback);
  for (auto& C : Cases) {
    HostScript() = THostScript{};
    // An empty answer needs no confirmation, so each case records exactly one prompt and returns
    // 0.
    HostScript().Answers = {{true, L""}};
    std::wstring Password;
    EXPECT_EQ(B.KeyPasswordPrompt(Password, L"E:\\keys", L"Иванов", C.New, C.Change, C.Mismatch), 0);
    EXPECT_EQ(HostScript().Prompts, std::vector<std::wstring>{C.Question});
  }
  HostScript() = THostScript{};
  HostScript().Answers = {{true, L"pfx"}};
  std::wstring Password;
  // 3 is the length of "pfx".
  EXPECT_EQ(B.PfxPasswordPrompt(Password), 3);
  EXPECT_EQ(HostScript().Prompts, std::vector<std::wstring>{L"Введите пароль для импорта файла PFX/PKCS#12"});
}

TEST_F(CapiPasswords, NewPasswordIsConfirmedUntilBothEntriesAgree) {
  B.SetInternalPasswordCallback(nullptr, ScriptedExCallback);
  // "abc" and "abd" disagree, so the question is asked again with the mismatch wording. The two
  // "z" answers then agree, and the result is 1, the length of "z", after four prompts.
  HostScript().Answers = {{true, L"abc"}, {true, L"abd"}, {true, L"z"}, {true, L"z"}};
  std::wstring Password;
  EXPECT_EQ(B.KeyPasswordPrompt(Password, L"D:\\k", L"CN", true, false, false), 1);
  EXPECT_EQ(Password, L"z");
  const std::wstring Tail = L"CN (оставьте пустым, если пароль не нужен)\r\nD:\\k";
  const std::vector<std::wstring> Expected = {
      L"Задайте пароль для новых ключей " + Tail,
      L"Подтвердите ввод пароля для новых ключей CN\r\nD:\\k",
      L"Пароль и подтвержедение не совпадают. Задайте повторно пароль для новых ключей " + Tail,
      L"Подтвердите ввод пароля для новых ключей CN\r\nD:\\k",
  };
  EXPECT_EQ(HostScript().Prompts, Expected);

  // A changed password is confirmed with its own wording; confirmation is
  // case-sensitive.
  HostScript() = THostScript{};
  // "Aa" and "aa" count as a mismatch; the second "Aa" pair agrees, giving 2.
  HostScript().Answers = {{true, L"Aa"}, {true, L"aa"}, {true, L"Aa"}, {true, L"Aa"}};
  EXPECT_EQ(B.KeyPasswordPrompt(Password, L"D:\\k", L"CN", true, true, false), 2);
  // Guards the indexing below.
  ASSERT_EQ(HostScript().Prompts.size(), 4u);
  EXPECT_EQ(HostScript().Prompts[1], L"Подтвердите ввод нового пароля для ключей CN\r\nD:\\k");
  EXPECT_EQ(HostScript().Prompts[2],
            L"Пароль и подтвержедение не совпадают. Задайте повторно новый пароль для ключей " + Tail);
}

TEST_F(CapiPasswords, EmptyNewPasswordNeedsNoConfirmationAndACancelledOneGivesNothing) {
  B.SetInternalPasswordCallback(nullptr, ScriptedExCallback);
  HostScript().Answers = {{true, L""}};
  std::wstring Password = L"x";
  EXPECT_EQ(B.KeyPasswordPrompt(Password, L"D:\\k", L"CN", true, false, false), 0);
  EXPECT_EQ(HostScript().Prompts.size(), 1u);

  HostScript() = THostScript{};
  // The password is accepted, but cancelling its confirmation gives -1 and clears Password.
  HostScript().Answers = {{true, L"secret"}, {false, L""}};
  EXPECT_EQ(B.KeyPasswordPrompt(Password, L"D:\\k", L"CN", true, false, false), -1);
  EXPECT_TRUE(Password.empty());
  EXPECT_EQ(HostScript().Prompts.size(), 2u);
}

// A dialog library planted in the current folder is never loaded: the
// password goes to the host's plain callback instead.
TEST_F(CapiPasswords, DialogLibraryInTheCurrentFolderIsNotLoaded) {
  wchar_t Temp[MAX_PATH];
  GetTempPathW(MAX_PATH, Temp);
  // The process id keeps parallel test runs out of each other's folders.
  const std::wstring Dir = std::wstring(Temp) + L"keys_planted_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
  CreateDirectoryW(Dir.c_str(), nullptr);
  const std::wstring Planted = Dir + L"NvVK.DLL";
  // A genuine NvVK.DLL, copied from the program's nvvk folder, so that only its place keeps it
  // from loading.
  ASSERT_TRUE(CopyFileW((ProgramFolder() + L"nvvk\\NvVK.DLL").c_str(), Planted.c_str(), FALSE));
  wchar_t Old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, Old);
  // The planted copy now sits in the current directory.
  ASSERT_TRUE(SetCurrentDirectoryW(Dir.c_str()));

  EXPECT_FALSE(LoadNvVK());
  std::wstring Password = L"old";
  // The request fails with NvVKNotLoadable and leaves Password untouched.
  EXPECT_EQ(RequestPassword(L"T", L"P", L"H", Password, 255, false), NvVKNotLoadable);
  EXPECT_EQ(Password, L"old");
  B.SetInternalPasswordCallback(ScriptedPlainCallback, nullptr);
  HostScript().Answers = {{true, L"host"}};
  // 4 is the length of "host".
  EXPECT_EQ(B.GetPasswordEx(Password, L"T", L"P", kHint, false), 4);
  EXPECT_EQ(Password, L"host");
  // The planted module was not loaded at any point.
  EXPECT_EQ(GetModuleHandleW(L"NvVK.DLL"), nullptr);

  // The current directory is restored first: Windows will not remove a folder that is a process's
  // current directory.
  SetCurrentDirectoryW(Old);
  DeleteFileW(Planted.c_str());
  RemoveDirectoryW(Dir.c_str());
}

}  // namespace
