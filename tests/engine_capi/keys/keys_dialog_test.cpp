// Password requests through the on-screen-keyboard dialog library: the
// stand-in NvVK.DLL lies beside this program (testbin/nvvk/ or, built without
// the export Show, testbin/nvvk_noshow/).
#include <gtest/gtest.h>

#include "KeysTestUtil.h"
#include "NvVKLib.h"
#include "capi2_h.h"

namespace {

// Gives "" for an unset variable, since n is 0 then.
std::wstring Env(const wchar_t* Name) {
  wchar_t Buf[8192];
  DWORD n = GetEnvironmentVariableW(Name, Buf, 8192);
  return std::wstring(Buf, n);
}

// Sets the variables the library beside the program reads: the answers, and what Show is to give.
// It also deletes the call log, so each check sees only the calls made after this. A null value
// deletes a variable, so Show is absent unless given.
void Script(const wchar_t* Answers, const wchar_t* Show = nullptr) {
  SetEnvironmentVariableW(L"SB_NVVK_ANSWERS", Answers);
  SetEnvironmentVariableW(L"SB_NVVK_SHOW", Show);
  SetEnvironmentVariableW(L"SB_NVVK_CALLS", nullptr);
}

// The call log that every request with limit 255 and the new-password flag set is expected to
// begin with: a new form, then five parameters in this order.
const std::wstring kFiveParams =
    L"NewForm\n"
    L"SetParamData 101 1 'Pass' 'Prompt'\n"
    L"SetParamData 109 255 'Pass' nil\n"
    L"SetParamData 113 0 nil 'TRUE'\n"
    L"SetParamData 105 0 nil 'Title'\n"
    L"SetParamData 106 0 nil 'Hint'\n";

class CapiDialog : public ::testing::Test {
 protected:
  // Empties the host script and removes both callbacks, so only the dialog can answer unless a
  // test installs a callback.
  void SetUp() override {
    HostScript() = THostScript{};
    B.SetInternalPasswordCallback(nullptr, nullptr);
  }
  // Deletes the variables too, so no later test inherits answers or a log.
  void TearDown() override {
    B.SetInternalPasswordCallback(nullptr, nullptr);
    Script(nullptr);
  }
  TCryptoAPI20_DLL B{L"", 0, 0};
};

#ifndef NVVK_WITHOUT_SHOW

// A request sets the five parameters, shows the form, and reads the input twice: first with nil,
// then with 6, the character count of "секрет". It then closes the form and unloads the library,
// which is why the module handle is null.
TEST_F(CapiDialog, RequestSetsFiveParametersShowsReadsClosesAndUnloads) {
  Script(L"секрет");
  std::wstring Password = L"old";
  EXPECT_EQ(RequestPassword(L"Title", L"Prompt", L"Hint", Password, 255, true), 0);
  EXPECT_EQ(Password, L"секрет");
  EXPECT_EQ(Env(L"SB_NVVK_CALLS"),
            kFiveParams + L"Show\nGetInputValue 'Pass' nil\nGetInputValue 'Pass' 6\nClose\n");
  EXPECT_EQ(GetModuleHandleW(L"NvVK.DLL"), nullptr);

  // No length limit with -1; an empty input gives an empty password.
  Script(L"");
  // A limit of -1 drops parameter 109 entirely, and a cleared flag turns parameter 113 into
  // 'FALSE'.
  EXPECT_EQ(RequestPassword(L"Title", L"Prompt", L"Hint", Password, -1, false), 0);
  EXPECT_TRUE(Password.empty());
  EXPECT_EQ(Env(L"SB_NVVK_CALLS").find(L"SetParamData 109"), std::wstring::npos);
  EXPECT_NE(Env(L"SB_NVVK_CALLS").find(L"SetParamData 113 0 nil 'FALSE'"), std::wstring::npos);
}

// Show answering "2" makes the request return 2 without reading the input, so the password keeps
// "old".
TEST_F(CapiDialog, CancelledDialogLeavesThePasswordAndGivesNothing) {
  Script(L"never", L"2");
  std::wstring Password = L"old";
  EXPECT_EQ(RequestPassword(L"Title", L"Prompt", L"Hint", Password, 255, true), 2);
  EXPECT_EQ(Password, L"old");
  EXPECT_EQ(Env(L"SB_NVVK_CALLS"), kFiveParams + L"Show\nClose\n");

  Script(L"never", L"2");
  B.SetInternalPasswordCallback(ScriptedPlainCallback, nullptr);
  // After the cancelled dialog, GetPasswordEx gives -1 without falling through to the plain
  // callback.
  EXPECT_EQ(B.GetPasswordEx(Password, L"Title", L"Prompt", L"Hint", false), -1);
  EXPECT_TRUE(HostScript().Prompts.empty());  // the plain callback comes after the dialog
  EXPECT_EQ(GetModuleHandleW(L"NvVK.DLL"), nullptr);
}

// GetPasswordEx returns the length of the password it got: 9 for "from host", 11 for "from
// dialog".
TEST_F(CapiDialog, OrderOfSources) {
  // The extended callback comes before the dialog.
  Script(L"from dialog");
  B.SetInternalPasswordCallback(ScriptedPlainCallback, ScriptedExCallback);
  HostScript().Answers = {{true, L"from host"}, {true, L"plain"}};
  std::wstring Password;
  EXPECT_EQ(B.GetPasswordEx(Password, L"Title", L"Prompt", L"Hint", false), 9);
  EXPECT_EQ(Password, L"from host");
  EXPECT_TRUE(Env(L"SB_NVVK_CALLS").empty());

  // The dialog comes before the plain callback, and gets 255 as its limit.
  B.SetInternalPasswordCallback(ScriptedPlainCallback, nullptr);
  // Prompts still holds only the one entry from the extended callback's earlier answer, so the
  // plain callback was not asked once the dialog answered.
  EXPECT_EQ(B.GetPasswordEx(Password, L"Title", L"Prompt", L"Hint", true), 11);
  EXPECT_EQ(Password, L"from dialog");
  EXPECT_EQ(HostScript().Prompts.size(), 1u);
  EXPECT_EQ(Env(L"SB_NVVK_CALLS").substr(0, kFiveParams.size()), kFiveParams);
}

// The dialog answers "a", "b", "c", "c". The first pair differs, so the prompt is repeated with
// the mismatch text; the second pair matches and gives "c". Two 'FALSE' values in the log mean two
// confirmation requests.
TEST_F(CapiDialog, NewPasswordConfirmedThroughTheDialog) {
  Script(L"a|b|c|c");
  std::wstring Password;
  EXPECT_EQ(B.KeyPasswordPrompt(Password, L"E:\\k", L"CN", true, false, false), 1);
  EXPECT_EQ(Password, L"c");
  const std::wstring Calls = Env(L"SB_NVVK_CALLS");
  EXPECT_NE(Calls.find(L"SetParamData 101 1 'Pass' 'Пароль и подтвержедение не совпадают. Задайте повторно пароль для "
                       L"новых ключей CN (оставьте пустым, если пароль не нужен)\r\nE:\\k'"),
            std::wstring::npos);
  EXPECT_NE(Calls.find(L"SetParamData 105 0 nil 'Пароль'"), std::wstring::npos);
  // Confirmations are asked with the new-password flag off.
  size_t Count = 0;
  for (size_t At = Calls.find(L"'FALSE'"); At != std::wstring::npos; At = Calls.find(L"'FALSE'", At + 1)) ++Count;
  EXPECT_EQ(Count, 2u);
}

#else

// Without Show, the request stops after setting the parameters, returns NvVKNoShow and still
// closes the form and unloads the library. The password keeps "old".
TEST_F(CapiDialog, LibraryWithoutShowGives10AfterTheParametersAndStillCloses) {
  Script(L"x");
  std::wstring Password = L"old";
  EXPECT_TRUE(LoadNvVK());
  EXPECT_EQ(RequestPassword(L"Title", L"Prompt", L"Hint", Password, 255, true), NvVKNoShow);
  EXPECT_EQ(Password, L"old");
  EXPECT_EQ(Env(L"SB_NVVK_CALLS"), kFiveParams + L"Close\n");
  EXPECT_EQ(GetModuleHandleW(L"NvVK.DLL"), nullptr);

  // The request fails, so the password is not obtained; the plain callback
  // is not asked either (the library could be loaded).
  B.SetInternalPasswordCallback(ScriptedPlainCallback, nullptr);
  // The failed dialog gives -1 and keeps the plain callback from being asked.
  EXPECT_EQ(B.GetPasswordEx(Password, L"Title", L"Prompt", L"Hint", false), -1);
  EXPECT_TRUE(HostScript().Prompts.empty());
}

#endif

}  // namespace
