#pragma once
// What the tests of engine_capi.dll through its exports share: the host's
// parameter numbers of both engines and small helpers for the files and
// folders the engines are given.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "RGenUtil.h"
#include "../../common/TempFolders.h"

namespace engine_test {

using TBuf = std::vector<uint8_t>;

// Host parameter numbers of the CryptoAPI engine (table index + 1).
enum : int32_t {
  kProvider = 1,
  kUserUID = 2,
  kUserCertFile = 3,
  kCADir = 4,
  kAbonentsDir = 5,
  kHash = 6,
  kEncrypt = 7,
  kEncryptFor = 8,
  kLastOpTimeOut = 10,
  kKeyGenCN = 12,
  kUIDLocation = 22,
  kContainerLocation = 23,
  kCRLDir = 24,
  kIncludeSignerCert = 27,
};

// Host numbers of the CryptoPro engine (the full table's minus one, and
// minus two from "Key gen - Common name" on).
enum : int32_t {
  kCpUserUID = 1,
  kCpUserCertFile = 2,
  kCpCADir = 3,
  kCpAbonentsDir = 4,
  kCpHash = 5,
  kCpEncrypt = 6,
  kCpUIDLocation = 20,
  kCpContainerLocation = 21,
  kCpIncludeSignerCert = 25,
};

inline bool Exists(const std::wstring& Path) { return GetFileAttributesW(Path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline bool WriteBytes(const std::wstring& Name, const TBuf& Data) {
  return WriteBufferToFile(Name, Data.data(), static_cast<int32_t>(Data.size()));
}

inline TBuf ReadBytes(const std::wstring& Name) {
  TBuf Data;
  ReadFileToBytes(Name, Data);
  return Data;
}

using testtemp::FileNames;

// Bytes as upper-case hexadecimal digits, two a byte, nothing between.
inline std::string HexText(const std::vector<uint8_t>& Bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string Hex;
  for (uint8_t b : Bytes) {
    Hex += kDigits[b >> 4];
    Hex += kDigits[b & 15];
  }
  return Hex;
}

// Removes a folder (its name ends in "\") with all it holds.
inline void RemoveTree(const std::wstring& Dir) {
  WIN32_FIND_DATAW F;
  HANDLE H = FindFirstFileW((Dir + L"*").c_str(), &F);
  if (H != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring Name = F.cFileName;
      if (Name == L"." || Name == L"..") continue;
      if (F.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(Dir + Name + L"\\");
      else
        DeleteFileW((Dir + Name).c_str());
    } while (FindNextFileW(H, &F));
    FindClose(H);
  }
  RemoveDirectoryW(Dir.c_str());
}

// Deletes a key container whose name holds backslashes (a device or reader
// path such as "SCARD\<device>\K" or "\\.\<reader>\<name>"). Quirk: Wine's
// RSA providers keep a container under HKCU\Software\Wine\Crypto\RSA\<name>,
// so each part of such a name becomes a registry key of its own, and the
// delete removes only the last: the keys above it are removed here, deepest
// first, each only while it holds no other key (RegDeleteKey refuses one that
// does). An empty part (the start of "\\.\") is no key. Windows keeps no such
// keys; there nothing is found to remove.
inline void DeleteNestedContainer(const std::wstring& Name, const wchar_t* Provider, DWORD Type) {
  HCRYPTPROV Prov = 0;
  CryptAcquireContextW(&Prov, Name.c_str(), Provider, Type, CRYPT_DELETEKEYSET);
  std::wstring Part = Name;
  while (!Part.empty()) {
    if (Part.back() != L'\\') RegDeleteKeyW(HKEY_CURRENT_USER, (L"Software\\Wine\\Crypto\\RSA\\" + Part).c_str());
    const size_t Cut = Part.rfind(L'\\');
    Part.resize(Cut == std::wstring::npos ? 0 : Cut);
  }
}

}  // namespace engine_test
