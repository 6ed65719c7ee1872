// Worker threads for token providers: when the host asks for them (the
// need-thread flag) and the provider is a token provider, single CryptoAPI
// calls that may wait on the token (message signing, key import, the request
// hash of a SafeTouch reader) run on a thread of their own while the calling thread keeps the host's window
// messages moving. Methods of TCryptoAPI20_DLL and their thread classes.
#include <string>

#include "DbugIntf.h"
#include "RGenUtil.h"
#include "capi2_h.h"
#include "capi2_threads.h"

namespace {

const wchar_t kSignDirect[] = L"CryptSignMessageInThread - FCryptSignMessage";
const wchar_t kSignWorker[] = L"CryptSignMessageThread.Execute - FCryptSignMessage";
const wchar_t kTokenWord[] = L"TOKEN";

constexpr DWORD kWaitStepMs = 500;

}  // namespace

// ------------------------------------------------------------ thread base

// A thread made suspended that runs Execute once; not freed on termination:
// the waiting caller owns the object and frees it after the wait.
TCapiWorkerThread::~TCapiWorkerThread() {
  if (FHandle) CloseHandle(FHandle);
}

bool TCapiWorkerThread::Start() {
  FHandle = CreateThread(nullptr, 0, &ThreadProc, this, CREATE_SUSPENDED, &FThreadId);
  if (!FHandle) return false;
  ResumeThread(FHandle);
  return true;
}

DWORD WINAPI TCapiWorkerThread::ThreadProc(void* Self) {
  // No exception leaves the thread.
  try {
    static_cast<TCapiWorkerThread*>(Self)->Execute();
  } catch (...) {
  }
  return 0;
}

void TCapiWorkerThread::WaitProcessingMessages() {
  while (WaitForSingleObject(FHandle, kWaitStepMs) != WAIT_OBJECT_0) ProcessPendingMessages();
}

void ProcessPendingMessages() {
  MSG Msg;
  while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
    if (Msg.message == WM_QUIT) {
      // Left for the host's own message loop.
      PostQuitMessage(static_cast<int>(Msg.wParam));
      return;
    }
    TranslateMessage(&Msg);
    DispatchMessageW(&Msg);
  }
}

// Runs Thread on a worker and waits for it; false when no thread could be
// started (the caller then makes the call itself).
static bool RunAndWait(TCapiWorkerThread& Thread) {
  if (!Thread.Start()) return false;
  Thread.WaitProcessingMessages();
  return true;
}

// ------------------------------------------------------------ thread classes

void TImportKeyThread::Execute() {
  bResult = CryptoAPI20_DLL->FCryptImportKey(phProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
}

void THashRequestForSafeTouchThread::Execute() {
  ErrorCode = CryptoAPI20_DLL->CalculateHashForSafeTouch(Crypto, CertReqInfo);
}

void TCryptSignMessageThread::Execute() {
  bResult = CryptoAPI20_DLL->FCryptSignMessage(pSignPara, fDetachedSignature, cToBeSigned, rgpbToBeSigned,
                                               rgcbToBeSigned, pbSignedBlob, pcbSignedBlob);
  // The error of this thread, mapped here, where it was raised.
  LastError = bResult ? 0 : CryptoAPI20_DLL->LastErrorOrCode(kSignWorker, CapiDefaultErrorCode);
}

// ------------------------------------------------------------ binding methods

int32_t TCryptoAPI20_DLL::ImportNeedThreadFlag(bool aFlag) {
  FNeedThreadFlag = aFlag;
  return 0;
}

bool TCryptoAPI20_DLL::IsThreadedTokenProvider() const {
  if (!FNeedThreadFlag) return false;
  return AsciiUpperCase(FProviderName).find(kTokenWord) != std::wstring::npos;
}

BOOL TCryptoAPI20_DLL::CryptImportKeyInThread(HCRYPTPROV phProv, const BYTE* pbData, DWORD dwDataLen,
                                              HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (IsThreadedTokenProvider()) {
    TImportKeyThread Thread;
    Thread.CryptoAPI20_DLL = this;
    Thread.phProv = phProv;
    Thread.pbData = pbData;
    Thread.dwDataLen = dwDataLen;
    Thread.hPubKey = hPubKey;
    Thread.dwFlags = dwFlags;
    Thread.phKey = phKey;
    if (RunAndWait(Thread)) return Thread.bResult;
  }
  return FCryptImportKey(phProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
}

int32_t TCryptoAPI20_DLL::HashRequestOnGenerateKeyForSafeTouchInThread(HCRYPTPROV Crypto,
                                                                       const CERT_REQUEST_INFO* CertReqInfo) {
  if (IsThreadedTokenProvider()) {
    THashRequestForSafeTouchThread Thread;
    Thread.CryptoAPI20_DLL = this;
    Thread.Crypto = Crypto;
    Thread.CertReqInfo = CertReqInfo;
    if (RunAndWait(Thread)) return Thread.ErrorCode;
  }
  return CalculateHashForSafeTouch(Crypto, CertReqInfo);
}

BOOL TCryptoAPI20_DLL::CryptSignMessageInThread(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                                                DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                                DWORD rgcbToBeSigned[], BYTE* pbSignedBlob, DWORD* pcbSignedBlob,
                                                int32_t& LastError) {
  if (IsThreadedTokenProvider()) {
    TCryptSignMessageThread Thread;
    Thread.CryptoAPI20_DLL = this;
    Thread.pSignPara = pSignPara;
    Thread.fDetachedSignature = fDetachedSignature;
    Thread.cToBeSigned = cToBeSigned;
    Thread.rgpbToBeSigned = rgpbToBeSigned;
    Thread.rgcbToBeSigned = rgcbToBeSigned;
    Thread.pbSignedBlob = pbSignedBlob;
    Thread.pcbSignedBlob = pcbSignedBlob;
    if (RunAndWait(Thread)) {
      LastError = Thread.LastError;
      return Thread.bResult;
    }
  }
  const BOOL Ok = FCryptSignMessage(pSignPara, fDetachedSignature, cToBeSigned, rgpbToBeSigned, rgcbToBeSigned,
                                    pbSignedBlob, pcbSignedBlob);
  LastError = Ok ? 0 : LastErrorOrCode(kSignDirect, CapiDefaultErrorCode);
  return Ok;
}
