#pragma once
// capi2_threads: the worker threads on which single CryptoAPI calls run for
// token providers while the calling thread keeps the host's window messages
// moving (TCryptoAPI20_DLL's ...InThread methods).
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>

class TCryptoAPI20_DLL;

// Lets the thread's pending window messages be handled (the host's message
// queue keeps running while the thread waits).
void ProcessPendingMessages();

// A thread that makes one call (Execute) on a thread of its own. It is
// created suspended and is not freed on termination: the waiting caller owns
// the object. No exception leaves Execute's thread.
class TCapiWorkerThread {
 public:
  TCapiWorkerThread() = default;
  virtual ~TCapiWorkerThread();
  TCapiWorkerThread(const TCapiWorkerThread&) = delete;
  TCapiWorkerThread& operator=(const TCapiWorkerThread&) = delete;

  // Creates the thread suspended and starts it; false when it cannot be made.
  bool Start();
  // Waits for the thread in 500 ms steps, handling the calling thread's
  // window messages between the steps; no overall time limit.
  void WaitProcessingMessages();
  DWORD ThreadId() const { return FThreadId; }

  TCryptoAPI20_DLL* CryptoAPI20_DLL = nullptr;

 protected:
  virtual void Execute() = 0;

 private:
  static DWORD WINAPI ThreadProc(void* Self);
  HANDLE FHandle = nullptr;
  DWORD FThreadId = 0;
};

// CryptImportKey on the worker.
class TImportKeyThread : public TCapiWorkerThread {
 public:
  HCRYPTPROV phProv = 0;
  const BYTE* pbData = nullptr;
  DWORD dwDataLen = 0;
  HCRYPTKEY hPubKey = 0;
  DWORD dwFlags = 0;
  HCRYPTKEY* phKey = nullptr;
  BOOL bResult = FALSE;

 protected:
  void Execute() override;
};

// The request hash of a SafeTouch reader (CalculateHashForSafeTouch) on the
// worker; ErrorCode is that routine's result.
class THashRequestForSafeTouchThread : public TCapiWorkerThread {
 public:
  HCRYPTPROV Crypto = 0;
  const CERT_REQUEST_INFO* CertReqInfo = nullptr;
  int32_t ErrorCode = 0;

 protected:
  void Execute() override;
};

// CryptSignMessage on the worker; LastError is the mapped error of the worker
// (0 on success).
class TCryptSignMessageThread : public TCapiWorkerThread {
 public:
  PCRYPT_SIGN_MESSAGE_PARA pSignPara = nullptr;
  BOOL fDetachedSignature = FALSE;
  DWORD cToBeSigned = 0;
  const BYTE** rgpbToBeSigned = nullptr;
  DWORD* rgcbToBeSigned = nullptr;
  BYTE* pbSignedBlob = nullptr;
  DWORD* pcbSignedBlob = nullptr;
  BOOL bResult = FALSE;
  int32_t LastError = 0;

 protected:
  void Execute() override;
};
