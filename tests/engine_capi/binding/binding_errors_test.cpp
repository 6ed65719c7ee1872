// Error mapping and failure lines, the two locks and their order, the
// show-info callback, and the message-parameter and verify-context helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "../../common/EphemeralKeys.h"
#include "BindingTestUtil.h"
#include "capi2_h.h"

namespace {

// The table traces LastErrorOrCode. A last error of 0 returns Default and logs "replaced by". A
// nonzero error is returned as a signed int32 and logged with its system text; for example
// NTE_BAD_KEYSET, 0x80090016, reads as -2146893802.
TEST(CapiErrors, LastErrorOrCodeAnswersTheWindowsErrorOrTheDefaultWithItsLine) {
  TCryptoAPI20_DLL B(L"", 0, 0);
  struct { DWORD LastError; int32_t Default; int32_t Result; std::wstring Line; } Cases[] = {
      {0, 81, 81, L"Error 0 replaced by 81: Ctx - CryptFoo"},
      {0, 7, 7, L"Error 0 replaced by 7: Ctx - CryptFoo"},
      {ERROR_ACCESS_DENIED, 81, 5, L"Error 5: Ctx - CryptFoo. " + SystemText(ERROR_ACCESS_DENIED)},
      {static_cast<DWORD>(NTE_BAD_KEYSET), 81, -2146893802,
       L"Error -2146893802: Ctx - CryptFoo. " + SystemText(static_cast<DWORD>(NTE_BAD_KEYSET))},
  };
  for (auto& C : Cases) {
    // A fresh TDebugLines for each case clears the list, so exactly one line per call is expected.
    TDebugLines Log;
    SetLastError(C.LastError);
    EXPECT_EQ(B.LastErrorOrCode(L"Ctx - CryptFoo", C.Default), C.Result);
    ASSERT_EQ(Log.Lines().size(), 1u);
    EXPECT_EQ(Log.Lines()[0], C.Line);
  }
  // LogLastError logs even error 0 with its system text, and it returns the raw error instead of a
  // default.
  TDebugLines Log;
  SetLastError(0);
  EXPECT_EQ(B.LogLastError(L"Ctx"), 0);
  EXPECT_EQ(Log.Lines().at(0), L"Error 0: Ctx. " + SystemText(0));
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(B.LogLastError(L"Ctx"), 2);
}

TEST(CapiErrors, CngStatusHelpers) {
  // Only negative statuses count as failures: 0, 1 and INT32_MAX pass, while -1, NTE_BAD_KEYSET
  // and INT32_MIN fail.
  for (int32_t S : {0, 1, 0x7FFFFFFF}) EXPECT_FALSE(NCryptFailed(S)) << S;
  for (int32_t S : {-1, static_cast<int32_t>(NTE_BAD_KEYSET), INT32_MIN}) EXPECT_TRUE(NCryptFailed(S)) << S;
  TDebugLines Log;
  const int32_t Code = static_cast<int32_t>(NTE_BAD_KEYSET);
  // LogNCryptError hands back the status it was given, so a caller can log and return it in one
  // step.
  EXPECT_EQ(LogNCryptError(L"Translate", Code), Code);
  ASSERT_EQ(Log.Lines().size(), 1u);
  EXPECT_EQ(Log.Lines()[0], L"Error -2146893802: Translate. " + SystemText(static_cast<DWORD>(Code)));
}

TEST(CapiLocks, KeyOperationLogsAndTheObjectLockIsReentrant) {
  TCryptoAPI20_DLL B(L"", 0, 0);
  TDebugLines Log;
  {
    TCapiKeyOperationGuard Guard(B);
    // Holding both locks, clearing takes the object lock once more.
    B.ClearGlobalObjects();
    B.ClearSecretKeyAndCurrentCert();
  }
  auto Lines = Log.Lines();
  ASSERT_GE(Lines.size(), 3u);
  // The guard logs one line before it waits for the lock and another once it holds it; its end
  // line is the last one, after any lines the clear calls wrote.
  EXPECT_EQ(Lines[0], L"StartKeyOperation try Critic.BeginWrite");
  EXPECT_EQ(Lines[1], L"StartKeyOperation Critic.BeginWrite");
  EXPECT_EQ(Lines.back(), L"EndKeyOperation Critic.EndWrite");
  // Both locks are free again: another thread gets them at once.
  auto Other = std::async(std::launch::async, [&] {
    // A recursive mutex lets its owning thread lock it again, so the check that both locks are
    // free has to run on another thread.
    bool Object = B.CryptoApiKeyOperation.try_lock();
    if (Object) B.CryptoApiKeyOperation.unlock();
    bool Unit = CapiUnitLock().try_lock();
    if (Unit) CapiUnitLock().unlock();
    return Object && Unit;
  });
  EXPECT_TRUE(Other.get());
}

// Three threads take the locks in the orders the binding uses: both through the guard, or the unit
// lock alone. A lock-order inversion shows up as a thread that never finishes.
TEST(CapiLocks, KeyOperationsAndCertificateWorkOnTwoThreadsNeverDeadlock) {
  TCryptoAPI20_DLL B(L"", 0, 0);
  std::atomic<bool> Stop{false};
  std::atomic<int> Rounds{0};
  // Thread 1: key-wide operations (reset all keys).
  auto Keys = std::async(std::launch::async, [&] {
    while (!Stop) {
      TCapiKeyOperationGuard Guard(B);
      B.ClearGlobalObjects();
      ++Rounds;
    }
  });
  // Thread 2: store work that makes a certificate the user's certificate, which
  // clears the cached key: object lock before unit lock.
  auto Certs = std::async(std::launch::async, [&] {
    while (!Stop) {
      TCapiKeyOperationGuard Guard(B);
      B.ClearSecretKeyAndCurrentCert();
      ++Rounds;
    }
  });
  // Thread 3: store work under the unit lock alone.
  auto Stores = std::async(std::launch::async, [&] {
    while (!Stop) {
      std::lock_guard<std::recursive_mutex> Unit(CapiUnitLock());
      ++Rounds;
    }
  });
  // A while and some hundred rounds at least (a busy machine takes longer).
  const auto Start = std::chrono::steady_clock::now();
  // The loop waits for both 300 ms and 300 rounds, but gives up after 60 s, so a slow machine
  // still reaches a check.
  while ((std::chrono::steady_clock::now() - Start < std::chrono::milliseconds(300) || Rounds.load() < 300) &&
         std::chrono::steady_clock::now() - Start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Stop = true;
  for (auto* F : {&Keys, &Certs, &Stores}) {
    // A deadlocked thread cannot be joined, and the destructor of a std::async future would block
    // on it, so the process is ended with code 3 to avoid hanging the run.
    if (F->wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "deadlock";
      TerminateProcess(GetCurrentProcess(), 3);
    }
  }
  // The total is checked loosely: any progress beyond a few rounds shows that no thread stayed
  // blocked from the start.
  EXPECT_GT(Rounds.load(), 3);
}

// ShowInfo records its last call in these globals, and the test sets GShowInfoAnswer before each
// case.
int32_t GShowInfoAnswer = 0;
int32_t GShowInfoType = -1;
std::wstring GShowInfoText;
int32_t CO_STDCALL ShowInfo(int32_t aType, const wchar_t* aInfo) {
  GShowInfoType = aType;
  GShowInfoText = aInfo;
  return GShowInfoAnswer;
}

TEST(CapiShowInfo, ANonzeroAnswerRefusesWith92AndNoCallbackLetsGo) {
  // With no callback set, both the direct call and the check answer 0.
  SetCapiShowInfoFunc(nullptr);
  EXPECT_EQ(CallCapiShowInfoFunc(1, L"x"), 0);
  EXPECT_EQ(CapiCheckShowInfo(1, L"CN=Test"), 0);
  SetCapiShowInfoFunc(&ShowInfo);
  // Any nonzero answer, a negative one included, makes CapiCheckShowInfo refuse with 92; only 0
  // lets it pass.
  struct { int32_t Answer; int32_t Result; } Cases[] = {{0, 0}, {1, 92}, {-1, 92}, {7, 92}};
  for (auto& C : Cases) {
    GShowInfoAnswer = C.Answer;
    GShowInfoType = -1;
    EXPECT_EQ(CapiCheckShowInfo(5, L"CN=Test, O=Org"), C.Result) << C.Answer;
    EXPECT_EQ(GShowInfoType, 5);
    EXPECT_EQ(GShowInfoText, L"CN=Test, O=Org");
  }
  // The callback is global, so it is reset to keep later tests in the process from reaching
  // ShowInfo.
  SetCapiShowInfoFunc(nullptr);
}

TEST(CapiHelpers, GetMsgParamAsksTheSizeRefusesAShortBufferAndCopies) {
  TCryptoAPI20_DLL B(L"", 0, 0);
  HCRYPTMSG Msg = B.FCryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_DATA, nullptr, nullptr, nullptr);
  ASSERT_NE(Msg, nullptr);
  TCapiMsg Owner(Msg, B.FCryptMsgClose);
  const BYTE Data[] = {'a', 'b', 'c'};
  ASSERT_TRUE(B.FCryptMsgUpdate(Msg, Data, sizeof Data, TRUE));
  int32_t Size = 0;
  // A null buffer asks only for the size; the encoded content wraps the three data bytes, so it is
  // longer than 3 and ends with 'c'.
  ASSERT_EQ(B.GetMsgParam(Msg, CMSG_CONTENT_PARAM, 0, nullptr, Size), 0);
  ASSERT_GT(Size, 3);
  std::vector<BYTE> Buf(Size);
  int32_t Short = Size - 1;
  // A buffer one byte short is refused with 5, and the needed size is written back for the second
  // call.
  EXPECT_EQ(B.GetMsgParam(Msg, CMSG_CONTENT_PARAM, 0, Buf.data(), Short), 5);
  EXPECT_EQ(Short, Size);
  int32_t Full = Size;
  EXPECT_EQ(B.GetMsgParam(Msg, CMSG_CONTENT_PARAM, 0, Buf.data(), Full), 0);
  EXPECT_EQ(Full, Size);
  EXPECT_EQ(Buf[Size - 1], 'c');

  TDebugLines Log;
  int32_t Any = 0;
  // Parameter type 999 at index 3 is unknown to the message; the failure is logged as an "Error "
  // line naming the call with "999[3]" and the length.
  int32_t R = B.GetMsgParam(Msg, 999, 3, nullptr, Any);
  EXPECT_NE(R, 0);
  EXPECT_TRUE(Log.HasPrefix(L"Error ")) << R;
  bool Found = false;
  for (const auto& L : Log.Lines()) Found |= L.find(L"GetMsgParam - CryptMsgGetParam 999[3] len") != std::wstring::npos;
  EXPECT_TRUE(Found);
}

// Quirk seam: the provider refuses a named verify context (rsaenh does, on
// Windows as under Wine; CryptoPro allows it). The stand-in drops the name.
std::wstring GAcquiredName;
DWORD GAcquiredFlags = 0;
// Records the name and flags the binding asked for, then opens an unnamed verify context, since
// rsaenh refuses a named one.
BOOL WINAPI AcquireDroppingName(HCRYPTPROV* Prov, LPCWSTR Container, LPCWSTR Provider, DWORD Type, DWORD Flags) {
  GAcquiredName = Container ? Container : L"";
  GAcquiredFlags = Flags;
  return CryptAcquireContextW(Prov, nullptr, Provider, Type, CRYPT_VERIFYCONTEXT);
}

TEST(CapiHelpers, CreateVerContextWithSKeyMovesTheKeyIntoANewContext) {
  TCryptoAPI20_DLL B(L"", 0, 0);
  HCRYPTPROV Prov = 0;
  ASSERT_TRUE(B.FCryptAcquireContext(&Prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  HCRYPTKEY Key = 0;
  // CryptGenKey takes the key length in bits in the upper 16 bits of the flags; CRYPT_EXPORTABLE
  // lets the key be exported so it can move to another context.
  ASSERT_TRUE(B.FCryptGenKey(Prov, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &Key));
  DWORD PubSize = 0;
  // The public blob is kept so the test can later show that the new context holds the same pair.
  ASSERT_TRUE(B.FCryptExportKey(Key, 0, PUBLICKEYBLOB, 0, nullptr, &PubSize));
  std::vector<BYTE> Pub(PubSize);
  ASSERT_TRUE(B.FCryptExportKey(Key, 0, PUBLICKEYBLOB, 0, Pub.data(), &PubSize));
  B.FCryptDestroyKey(Key);

  // rsaenh refuses the named verify context; the key stays where it was.
  HCRYPTPROV Kept = Prov;
  // With the real acquire, the provider's NTE_BAD_FLAGS comes back unchanged and Prov is left
  // untouched.
  EXPECT_EQ(B.CreateVerContextWithSKey(Prov, AT_KEYEXCHANGE, L"Cont"), static_cast<int32_t>(NTE_BAD_FLAGS));
  EXPECT_EQ(Prov, Kept);

  // Only this object's slot is replaced; the system function stays as it is for everything else.
  B.FCryptAcquireContext = &AcquireDroppingName;
  const int32_t r = B.CreateVerContextWithSKey(Prov, AT_KEYEXCHANGE, L"Cont");
  ForgetEphemeralImports();
  ASSERT_EQ(r, 0);
  EXPECT_NE(Prov, Kept);
  EXPECT_EQ(GAcquiredFlags, static_cast<DWORD>(CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET));
  // Name: the container, the object's address, " (dd-mm-yyyy hh-nn-ss-z)".
  std::wstring Prefix = L"Cont" + std::to_wstring(reinterpret_cast<uintptr_t>(&B)) + L" (";
  // The name begins with the container, then the object's address in decimal, then " (".
  ASSERT_EQ(GAcquiredName.rfind(Prefix, 0), 0u) << GAcquiredName;
  std::wstring Stamp = GAcquiredName.substr(Prefix.size());
  // The stamp needs at least 22 characters: "dd-mm-yyyy" (10), a space, "hh-nn-ss" (8), "-", at
  // least one digit and ")". That places separators at 2, 5, 10, 13, 16 and 19.
  ASSERT_GE(Stamp.size(), 22u) << Stamp;
  EXPECT_EQ(Stamp[2], L'-');
  EXPECT_EQ(Stamp[5], L'-');
  EXPECT_EQ(Stamp[10], L' ');
  EXPECT_EQ(Stamp[13], L'-');
  EXPECT_EQ(Stamp[16], L'-');
  EXPECT_EQ(Stamp[19], L'-');
  EXPECT_EQ(Stamp.back(), L')');

  // The new context holds the same key pair.
  HCRYPTKEY Moved = 0;
  ASSERT_TRUE(B.FCryptGetUserKey(Prov, AT_KEYEXCHANGE, &Moved));
  DWORD Size2 = PubSize;
  std::vector<BYTE> Pub2(PubSize);
  ASSERT_TRUE(B.FCryptExportKey(Moved, 0, PUBLICKEYBLOB, 0, Pub2.data(), &Size2));
  EXPECT_EQ(Pub2, Pub);
  B.FCryptDestroyKey(Moved);
  B.FCryptReleaseContext(Prov, 0);
}

}  // namespace
