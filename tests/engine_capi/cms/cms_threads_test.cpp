// Worker threads for token providers: only with the need-thread flag and a
// provider whose name contains "TOKEN" (any letter case) does the call move to
// a worker, and the caller's window messages keep being handled meanwhile.
// rsaenh is registered under token-like names in the test prefix.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "BindingTestUtil.h"
#include "capi2_h.h"

namespace {

const wchar_t kTokenProv[] = L"SB Test TOKEN Provider";
const wchar_t kLowerTokenProv[] = L"SB test eToken provider";
const wchar_t kPlainProv[] = L"Microsoft Enhanced Cryptographic Provider v1.0";

std::atomic<DWORD> GCallThread{0};
std::atomic<int> GTimerTicks{0};
DWORD GSleepMs = 0;
// Above 0: the slow signing lasts until the caller has handled that many
// timer messages (a minute at most) instead of GSleepMs.
std::atomic<int> GUntilTicks{0};

BOOL WINAPI SlowSignMessage(PCRYPT_SIGN_MESSAGE_PARA, BOOL, DWORD, const BYTE**, DWORD*, BYTE*, DWORD* pcb) {
  GCallThread = GetCurrentThreadId();
  if (GUntilTicks > 0) {
    for (const ULONGLONG End = GetTickCount64() + 60000; GTimerTicks < GUntilTicks && GetTickCount64() < End;)
      Sleep(10);
  } else {
    Sleep(GSleepMs);
  }
  if (pcb && *pcb == 1) {  // asks for a failure
    SetLastError(static_cast<DWORD>(NTE_BAD_KEYSET));
    return FALSE;
  }
  if (pcb) *pcb = 42;
  return TRUE;
}

BOOL WINAPI SlowImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY* phKey) {
  GCallThread = GetCurrentThreadId();
  Sleep(GSleepMs);
  *phKey = 77;
  return TRUE;
}

// rsaenh under GOST provider names of type 80 (the SafeTouch readers hold
// GOST keys), with and without "TOKEN".
const wchar_t kGostTokenProv[] = L"SB Test GOST TOKEN Provider";
const wchar_t kGostProv[] = L"SB Test GOST Provider";

// A SafeTouch reader's part of the request hash. The hash is made as SHA-1
// whatever GOST algorithm is asked for (rsaenh has none); the reader
// parameter (20, one byte 1) is taken, or refused when GReaderFails.
std::atomic<ALG_ID> GAskedHash{0};
BOOL WINAPI ReaderCreateHash(HCRYPTPROV hProv, ALG_ID Alg, HCRYPTKEY, DWORD, HCRYPTHASH* phHash) {
  GAskedHash = Alg;
  return CryptCreateHash(hProv, CALG_SHA1, 0, 0, phHash);
}
std::atomic<bool> GReaderFails{false};
BOOL WINAPI ReaderSetHashParam(HCRYPTHASH, DWORD dwParam, const BYTE* pbData, DWORD) {
  GCallThread = GetCurrentThreadId();
  Sleep(GSleepMs);
  if (GReaderFails || dwParam != 20 || !pbData || *pbData != 1) {
    SetLastError(static_cast<DWORD>(NTE_BAD_TYPE));
    return FALSE;
  }
  return TRUE;
}

LRESULT CALLBACK TickProc(HWND W, UINT M, WPARAM P, LPARAM L) {
  if (M == WM_TIMER) ++GTimerTicks;
  return DefWindowProcW(W, M, P, L);
}

// A message-only window with a 100 ms timer on the test's thread.
class TTicker {
 public:
  TTicker() {
    WNDCLASSW C{};
    C.lpfnWndProc = TickProc;
    C.hInstance = GetModuleHandleW(nullptr);
    C.lpszClassName = L"SbCmsTicker";
    RegisterClassW(&C);
    FWnd = CreateWindowExW(0, C.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, C.hInstance, nullptr);
    SetTimer(FWnd, 1, 100, nullptr);
    GTimerTicks = 0;
  }
  ~TTicker() {
    KillTimer(FWnd, 1);
    DestroyWindow(FWnd);
  }
  bool Ok() const { return FWnd != nullptr; }

 private:
  HWND FWnd = nullptr;
};

class CapiThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ExpectProviderAlias(kTokenProv, PROV_RSA_AES);
    ExpectProviderAlias(kLowerTokenProv, PROV_RSA_FULL);
    ExpectProviderAlias(kGostTokenProv, 80);
    ExpectProviderAlias(kGostProv, 80);
  }
};

TEST_F(CapiThreads, OnlyTheFlagWithATokenNameMovesTheCallToAWorker) {
  struct {
    const wchar_t* Provider;
    bool Flag;
    bool Worker;
  } Cases[] = {
      {kTokenProv, true, true},
      {kLowerTokenProv, true, true},
      {kTokenProv, false, false},
      {kPlainProv, true, false},
  };
  GSleepMs = 0;
  for (auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << "flag " << C.Flag << " provider index " << (&C - Cases));
    TCryptoAPI20_DLL B(C.Provider, 0, 0);
    ASSERT_TRUE(B.FIsSelectedProviderLoaded);
    EXPECT_EQ(B.ImportNeedThreadFlag(C.Flag), 0);
    EXPECT_EQ(B.IsThreadedTokenProvider(), C.Worker);
    B.FCryptSignMessage = &SlowSignMessage;
    B.FCryptImportKey = &SlowImportKey;

    GCallThread = 0;
    DWORD Size = 0;
    int32_t Error = -5;
    EXPECT_TRUE(B.CryptSignMessageInThread(nullptr, TRUE, 0, nullptr, nullptr, nullptr, &Size, Error));
    EXPECT_EQ(Size, 42u);
    EXPECT_EQ(Error, 0);
    EXPECT_EQ(GCallThread != GetCurrentThreadId(), C.Worker);

    GCallThread = 0;
    HCRYPTKEY Key = 0;
    EXPECT_TRUE(B.CryptImportKeyInThread(B.FProviderHandle.Get(), nullptr, 0, 0, 0, &Key));
    EXPECT_EQ(Key, 77u);
    EXPECT_EQ(GCallThread != GetCurrentThreadId(), C.Worker);
  }
}

// A provider that does every step of the GOST key transfer: the handles are
// numbers, the blobs eight bytes. The key import records its thread and the
// key it was given for unwrapping.
namespace transfer {
std::atomic<HCRYPTKEY> GImportedWith{0};
HCRYPTKEY GNextKey = 100;
BOOL WINAPI Acquire(HCRYPTPROV* p, LPCWSTR, LPCWSTR, DWORD, DWORD) {
  *p = 9;
  return TRUE;
}
BOOL WINAPI GenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY* k) {
  *k = ++GNextKey;
  return TRUE;
}
BOOL WINAPI GetKeyParam(HCRYPTKEY, DWORD, BYTE* d, DWORD* n, DWORD) {
  if (d) std::memset(d, 1, *n);
  *n = 4;
  return TRUE;
}
BOOL WINAPI SetKeyParam(HCRYPTKEY, DWORD, const BYTE*, DWORD) { return TRUE; }
BOOL WINAPI ExportKey(HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE* d, DWORD* n) {
  if (d) std::memset(d, 2, 8);
  *n = 8;
  return TRUE;
}
BOOL WINAPI ImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY With, DWORD, HCRYPTKEY* k) {
  GCallThread = GetCurrentThreadId();
  GImportedWith = With;
  *k = ++GNextKey;
  return TRUE;
}
BOOL WINAPI SetProvParam(HCRYPTPROV, DWORD, const BYTE*, DWORD) { return TRUE; }
BOOL WINAPI DestroyKey(HCRYPTKEY) { return TRUE; }
BOOL WINAPI ReleaseContext(HCRYPTPROV, DWORD) { return TRUE; }
}  // namespace transfer

// The GOST key transfer into a token imports the wrapped pair through the
// worker (its last import, unwrapped with the receiver's agreed key), and on
// the calling thread for other providers.
TEST_F(CapiThreads, KeyTransferIntoATokenImportsOnTheWorker) {
  for (const bool Token : {true, false}) {
    SCOPED_TRACE(Token ? "token provider" : "plain provider");
    TCryptoAPI20_DLL B(Token ? kTokenProv : kPlainProv, 0, 0);
    ASSERT_TRUE(B.FIsSelectedProviderLoaded);
    B.ImportNeedThreadFlag(true);
    const auto SavedRelease = B.FCryptReleaseContext;
    const auto SavedDestroy = B.FCryptDestroyKey;
    B.FCryptAcquireContext = &transfer::Acquire;
    B.FCryptGenKey = &transfer::GenKey;
    B.FCryptGetKeyParam = &transfer::GetKeyParam;
    B.FCryptSetKeyParam = &transfer::SetKeyParam;
    B.FCryptExportKey = &transfer::ExportKey;
    B.FCryptImportKey = &transfer::ImportKey;
    B.FCryptSetProvParam = &transfer::SetProvParam;
    B.FCryptDestroyKey = &transfer::DestroyKey;
    B.FCryptReleaseContext = &transfer::ReleaseContext;
    transfer::GNextKey = 100;
    GCallThread = 0;
    HCRYPTKEY Key = 0;
    ASSERT_EQ(B.GenerateKeyAndWriteItInContext(7, AT_KEYEXCHANGE, 0, &Key), 0);
    // Keys made: 101 new pair, 102 receiver, 103 sender, 104 receiver's
    // agreed key, 105 sender's agreed key; 106 is the imported pair.
    EXPECT_EQ(Key, 106u);
    EXPECT_EQ(transfer::GImportedWith.load(), 104u);
    EXPECT_EQ(GCallThread != GetCurrentThreadId(), Token);
    // The binding's own slots back before the object releases its provider.
    B.FCryptReleaseContext = SavedRelease;
    B.FCryptDestroyKey = SavedDestroy;
  }
}

TEST_F(CapiThreads, CallerHandlesItsWindowMessagesWhileTheWorkerSigns) {
  TTicker Ticker;
  ASSERT_TRUE(Ticker.Ok());
  TCryptoAPI20_DLL B(kTokenProv, 0, 0);
  B.ImportNeedThreadFlag(true);
  B.FCryptSignMessage = &SlowSignMessage;
  // The worker signs until the caller has handled two timer messages (it
  // handles them between its waits for the worker).
  GUntilTicks = 2;
  DWORD Size = 0;
  int32_t Error = -5;
  ASSERT_TRUE(B.CryptSignMessageInThread(nullptr, TRUE, 0, nullptr, nullptr, nullptr, &Size, Error));
  GUntilTicks = 0;
  EXPECT_EQ(Size, 42u);
  EXPECT_GE(GTimerTicks.load(), 2);

  // Without a worker the caller is blocked: no timer message is handled.
  B.ImportNeedThreadFlag(false);
  GTimerTicks = 0;
  GSleepMs = 700;
  ASSERT_TRUE(B.CryptSignMessageInThread(nullptr, TRUE, 0, nullptr, nullptr, nullptr, &Size, Error));
  EXPECT_EQ(GTimerTicks.load(), 0);
}

TEST_F(CapiThreads, SigningFailureIsMappedOnTheThreadThatMadeTheCall) {
  TDebugLines Log;
  GSleepMs = 0;
  for (bool Flag : {true, false}) {
    TCryptoAPI20_DLL B(kTokenProv, 0, 0);
    B.ImportNeedThreadFlag(Flag);
    B.FCryptSignMessage = &SlowSignMessage;
    Log.Clear();
    DWORD Size = 1;  // the stand-in fails
    int32_t Error = 0;
    EXPECT_FALSE(B.CryptSignMessageInThread(nullptr, TRUE, 0, nullptr, nullptr, nullptr, &Size, Error));
    EXPECT_EQ(Error, static_cast<int32_t>(NTE_BAD_KEYSET));
    const std::wstring Where = Flag ? L"CryptSignMessageThread.Execute - FCryptSignMessage"
                                    : L"CryptSignMessageInThread - FCryptSignMessage";
    bool Logged = false;
    for (const std::wstring& L : Log.Lines()) Logged = Logged || L.find(Where) != std::wstring::npos;
    EXPECT_TRUE(Logged);
  }
}

// The reader's request hash goes to the worker under the same rule, and the
// hash routine's code comes back from either thread.
TEST_F(CapiThreads, SafeTouchRequestHashRunsOnTheWorkerForTokenProviders) {
  BYTE Name[] = {0x30, 0x00};  // an empty Name
  BYTE Key[] = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03};
  char RsaOid[] = szOID_RSA_RSA;
  CERT_REQUEST_INFO Info{};
  Info.Subject = {sizeof Name, Name};
  Info.SubjectPublicKeyInfo.Algorithm.pszObjId = RsaOid;
  Info.SubjectPublicKeyInfo.PublicKey = {sizeof Key, Key, 0};
  struct {
    const wchar_t* Provider;
    bool Flag;
    bool Worker;
  } Cases[] = {{kGostTokenProv, true, true}, {kGostTokenProv, false, false}, {kGostProv, true, false}};
  GSleepMs = 0;
  for (auto& C : Cases)
    for (bool Fails : {false, true}) {
      SCOPED_TRACE(testing::Message() << "case " << (&C - Cases) << (Fails ? ", reader refuses" : ""));
      TCryptoAPI20_DLL B(C.Provider, 0, 0);
      ASSERT_TRUE(B.FIsSelectedProviderLoaded);
      B.ImportNeedThreadFlag(C.Flag);
      B.FCryptCreateHash = &ReaderCreateHash;
      B.FCryptSetHashParam = &ReaderSetHashParam;
      GReaderFails = Fails;
      GCallThread = 0;
      GAskedHash = 0;
      EXPECT_EQ(B.HashRequestOnGenerateKeyForSafeTouchInThread(B.FProviderHandle.Get(), &Info),
                Fails ? static_cast<int32_t>(NTE_BAD_TYPE) : 0);
      EXPECT_EQ(GAskedHash.load(), static_cast<ALG_ID>(0x8021));  // GOST R 34.11-2012, 256 bits, of type 80
      ASSERT_NE(GCallThread.load(), 0u);
      EXPECT_EQ(GCallThread != GetCurrentThreadId(), C.Worker);
    }
  GReaderFails = false;
}

}  // namespace
