// Certificates, CRLs, folders and reports of TMPro2xCryptoEngine: other
// parties' certificates in the certificates folder and the binding's public
// cache, CA certificates, revocation lists, the folders of a new subscriber,
// and the text reports of certificates and requests.
//
// UIDs name files here (u.cer, u.pem and their numbered backups u.NNN); a
// UID that would name a file outside its folder is refused. Every backup gets
// a number of its own, so including a certificate never overwrites an older
// one.
#include <vector>

#include "ExtLibs.h"
#include "RGenUtil.h"
#include "ce_mpro.h"
#include "ce_mpro_files.h"

using namespace mprofiles;

namespace {

const wchar_t kOpUpdateCertCashByBuffer[] = L"UpdateCertCashByBuffer";
const wchar_t kOpUpdateCertCashByFile[] = L"UpdateCertCashByFile";

bool FileExistsW(const std::wstring& Path) {
  const DWORD A = GetFileAttributesW(Path.c_str());
  return A != INVALID_FILE_ATTRIBUTES && !(A & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

bool mprofiles::IsFileNameUID(const std::wstring& UID) {
  if (UID.empty() || UID == L"." || UID == L"..") return false;
  for (const wchar_t C : UID) {
    if (C < 0x20) return false;
    switch (C) {
      case L'\\': case L'/': case L':': case L'*': case L'?':
      case L'"': case L'<': case L'>': case L'|':
        return false;
      default:
        break;
    }
  }
  return true;
}

// ---- Internal routines ----

int32_t TMPro2xCryptoEngine::GetUIDByCertFile(const std::wstring& FileName, std::wstring& UID) {
  UID.clear();
  TMProDLL* B = nullptr;
  const int32_t Code = GetBinding(B, false);
  if (Code != 0) return Code;
  const int32_t R = B->GetUIDByCertFile(FileName, UID);
  if (R != 0) PrintEngineDetailErrors(*B);
  return R;
}

int32_t TMPro2xCryptoEngine::UpdateCertCashByBuffer(const void* CertBuffer, int32_t CertSize) {
  if (CertBuffer == nullptr || CertSize < 1) return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpUpdateCertCashByBuffer, [&]() -> int32_t {
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    return B->ReloadCertificate(CertBuffer, CertSize);
  });
  if (Result != 0 && B != nullptr) PrintEngineDetailErrors(*B);
  return Result;
}

int32_t TMPro2xCryptoEngine::UpdateCertCashByFile(const std::wstring& FileName) {
  return Guarded(kOpUpdateCertCashByFile, [&]() -> int32_t {
    if (!FileExistsW(FileName)) return kNoCertificateFile;
    std::vector<uint8_t> Buf(static_cast<size_t>(kMProMaxCertificateLength));
    int32_t Size = kMProMaxCertificateLength;
    // A larger file is refused whole, never cut to the buffer.
    if (!ReadFileToBuffer(FileName, Buf.data(), Size) || Size < 1) return kFileError;
    return UpdateCertCashByBuffer(Buf.data(), Size);
  });
}

// ---- Operations ----

void TMPro2xCryptoEngine::ResetAllKeys() {
  try {
    TMProDLL* B = nullptr;
    if (GetBinding(B, false) == 0 && B != nullptr) B->ClearEngineCash();
  } catch (...) {
    StoreCurrentException(L"TMPro2xCryptoEngine.ResetAllKeys: ");
  }
}
