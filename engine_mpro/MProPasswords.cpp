// Password callbacks of the toolkit and the PIN prompt: which source answers
// a password request, the prompt the user sees, the form in which the
// password reaches the toolkit, and the wrong-password bookkeeping of a key
// load. Everything here is process-wide except the object's bad-password flag.
#include <algorithm>
#include <cstring>
#include <vector>

#include "DbugIntf.h"
#include "ExtLibs.h"
#include "MProDLL.h"
#include "SysUtils.h"

namespace {

const wchar_t kCallbackExLine[] = L"PasswordCallbackEx: bPSE=%ls, bNew=%ls";
const wchar_t kReadFromU[] = L"PasswordCallbackEx - Read from u: aPathStr=%ls";
const wchar_t kReadFromToolkit[] =
    L"PasswordCallbackEx - Read from GetKeyFileNameForPassword: aPathStr=%ls";
const wchar_t kReadFromCache[] = L"PasswordCallbackEx - Password for %ls read from cache";
const wchar_t kForTokenLine[] =
    L"GetPaswordForTokenEx Path=%ls, CN=%ls, bNewKey=%ls, OnChangePassword=%ls";
const wchar_t kForTokenPrompt[] = L"GetPaswordForTokenEx for ";
const wchar_t kEx2Begin[] = L"GetPasswordEx. beg-Call FPasswordEx2CallBack Flags=%d";
const wchar_t kEx2End[] = L"GetPasswordEx. end-Call FPasswordEx2CallBack. Result=%d";
const wchar_t kExBegin[] = L"GetPasswordEx. beg-Call FPasswordExCallBack";
const wchar_t kExEnd[] = L"GetPasswordEx. end-Call FPasswordExCallBack. Result=%d";
const wchar_t kPinBegin[] = L"GetPaswordForTokenEx. beg-Call RequestPin";
const wchar_t kPinEnd[] = L"GetPaswordForTokenEx. end-Call RequestPin. Result=%d";
const wchar_t kPlainBegin[] = L"GetPasswordEx. beg-Call FPasswordCallBack";
const wchar_t kPlainEnd[] = L"GetPasswordEx. end-Call FPasswordCallBack. Result=%d";

const wchar_t kDialogCaption[] = L"Password";
const wchar_t kDialogPrompt[] = L"Pin code for the key: ";
const wchar_t kDialogHint[] = L"You may use system keyboard, but it is not recommended...";
const wchar_t kPassField[] = L"Pass";
const wchar_t kNvVKName[] = L"NvVK.DLL";
// A file-key path is shown in pieces of this many characters, one per line: an 80-character path
// gives 35, 35 and 10.
const int32_t kPromptPiece = 35;
// Room for a password when the caller names none: AskHost uses it for a Size of zero or less,
// RequestPinCode for -1.
const int32_t kDefaultMaxLength = 255;

// Dialog parameters and the wrappers' own codes.
enum : int32_t {
  // The ids go to the dialog library's SetParamData; the codes are what the wrappers return when
  // the library or one of its exports is missing.
  kParamPrompt = 101,
  kParamTitle = 105,
  kParamHint = 106,
  kParamMaxLength = 109,
  kParamFileKey = 113,
  kNvVKNotLoaded = 1,
  kNvVKNoShow = 10,
  kNvVKNoSetParamData = 11,
  kNvVKNoExport = 13,
};

const wchar_t* Word(bool B) { return B ? L"True" : L"False"; }

void Wipe(std::wstring& S) {
  // Zeroes the characters before clear, which would otherwise leave them in the string's storage.
  if (!S.empty()) SecureZeroMemory(S.data(), S.size() * sizeof(wchar_t));
  S.clear();
}
void Wipe(std::string& S) {
  if (!S.empty()) SecureZeroMemory(S.data(), S.size());
  S.clear();
}

// The process-wide state of the callbacks: the host's callbacks, the key
// file of the last request without a path and the pending bad-password flag.
// The toolkit calls back on any thread, so every field is read and written
// under one lock.
struct TPasswordState {
  std::mutex Lock;
  TPassRequestFunc PasswordCallBack = nullptr;
  TPassRequestExFunc PasswordExCallBack = nullptr;
  TPassRequestEx2Func PasswordEx2CallBack = nullptr;
  // Set only when the toolkit asks without a path; KeyErrorCallback compares error paths with it.
  std::string LastPasswordKeyPath;
  bool BadPasswordPending = false;
  bool OnChangePassword = false;

  ~TPasswordState() { Wipe(LastPasswordKeyPath); }
};

TPasswordState& State() {
  static TPasswordState S;
  return S;
}

struct TCallbacks {
  TPassRequestFunc Plain;
  TPassRequestExFunc Ex;
  TPassRequestEx2Func Ex2;
};

TCallbacks Callbacks() {
  TPasswordState& S = State();
  std::lock_guard<std::mutex> G(S.Lock);
  // All three pointers are copied in one locked read, so a request sees one consistent set and
  // calls it outside the lock.
  return {S.PasswordCallBack, S.PasswordExCallBack, S.PasswordEx2CallBack};
}

bool OnChangePassword() {
  TPasswordState& S = State();
  std::lock_guard<std::mutex> G(S.Lock);
  return S.OnChangePassword;
}

bool IsTokenKeyPath(const std::wstring& Upper) {
  // Compared with the start of the upper-cased path; any other path is taken for a key file.
  for (const wchar_t* W : {L"ETOKEN", L"RUTOKEN", L"IKEY", L"PKCS11"})
    if (Upper.compare(0, wcslen(W), W) == 0) return true;
  return false;
}

// The text after the last "\" or ":".
std::wstring LastElement(const std::wstring& Path) {
  const size_t P = Path.find_last_of(L"\\:");
  return P == std::wstring::npos ? Path : Path.substr(P + 1);
}

// The path without its last element (and without the delimiter before it).
std::wstring FolderOf(const std::wstring& Path) {
  const size_t P = Path.find_last_of(L"\\:");
  return P == std::wstring::npos ? std::wstring() : Path.substr(0, P);
}

// Asks one host callback with a zeroed buffer of Size + 1 characters; the
// password's length, or -1.
template <class Call>
int32_t AskHost(std::wstring& Psw, int32_t Size, Call&& Ask) {
  const int32_t Chars = Size > 0 ? Size : kDefaultMaxLength;
  std::vector<wchar_t> Buffer(static_cast<size_t>(Chars) + 1, L'\0');
  int32_t Result = -1;
  // A non-zero host answer means a password was given; the last slot is forced to zero so a host
  // that fills all Chars characters still ends the text.
  if (Ask(Buffer.data(), Chars) != 0) {
    Buffer[static_cast<size_t>(Chars)] = L'\0';
    Wipe(Psw);
    Psw.assign(Buffer.data());
    Result = static_cast<int32_t>(Psw.size());
  }
  SecureZeroMemory(Buffer.data(), Buffer.size() * sizeof(wchar_t));
  return Result;
}

// --- The dialog library ------------------------------------------------------

using TNvVKForm = void*;
using TNewForm = TNvVKForm(WINAPI*)();
using TSetParamData = int32_t(WINAPI*)(TNvVKForm, int32_t, int32_t, const wchar_t*,
                                       const wchar_t*);
using TShow = int32_t(WINAPI*)(TNvVKForm);
using TGetInputValue = int32_t(WINAPI*)(TNvVKForm, const wchar_t*, wchar_t*, int32_t*);
using TClose = int32_t(WINAPI*)(TNvVKForm);

struct TNvVK {
  // Recursive, because ShowPasswordForm holds it for the whole dialog while each wrapper takes it
  // again.
  std::recursive_mutex Lock;
  TLibraryModule Module;
};

TNvVK& NvVK() {
  static TNvVK V;
  return V;
}

template <class Fn>
Fn NvVKProc(const char* Name, bool& Loaded) {
  TNvVK& V = NvVK();
  std::lock_guard<std::recursive_mutex> G(V.Lock);
  // Loaded keeps a missing library apart from a missing export, which the wrappers report with
  // different codes.
  Loaded = static_cast<bool>(V.Module);
  if (!Loaded) return nullptr;
  // Resolved on each call, since the module is unloaded after every dialog and may be loaded anew.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(V.Module.Handle(), Name)));
}

int32_t NvVKNewForm(TNvVKForm& Form) {
  bool Loaded = false;
  auto P = NvVKProc<TNewForm>("NewForm", Loaded);
  if (!Loaded) return kNvVKNotLoaded;
  if (P == nullptr) return kNvVKNoExport;
  Form = P();
  return 0;
}

int32_t NvVKSetParamData(TNvVKForm Form, int32_t Id, int32_t Value, const wchar_t* Field,
                         const wchar_t* Text) {
  bool Loaded = false;
  auto P = NvVKProc<TSetParamData>("SetParamData", Loaded);
  if (!Loaded) return kNvVKNotLoaded;
  // SetParamData and Show have their own missing-export codes; the other exports share
  // kNvVKNoExport.
  if (P == nullptr) return kNvVKNoSetParamData;
  return P(Form, Id, Value, Field, Text);
}

int32_t NvVKShow(TNvVKForm Form) {
  bool Loaded = false;
  auto P = NvVKProc<TShow>("Show", Loaded);
  if (!Loaded) return kNvVKNotLoaded;
  if (P == nullptr) return kNvVKNoShow;
  return P(Form);
}

int32_t NvVKGetInputValue(TNvVKForm Form, const wchar_t* Field, wchar_t* Buffer, int32_t& Length) {
  bool Loaded = false;
  auto P = NvVKProc<TGetInputValue>("GetInputValue", Loaded);
  if (!Loaded) return kNvVKNotLoaded;
  if (P == nullptr) return kNvVKNoExport;
  return P(Form, Field, Buffer, &Length);
}

int32_t NvVKClose(TNvVKForm Form) {
  bool Loaded = false;
  auto P = NvVKProc<TClose>("Close", Loaded);
  if (!Loaded) return kNvVKNotLoaded;
  if (P == nullptr) return kNvVKNoExport;
  // Close's own result is dropped: once the export exists the wrapper returns 0.
  P(Form);
  return 0;
}

}  // namespace

// --- Host callbacks and toolkit registration ------------------------------------

void TMProDLL::SetInternalPasswordCallback(TPassRequestFunc CallBack, TPassRequestExFunc CallBackEx,
                                           TPassRequestEx2Func CallBackEx2) {
  {
    TPasswordState& S = State();
    std::lock_guard<std::mutex> G(S.Lock);
    // Any of the three may be null; GetPasswordEx asks the first one set in the order Ex2, Ex,
    // dialog, plain.
    S.PasswordCallBack = CallBack;
    S.PasswordExCallBack = CallBackEx;
    S.PasswordEx2CallBack = CallBackEx2;
  }
  // Until every toolkit function is resolved only the host callbacks are stored and nothing is
  // registered with the toolkit.
  if (!MProAllFunctionInited) return;
  // Key files, new key passwords and the four token kinds all go to KeyPasswordCallback; the PSE
  // has its own pair, which differs only in the bPSE argument passed on.
  MPro.FSetKeysPasswordCallbackFun(KeyPasswordCallback);
  MPro.FSetPrivateKeyErrorCallbackFun(KeyErrorCallback);
  MPro.FSetKeysNewPasswordCallbackFun(KeyPasswordCallback);
  MPro.FSet_eTokenPasswordCallbackFun(KeyPasswordCallback);
  MPro.FSet_ruTokenPasswordCallbackFun(KeyPasswordCallback);
  MPro.FSet_PKCS11TokenPasswordCallbackFun(KeyPasswordCallback);
  MPro.FSet_iKeyPasswordCallbackFun(KeyPasswordCallback);
  MPro.FSetPSEPasswordCallbackFun(PSEPasswordCallback);
  MPro.FSetPSEErrorCallbackFun(PSEErrorCallback);
}

int __cdecl KeyPasswordCallback(char* Buffer, int32_t Size, int32_t Mode, const char* Path) {
  try {
    return PasswordCallbackEx(Buffer, Size, Mode, false, Path);
  } catch (...) {
    return -1;  // nothing passes back into the toolkit
  }
}

int __cdecl PSEPasswordCallback(char* Buffer, int32_t Size, int32_t Mode, const char* Path) {
  try {
    return PasswordCallbackEx(Buffer, Size, Mode, true, Path);
  } catch (...) {
    return -1;
  }
}

int __cdecl KeyErrorCallback(int32_t Code, const char* Path) {
  try {
    const std::string P = Path != nullptr ? Path : "";
    // Any key error drops the cached password for its path, so the next request asks again.
    MProPasswordCache().RemovePassword(false, AnsiToWide(P));
    // Only code 107 on the path remembered from a pathless request marks a pending bad password;
    // an empty path never does.
    if (!P.empty() && Code == 107) {
      TPasswordState& S = State();
      std::lock_guard<std::mutex> G(S.Lock);
      if (P == S.LastPasswordKeyPath) S.BadPasswordPending = true;
    }
  } catch (...) {
  }
  return 0;
}

int __cdecl PSEErrorCallback(int32_t, const char* Path) {
  try {
    // Every PSE error, whatever its code, evicts that PSE's cached password.
    MProPasswordCache().RemovePassword(true, AnsiToWide(Path != nullptr ? Path : ""));
  } catch (...) {
  }
  return 0;
}

int32_t PasswordCallbackEx(char* Buffer, int32_t Size, int32_t Mode, bool bPSE, const char* Path) {
  // Mode 1 asks for a new password, which is neither read from nor written to the cache.
  const bool bNew = Mode == 1;
  SendDebugFmt(kCallbackExLine, Word(bPSE), Word(bNew));
  // No room in the toolkit's buffer: -1 before anything is asked.
  if (Buffer == nullptr || Size <= 0) return -1;
  std::string KeyPath;
  if (Path != nullptr && *Path != '\0') {
    KeyPath = Path;
    SendDebugFmt(kReadFromU, AnsiToWide(KeyPath).c_str());
  }
  if (KeyPath.empty()) {
    // Without a path the key file name is asked of the toolkit when it offers that call, and
    // remembered for KeyErrorCallback even when empty.
    const char* Named = MPro.FGetKeyFileNameForPassword != nullptr
                            ? MPro.FGetKeyFileNameForPassword()
                            : nullptr;
    KeyPath = Named != nullptr ? Named : "";
    {
      TPasswordState& S = State();
      std::lock_guard<std::mutex> G(S.Lock);
      S.LastPasswordKeyPath = KeyPath;
    }
    SendDebugFmt(kReadFromToolkit, AnsiToWide(KeyPath).c_str());
  }
  const std::wstring WidePath = AnsiToWide(KeyPath);
  TPasswordCache& Cache = MProPasswordCache();
  std::wstring Psw;
  int32_t Result = 0;
  // A cached password answers an existing key without any prompt.
  if (!bNew && Cache.GetPassword(bPSE, WidePath, Psw)) {
    SendDebugFmt(kReadFromCache, WidePath.c_str());
    Result = static_cast<int32_t>(Psw.size());
  } else {
    std::wstring Name;
    // A display name known to the cache for the path is shown above the prompt.
    Cache.GetName(WidePath, Name);
    Result = GetPaswordForTokenEx(Psw, Size, KeyPath, bNew, bPSE, Name);
  }
  // Zero or less: refused or empty, and nothing reaches the toolkit's buffer.
  if (Result <= 0) {
    Wipe(Psw);
    return Result;
  }
  // The system code page first, then UTF-8: the toolkit takes passwords as
  // UTF-8 of what an ANSI entry would have given.
  std::string Ansi = WideToAnsi(Psw);
  std::wstring Round = AnsiToWide(Ansi);
  std::string Utf8;
  TextToUtf8(Round, Utf8);
  // Cut to Size - 1 bytes so the terminator fits: Size 16 and 20 bytes of UTF-8 give 15 bytes and
  // a zero.
  const size_t N = std::min(Utf8.size(), static_cast<size_t>(Size - 1));
  std::memcpy(Buffer, Utf8.data(), N);
  Buffer[N] = '\0';
  // Cached in its wide form and only for an existing key.
  if (!bNew) Cache.SetPassword(bPSE, WidePath, Psw);
  Wipe(Ansi);
  Wipe(Round);
  Wipe(Utf8);
  Wipe(Psw);
  // The result is the byte count written, not the password's character count.
  return static_cast<int32_t>(N);
}

int32_t GetPaswordForTokenEx(std::wstring& Psw, int32_t Size, const std::string& Path, bool bNew,
                             bool bPSE, const std::wstring& Name) {
  const std::wstring WidePath = AnsiToWide(Path);
  SendDebugFmt(kForTokenLine, WidePath.c_str(), Name.c_str(), Word(bNew), Word(OnChangePassword()));
  const std::wstring Upper = AsciiUpperCase(WidePath);
  std::wstring Prompt;
  bool bFileKey = false;
  if (IsTokenKeyPath(Upper)) {
    // A PKCS11 path shows its last element: 'PKCS11:slot' gives 'slot'.
    if (Upper.compare(0, 6, L"PKCS11") == 0) {
      Prompt = LastElement(WidePath);
    } else {
      // Other token paths lose trailing delimiters and show the element before the last:
      // '…:dev\key\' becomes '…:dev\key', its folder '…:dev', and the prompt 'dev'.
      std::wstring Trimmed = WidePath;
      while (!Trimmed.empty() && (Trimmed.back() == L'\\' || Trimmed.back() == L':'))
        Trimmed.pop_back();
      Prompt = LastElement(FolderOf(Trimmed));
    }
  } else {
    // A key file path is shown whole in 35-character lines, each preceded by a line break, and the
    // dialog is told it is a file key.
    for (size_t At = 0; At < WidePath.size(); At += kPromptPiece)
      Prompt += L"\r\n" + WidePath.substr(At, kPromptPiece);
    bFileKey = true;
  }
  if (!Name.empty()) Prompt = Name + L"\r\n" + Prompt;
  SendDebug(kForTokenPrompt + Prompt);
  return GetPasswordEx(Psw, Size, Prompt, bFileKey, bPSE);
}

int32_t GetPasswordEx(std::wstring& Psw, int32_t Size, const std::wstring& Prompt, bool bFileKey,
                      bool bPSE) {
  const TCallbacks C = Callbacks();
  int32_t Result = -1;
  if (C.Ex2 != nullptr) {
    const int32_t Flags = bPSE ? 0 : 1;
    SendDebugFmt(kEx2Begin, static_cast<int>(Flags));
    Result = AskHost(Psw, Size, [&](wchar_t* B, int32_t N) { return C.Ex2(Prompt.c_str(), B, N, Flags); });
    SendDebugFmt(kEx2End, static_cast<int>(Result));
  } else if (C.Ex != nullptr) {
    SendDebug(kExBegin);
    Result = AskHost(Psw, Size, [&](wchar_t* B, int32_t N) { return C.Ex(Prompt.c_str(), B, N); });
    SendDebugFmt(kExEnd, static_cast<int>(Result));
  } else if (LoadNvVK()) {
    SendDebug(kPinBegin);
    const int32_t Code = RequestPinCode(Prompt, Psw, Size, bFileKey);
    // Success counts the entered characters, 0 for an empty entry, which PasswordCallbackEx treats
    // as no password.
    Result = Code == 0 ? static_cast<int32_t>(Psw.size()) : -1;
    SendDebugFmt(kPinEnd, static_cast<int>(Result));
  } else if (C.Plain != nullptr) {
    SendDebug(kPlainBegin);
    Result = AskHost(Psw, Size, [&](wchar_t* B, int32_t N) { return C.Plain(B, N); });
    SendDebugFmt(kPlainEnd, static_cast<int>(Result));
  }
  return Result;
}

int32_t RequestPinCode(const std::wstring& Prompt, std::wstring& Psw, int32_t Size, bool bFileKey) {
  // -1 becomes kDefaultMaxLength; any other Size passes as the dialog's maximum length.
  return ShowPasswordForm(kDialogCaption, kDialogPrompt + Prompt, kDialogHint, bFileKey,
                          Size == -1 ? kDefaultMaxLength : Size, Psw);
}

int32_t ShowPasswordForm(const std::wstring& Caption, const std::wstring& PromptLine,
                         const std::wstring& Hint, bool bFileKey, int32_t MaxLength,
                         std::wstring& Psw) {
  // Held through the whole dialog so no other thread unloads the library between the wrapper
  // calls.
  std::lock_guard<std::recursive_mutex> G(NvVK().Lock);
  TNvVKForm Form = nullptr;
  // Each step runs only while the previous one returned 0; the first non-zero code is the result.
  int32_t Result = NvVKNewForm(Form);
  if (Result == 0) Result = NvVKSetParamData(Form, kParamPrompt, 1, kPassField, PromptLine.c_str());
  if (Result == 0 && MaxLength != -1)
    Result = NvVKSetParamData(Form, kParamMaxLength, MaxLength, kPassField, nullptr);
  if (Result == 0)
    Result = NvVKSetParamData(Form, kParamFileKey, 0, nullptr, bFileKey ? L"TRUE" : L"FALSE");
  if (Result == 0) Result = NvVKSetParamData(Form, kParamTitle, 0, nullptr, Caption.c_str());
  if (Result == 0) Result = NvVKSetParamData(Form, kParamHint, 0, nullptr, Hint.c_str());
  if (Result == 0) Result = NvVKShow(Form);
  if (Result == 0) {
    int32_t Length = 0;
    // The first call, without a buffer, asks for the length; the second fills the buffer.
    Result = NvVKGetInputValue(Form, kPassField, nullptr, Length);
    if (Result == 0) {
      if (Length < 0) Length = 0;
      // One character more than asked for: a length that counts the
      // terminating zero and one that does not both fit.
      std::vector<wchar_t> Buffer(static_cast<size_t>(Length) + 1, L'\0');
      int32_t Filled = Length;
      Result = NvVKGetInputValue(Form, kPassField, Buffer.data(), Filled);
      if (Result == 0) {
        // The terminator goes at Length whatever Filled came back as, so the text never runs past
        // the buffer.
        Buffer[static_cast<size_t>(Length)] = L'\0';
        Wipe(Psw);
        Psw.assign(Buffer.data());
      }
      SecureZeroMemory(Buffer.data(), Buffer.size() * sizeof(wchar_t));
    }
  }
  // Closed and unloaded on every path, so the next dialog loads the library again.
  NvVKClose(Form);
  UnloadNvVK();
  return Result;
}

bool LoadNvVK() {
  TNvVK& V = NvVK();
  std::lock_guard<std::recursive_mutex> G(V.Lock);
  if (V.Module) return true;
  const std::wstring Self = GetThisModuleFileName();
  const size_t Cut = Self.find_last_of(L"\\/");
  if (Cut != std::wstring::npos) {
    // First choice: the file beside this module, tried only if it exists and is not a folder.
    const std::wstring Beside = Self.substr(0, Cut + 1) + kNvVKName;
    const DWORD Attr = GetFileAttributesW(Beside.c_str());
    if (Attr != INVALID_FILE_ATTRIBUTES && (Attr & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      // The error mode is changed only around the load so a failing load shows no error box, then
      // restored.
      const UINT OldMode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
      // LOAD_WITH_ALTERED_SEARCH_PATH lets the library's own dependencies resolve from its folder.
      HMODULE H = LoadLibraryExW(Beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      SetErrorMode(OldMode);
      if (H != nullptr) {
        V.Module = TLibraryModule(H);
        return true;
      }
    }
  }
  // The library receives passwords: the current folder never serves it.
  if (HMODULE H = NvLoadLibrary(kNvVKName)) {
    V.Module = TLibraryModule(H);
    return true;
  }
  return false;
}

void UnloadNvVK() {
  TNvVK& V = NvVK();
  std::lock_guard<std::recursive_mutex> G(V.Lock);
  V.Module.Reset();
}

// --- Wrong-password bookkeeping -------------------------------------------------

void TMProDLL::InitKeyPasswordState() {
  // Clears the object's flag and the shared pending state together.
  FBadKeyPasswordFlag = false;
  TPasswordState& S = State();
  std::lock_guard<std::mutex> G(S.Lock);
  Wipe(S.LastPasswordKeyPath);
  S.BadPasswordPending = false;
}

void TMProDLL::SetKeyPasswordState() {
  TPasswordState& S = State();
  std::lock_guard<std::mutex> G(S.Lock);
  // A pending mark only ever sets the object's flag, never clears it; the remembered path and the
  // mark are dropped either way.
  if (S.BadPasswordPending) FBadKeyPasswordFlag = true;
  Wipe(S.LastPasswordKeyPath);
  S.BadPasswordPending = false;
}

void SetOnChangePassword(bool Value) {
  TPasswordState& S = State();
  std::lock_guard<std::mutex> G(S.Lock);
  S.OnChangePassword = Value;
}

std::string GetLastPasswordKeyPath() {
  TPasswordState& S = State();
  std::lock_guard<std::mutex> G(S.Lock);
  return S.LastPasswordKeyPath;
}

bool GetBadPasswordPending() {
  TPasswordState& S = State();
  std::lock_guard<std::mutex> G(S.Lock);
  return S.BadPasswordPending;
}
