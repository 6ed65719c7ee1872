#pragma once
// What the key-generation tests of engine_capi.dll share: parameter numbers
// of both engines by the full table's index, a scratch folder and key
// containers of this process that go at the end, and the request a
// generation wrote as openssl reads it.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "CapiHost.h"
#include "OpensslPeer.h"
#include "RGenUtil.h"

namespace keygen_host {

using TBuf = std::vector<uint8_t>;

const wchar_t kRsaProvider[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
const wchar_t kCryptoProProvider[] = L"Crypto-Pro Cryptographic Service Provider";

// Indexes of the full parameter table (0-based).
enum TIndex : int32_t {
  iProvider = 0,
  iUserUID = 1,
  iUserCertFile = 2,
  iCADir = 3,
  iAbonentsDir = 4,
  iHash = 5,
  iKeyLength = 10,
  iCN = 11,
  iEmail = 12,
  iCompany = 13,
  iDepartment = 14,
  iCity = 15,
  iState = 16,
  iCountry = 17,
  iRequestFile = 18,
  iRequestType = 19,
  iExpirePeriod = 20,
  iUIDLocation = 21,
  iContainerLocation = 22,
  iCRLDir = 23,
  iExportable = 27,
  iTitle = 29,
  iVerifyCertOnSign = 35,
  iRSAKeyUsageOIDs = 51,
};

// One engine of the library and the provider it works with.
struct TEngineKind {
  const char* Name;
  const wchar_t* EngineName;
  const wchar_t* Provider;
  bool CryptoPro;  // fixed provider and key length; shorter numbering
};

inline const TEngineKind kEngines[] = {
    {"CryptoAPI", L"Ms Crypto API 2.0", kRsaProvider, false},
    {"CryptoPro", L"CryptoPro CSP/1.1", kCryptoProProvider, true},
};

inline void PrintTo(const TEngineKind& K, std::ostream* Out) { *Out << K.Name; }

// The host's number of a full-table index: one more for the CryptoAPI
// engine; the CryptoPro engine leaves out the provider (0) and the key
// length (10). 0 for a parameter the engine does not have.
inline int32_t HostNumber(const TEngineKind& K, int32_t Index) {
  if (!K.CryptoPro) return Index + 1;
  if (Index == iProvider || Index == iKeyLength) return 0;
  return Index < iKeyLength ? Index : Index - 1;
}

inline std::wstring Pid() { return std::to_wstring(GetCurrentProcessId()); }

inline bool ContainerExists(const std::wstring& Name, const wchar_t* Provider = kRsaProvider,
                            DWORD Type = PROV_RSA_FULL) {
  HCRYPTPROV H = 0;
  if (!CryptAcquireContextW(&H, Name.c_str(), Provider, Type, CRYPT_SILENT)) return false;
  CryptReleaseContext(H, 0);
  return true;
}
inline void DeleteContainer(const std::wstring& Name, const wchar_t* Provider = kRsaProvider,
                            DWORD Type = PROV_RSA_FULL) {
  HCRYPTPROV H = 0;
  CryptAcquireContextW(&H, Name.c_str(), Provider, Type, CRYPT_DELETEKEYSET);
}
inline bool MakeContainer(const std::wstring& Name) {
  HCRYPTPROV H = 0;
  if (!CryptAcquireContextW(&H, Name.c_str(), kRsaProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) return false;
  CryptReleaseContext(H, 0);
  return true;
}

inline bool FileExists(const std::wstring& Name) {
  const DWORD A = GetFileAttributesW(Name.c_str());
  return A != INVALID_FILE_ATTRIBUTES && (A & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
inline std::string ReadText(const std::wstring& Name) {
  TBuf B;
  if (!ReadFileToBytes(Name, B)) return std::string();
  return std::string(B.begin(), B.end());
}
inline bool WriteText(const std::wstring& Name, const std::string& Text) {
  return WriteBufferToFile(Name, Text.data(), static_cast<int32_t>(Text.size()));
}

// A folder of this process under the temporary folder, removed with what
// it holds.
class TScratch {
 public:
  explicit TScratch(const std::wstring& Tag) {
    wchar_t Temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, Temp);
    FDir = std::wstring(Temp) + L"sb_" + Tag + L"_" + Pid() + L"\\";
    DeleteDirectoryRecursive(FDir, true);
    CreateDirectoryPath(FDir);
  }
  ~TScratch() { DeleteDirectoryRecursive(FDir, true); }
  const std::wstring& Dir() const { return FDir; }

 private:
  std::wstring FDir;
};

// The request text a generation wrote (base64 lines) as PEM in the peer's
// folder; the peer's name of it.
inline std::string PutRequest(const OpensslPeer& Peer, const std::string& Base64, const std::string& Name) {
  const std::string Pem = "-----BEGIN CERTIFICATE REQUEST-----\n" + Base64 + "\n-----END CERTIFICATE REQUEST-----\n";
  Peer.Write(Name, TBuf(Pem.begin(), Pem.end()));
  return Peer.UnixPath(Name);
}

inline bool Contains(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

}  // namespace keygen_host
