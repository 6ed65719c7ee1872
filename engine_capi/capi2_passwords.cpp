// Password requests of the binding: keys on disk, keys exported under a new
// password and PFX files. A password comes from the first available source:
// the host's extended callback, the on-screen-keyboard dialog, the host's
// plain callback.
#include <atomic>

#include "DbugIntf.h"
#include "NvVKLib.h"
#include "capi2_h.h"

namespace {

// The host's callbacks: process-wide, the engine object that reached its
// binding object last decides which functions are called.
std::atomic<TPassRequestExFunc> CapiPassReqExFunc{nullptr};
std::atomic<TPassRequestFunc> CapiPassReqFunc{nullptr};

// A host callback gets 65 characters announced as 64, so that a password of
// 64 characters still ends with a NUL.
constexpr int32_t kCallbackChars = 64;
// The longest password the dialog accepts.
constexpr int32_t kDialogMaxLength = 255;

const wchar_t kTitle[] = L"Пароль";
const wchar_t kHint[] = L"Вы можете использовать системную клавиатуру, но это не рекомендуется...";
const wchar_t kPfxPrompt[] = L"Введите пароль для импорта файла PFX/PKCS#12";
const wchar_t kNoMatchChange[] = L"Пароль и подтвержедение не совпадают. Задайте повторно новый пароль для ключей ";
const wchar_t kNoMatchNew[] = L"Пароль и подтвержедение не совпадают. Задайте повторно пароль для новых ключей ";
const wchar_t kSetChange[] = L"Задайте новый пароль для ключей ";
const wchar_t kSetNew[] = L"Задайте пароль для новых ключей ";
const wchar_t kEmptyAllowed[] = L" (оставьте пустым, если пароль не нужен)";
const wchar_t kEnterOld[] = L"Введите старый пароль для ключей ";
const wchar_t kEnter[] = L"Введите пароль для ключей ";
const wchar_t kConfirmChange[] = L"Подтвердите ввод нового пароля для ключей ";
const wchar_t kConfirmNew[] = L"Подтвердите ввод пароля для новых ключей ";

const wchar_t kExBegin[] = L"GetPasswordEx. beg-Call FPasswordExCallBack";
const wchar_t kExEnd[] = L"GetPasswordEx. end-Call FPasswordExCallBack. Result=%d";
const wchar_t kDialogBegin[] = L"GetPasswordEx. beg-Call RequestPassword";
const wchar_t kDialogEnd[] = L"GetPasswordEx. end-Call RequestPin. Result=%d";
const wchar_t kPlainBegin[] = L"GetPasswordEx. beg-Call FPasswordCallBack";
const wchar_t kPlainEnd[] = L"GetPasswordEx. end-Call FPasswordCallBack. Result=%d";

// The buffer handed to a host callback; the text is cut at its first NUL.
// -1 when the callback refused.
template <class Call>
int32_t AskHost(std::wstring& Password, Call&& Callback) {
  TCryptoAPI20_DLL::WipePassword(Password);
  Password.assign(kCallbackChars + 1, L'\0');
  if (!Callback(Password.data(), kCallbackChars)) {
    TCryptoAPI20_DLL::WipePassword(Password);
    return -1;
  }
  Password[kCallbackChars] = L'\0';
  // Shrinking keeps the buffer, so the characters cut off are wiped here.
  const size_t Length = Password.find(L'\0');
  SecureZeroMemory(Password.data() + Length, (Password.size() - Length) * sizeof(wchar_t));
  Password.resize(Length);
  return static_cast<int32_t>(Length);
}

}  // namespace

void TCryptoAPI20_DLL::WipePassword(std::wstring& Password) {
  SecureZeroMemory(Password.data(), Password.size() * sizeof(wchar_t));
  Password.clear();
}

void TCryptoAPI20_DLL::WipePassword(std::string& Password) {
  SecureZeroMemory(Password.data(), Password.size());
  Password.clear();
}

void TCryptoAPI20_DLL::SetInternalPasswordCallback(TPassRequestFunc CallBack, TPassRequestExFunc CallBackEx) {
  CapiPassReqFunc.store(CallBack);
  CapiPassReqExFunc.store(CallBackEx);
}

int32_t TCryptoAPI20_DLL::GetPasswordEx(std::wstring& Password, const std::wstring& Title, const std::wstring& Prompt,
                                        const std::wstring& Hint, bool bNewPassword) {
  int32_t Result = -1;
  if (TPassRequestExFunc Ex = CapiPassReqExFunc.load()) {
    SendDebug(kExBegin);
    Result = AskHost(Password, [&](wchar_t* Buf, int32_t Size) { return Ex(Prompt.c_str(), Buf, Size) != 0; });
    SendDebugFmt(kExEnd, static_cast<int>(Result));
  } else if (LoadNvVK()) {
    SendDebug(kDialogBegin);
    if (RequestPassword(Title, Prompt, Hint, Password, kDialogMaxLength, bNewPassword) == 0)
      Result = static_cast<int32_t>(Password.size());
    SendDebugFmt(kDialogEnd, static_cast<int>(Result));
  } else if (TPassRequestFunc Plain = CapiPassReqFunc.load()) {
    SendDebug(kPlainBegin);
    Result = AskHost(Password, [&](wchar_t* Buf, int32_t Size) { return Plain(Buf, Size) != 0; });
    SendDebugFmt(kPlainEnd, static_cast<int>(Result));
  }
  return Result;
}

int32_t TCryptoAPI20_DLL::KeyPasswordPrompt(std::wstring& Password, const std::wstring& Location,
                                            const std::wstring& KeyName, bool bNewPassword, bool bChangePassword,
                                            bool bMismatch) {
  // The questions repeat until the new password and its confirmation agree
  // or the user cancels.
  for (;;) {
    std::wstring Question;
    if (bNewPassword) {
      Question = bMismatch ? (bChangePassword ? kNoMatchChange : kNoMatchNew) : (bChangePassword ? kSetChange : kSetNew);
      Question += KeyName + kEmptyAllowed;
    } else {
      Question = (bChangePassword ? kEnterOld : kEnter) + KeyName;
    }
    Question += L"\r\n" + Location;
    int32_t Result = GetPasswordEx(Password, kTitle, Question, kHint, bNewPassword);
    // An empty new password means no password: no confirmation.
    if (!bNewPassword || Result == -1 || Password.empty()) return Result;

    std::wstring Confirmation;
    const std::wstring Confirm = (bChangePassword ? kConfirmChange : kConfirmNew) + KeyName + L"\r\n" + Location;
    Result = GetPasswordEx(Confirmation, kTitle, Confirm, kHint, false);
    const bool Agree = Result == -1 || Confirmation == Password;
    WipePassword(Confirmation);
    if (Result == -1) WipePassword(Password);
    if (Agree) return Result;
    bMismatch = true;
  }
}

int32_t TCryptoAPI20_DLL::PfxPasswordPrompt(std::wstring& Password) {
  return GetPasswordEx(Password, kTitle, kPfxPrompt, kHint, false);
}
