// Key generation of TMPro2xCryptoEngine: a new key pair with its request
// (to the request file, or as PEM text to the host), and the two halves of a
// remote generation: the start makes the key pair and hands the host a
// signed request, the finish takes the certificate issued for it and makes
// it the current one.
//
// The host keeps the step between the calls: 0 (subject of the current
// certificate, request sent as a transfer), 10 (subject from the parameters)
// or 20 (subject of the current certificate, the request and the certificate
// as plain PEM text). A phase that did its work leaves 1; one that had
// nothing to do adds 2.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "ExtLibs.h"
#include "RGenUtil.h"
#include "SysUtils.h"
#include "ce_mpro.h"
#include "ce_mpro_files.h"

namespace {

const wchar_t kOpGenerateNewSEK[] = L"GenerateNewSEK";
const wchar_t kOpRequestForNewKey[] = L"ExportRequestForNewKey";
const wchar_t kOpStartEx[] = L"RemoteGenerateStartEx";
const wchar_t kOpFinishEx[] = L"RemoteGenerateFinishEx";

const wchar_t kDefaultNewKeysPath[] = L"A:\\";
const wchar_t kDbgClearNewKeysPath[] = L"Clear NewKeysPath";
const wchar_t kRequestCopyName[] = L"Tmp_cert.pem";
const wchar_t kCerExtension[] = L".cer";

// The request buffer of the binding and what the host's buffer of the
// request export holds.
constexpr int32_t kRequestBufferSize = 8192;
constexpr int32_t kRequestExportCapacity = 12352;

// Entry steps of a remote generation and what a phase leaves.
constexpr int32_t kStepFromCertificate = 0;
constexpr int32_t kStepFromParams = 10;
constexpr int32_t kStepRaw = 20;
constexpr int32_t kStepDone = 1;
constexpr int32_t kStepSkipped = 2;

// Codes.
constexpr int32_t kBufferTooSmall = -117;
constexpr int32_t kRemoteDirError = -115;
constexpr int32_t kExchangeIOError = -116;
// The binding's "not finalized" answer, which key generation takes as done
// when a request came back.
constexpr int32_t kNotFinalized = -100;

bool IsEntryStep(int32_t Step) {
  return Step == kStepFromCertificate || Step == kStepFromParams || Step == kStepRaw;
}

bool FileExists(const std::wstring& Path) {
  const DWORD A = GetFileAttributesW(Path.c_str());
  return A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The folder part of a file name with its trailing "\" (empty when none).
std::wstring FolderOf(const std::wstring& File) {
  const size_t Cut = File.find_last_of(L"\\/:");
  return Cut == std::wstring::npos ? std::wstring() : File.substr(0, Cut + 1);
}

// The first PEM section of a request (the whole text when it has none).
std::string FirstPemSection(const char* Data, int32_t Size) {
  TPublicKeyBlockFields F;
  F.Data.assign(Data, static_cast<size_t>(Size));
  TMPro2xCryptoEngine::TrimBlockToPem(F);
  return F.Data;
}

}  // namespace

#define MPRO_DETAIL_ON_FAILURE(Binding, Result)                                     \
  do {                                                                              \
    if ((Result) != 0 && (Binding) != nullptr) PrintEngineDetailErrors(*(Binding)); \
  } while (0)

// ---- Local generation ----

int32_t TMPro2xCryptoEngine::GenerateNewSEK() {
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpGenerateNewSEK, [&]() -> int32_t {
    TMProKeyGenParams G;
    BuildKeyGenParams(G);
    G.RequestType = 0;
    if (G.NewKeysPath.empty()) G.NewKeysPath = kDefaultNewKeysPath;
    if (const int32_t r = GetBinding(B, false)) return r;
    std::wstring NewUID;
    return B->GenerateNewSEK(KeyDeadline(), G, true, NewUID);
  });
  MPRO_DETAIL_ON_FAILURE(B, Result);
  return Result;
}

int32_t TMPro2xCryptoEngine::GenerateNewSSK() { return GenerateNewSEK(); }

int32_t TMPro2xCryptoEngine::ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) {
  if (aData == nullptr) {
    aDataSize = kRequestExportCapacity;
    return 0;
  }
  if (aDataSize < kRequestExportCapacity) {
    aDataSize = kRequestExportCapacity;
    return kBufferTooSmall;
  }
  TMProDLL* B = nullptr;
  return Guarded(kOpRequestForNewKey, [&]() -> int32_t {
    if (const int32_t r = GetBinding(B, false)) return r;
    TMProKeyGenParams G;
    BuildKeyGenParams(G);
    if ((aFlags & 1) == 0) G.RequestType = 0;
    if (G.NewKeysPath.empty()) G.NewKeysPath = kDefaultNewKeysPath;
    std::vector<char> Request(static_cast<size_t>(kRequestBufferSize), '\0');
    int32_t Size = kRequestBufferSize;
    std::wstring NewUID;
    int32_t r = B->GenerateNewSEKBuffer(KeyDeadline(), G, Request.data(), Size, true, NewUID);
    if (r == kNotFinalized && Size > 0) r = 0;
    if (r != 0) {
      PrintEngineDetailErrors(*B);
      return r;
    }
    if (Size < 0 || Size > kRequestBufferSize) return kBufferTooSmall;
    std::string Text = FirstPemSection(Request.data(), Size);
    if ((aFlags & 2) != 0) {
      std::string Joined;
      JoinBase64Pair(G.TokenID, Text.data(), static_cast<int32_t>(Text.size()), Joined);
      if (Joined.size() > static_cast<size_t>(kRequestExportCapacity)) {
        aDataSize = static_cast<int32_t>(Joined.size());
        return kBufferTooSmall;
      }
      std::memcpy(aData, Joined.data(), Joined.size());
      aDataSize = static_cast<int32_t>(Joined.size());
      return 0;
    }
    // A PEM request of at most 8192 bytes and its zero fit the capacity.
    std::memcpy(aData, Text.c_str(), Text.size() + 1);
    aDataSize = static_cast<int32_t>(Text.size());
    return 0;
  });
}

// ---- Remote generation ----

int32_t TMPro2xCryptoEngine::RemoteGenerateStart(char*) { return -1; }
int32_t TMPro2xCryptoEngine::RemoteGenerateFinish(char*) { return -1; }
int32_t TMPro2xCryptoEngine::TransPrivateKeyFromFileToTM() { return 0; }
int32_t TMPro2xCryptoEngine::TransSignatureFromFileToTM() { return 0; }

int32_t TMPro2xCryptoEngine::RemoteGenerateStartEx(wchar_t*, char* aPublicKeyTransfer, int32_t& aStep) {
  if (aPublicKeyTransfer == nullptr) return kBadArgument;
  // GetCurrentUID writes up to GetMaxUIDLength characters and the zero.
  const int32_t UIDChars = std::max(GetMaxCryptoParamValueLength(), GetMaxUIDLength());
  std::vector<wchar_t> UID(static_cast<size_t>(UIDChars) + 1, L'\0');
  int32_t Result = GetCurrentUID(UID.data());
  if (Result == 0) {
    Result = RemoteGenerateRequest(aStep >= kStepFromParams && aStep < kStepRaw, aStep >= kStepRaw,
                                   aPublicKeyTransfer);
    if (Result == 0) {
      aStep = kStepDone;
      return 0;
    }
    if (Result != kRemoteDirError) return Result;
  }
  // No own certificate yet: nothing to renew at the first step.
  if (!IsEntryStep(aStep)) return Result;
  aStep += kStepSkipped;
  ResetAllKeys();
  return 0;
}

int32_t TMPro2xCryptoEngine::RemoteGenerateRequest(bool ChangeSubj, bool Raw, char* aPublicKeyTransfer) {
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpStartEx, [&]() -> int32_t {
    if (const int32_t r = GetBinding(B, false)) return r;
    std::wstring OwnUID;
    if (const int32_t r = B->GetCurrentUID(OwnUID)) return r;
    TMProKeyGenParams G;
    BuildKeyGenParams(G);
    if (!Raw) {
      SendDebug(kDbgClearNewKeysPath);
      G.NewKeysPath.clear();
    }
    std::vector<char> Request(static_cast<size_t>(kRequestBufferSize), '\0');
    int32_t Size = kRequestBufferSize;
    std::wstring NewUID;
    int32_t r = B->GenerateNewSEKBuffer(KeyDeadline(), G, Request.data(), Size, ChangeSubj, NewUID);
    if (r == kNotFinalized && Size > 0) r = 0;
    if (r != 0) return r;
    if (Size < 0 || Size > kRequestBufferSize) return kBufferTooSmall;

    // A copy of the request beside the current certificate, for the host.
    const std::wstring Current = ExpandRootMacro(Param(kMpCurrentCert));
    if (!Current.empty() && !WriteBufferToFile(FolderOf(Current) + kRequestCopyName, Request.data(), Size))
      SendDebug(std::wstring(L"RemoteGenerateStartEx: the request copy was not written beside ") + Current);

    if (!Raw) return BuildTransfer(NewUID, Request.data(), Size, aPublicKeyTransfer);
    const std::string Text = FirstPemSection(Request.data(), Size);
    if (Text.size() + 1 > static_cast<size_t>(GetMaxPublicKeyTransferSize())) return kBufferTooSmall;
    std::memcpy(aPublicKeyTransfer, Text.c_str(), Text.size() + 1);
    return 0;
  });
  MPRO_DETAIL_ON_FAILURE(B, Result);
  return Result;
}

int32_t TMPro2xCryptoEngine::RemoteGenerateFinishEx(char* aPublicKeyTransfer, int32_t& aStep) {
  if (aPublicKeyTransfer == nullptr) return kBadArgument;
  return Guarded(kOpFinishEx, [&]() -> int32_t {
    const std::wstring CurrentFile = ExpandRootMacro(Param(kMpCurrentCert));
    if (!CurrentFile.empty() && (aStep == kStepFromCertificate || aStep == kStepRaw)) {
      const std::wstring Folder = FolderOf(CurrentFile);
      if ((!Folder.empty() && !DirectoryExists(Folder)) || !FileExists(CurrentFile)) {
        aStep += kStepSkipped;
        return 0;
      }
    }
    const bool Raw = aStep >= kStepRaw;
    std::string Cert;
    std::wstring Name;
    if (Raw) {
      // The certificate text itself, up to the host buffer's size.
      Cert.assign(aPublicKeyTransfer,
                  strnlen(aPublicKeyTransfer, static_cast<size_t>(GetMaxPublicKeyTransferSize())));
    } else {
      TPublicKeyBlockFields Block;
      if (const int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, Block)) return r;
      Cert = Block.Data;
      Name = AnsiToWide(Block.Name);
    }
    if (Cert.empty()) return kBadArgument;
    const int32_t CertSize = static_cast<int32_t>(Cert.size());

    TMProDLL* B = nullptr;
    if (const int32_t r = GetBinding(B, false)) return r;

    if (!CurrentFile.empty()) {
      // A plain certificate has no block name: its copy is named by the
      // certificate's own UID.
      if (Raw) {
        std::wstring SN, CN;
        if (const int32_t r = B->ParseCertificate(Cert.data(), CertSize, Name, SN, CN)) return r;
      }
      if (!mprofiles::IsFileNameUID(Name)) return kExchangeIOError;
      const std::wstring Copy = ExpandRootMacroWithSlash(Param(kMpCertDir)) + Name + kCerExtension;
      if (!WriteBufferToFile(Copy, Cert.data(), CertSize)) return kExchangeIOError;
    }

    if (const int32_t r = B->CertificateBufAndPSePrivateKeysMatch(Cert.data(), CertSize)) return r;

    if (!CurrentFile.empty()) {
      // The new certificate replaces the file whole or not at all.
      if (!WriteBufferToFile(CurrentFile, Cert.data(), CertSize)) return kExchangeIOError;
      ResetAllKeys();
      UpdateCertCashByBuffer(Cert.data(), CertSize);
    } else {
      B->LoadSelfCertificate(Cert.data(), CertSize);
    }
    aStep = kStepDone;
    return 0;
  });
}
