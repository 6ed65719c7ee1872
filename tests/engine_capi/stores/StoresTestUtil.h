#pragma once
// Helpers of the store tests: a scratch folder, certificates made here with
// names of the test's choice, and store counts.
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <utility>
#include <vector>

#include "TestPki.h"
#include "capi2_h.h"

// A folder of its own beside the test program, removed with its files.
class TScratchDir {
 public:
  TScratchDir();
  ~TScratchDir();
  const std::wstring& Path() const { return FPath; }  // without a trailing "\"
  std::wstring File(const std::wstring& Name) const { return FPath + L"\\" + Name; }
  std::wstring Sub(const std::wstring& Name) const;  // a sub-folder, made
  std::vector<std::wstring> Files(const std::wstring& Sub = L"") const;
  void Put(const std::wstring& Name, const TBytes& Data) const;

 private:
  std::wstring FPath;
};

using TNameParts = std::vector<std::pair<std::string, std::wstring>>;  // (OID, value)

// A certificate with the given subject and issuer names (UTF-8 strings),
// signed with the test user's key. Serial: Serial (one byte).
TBytes MakeCert(const TNameParts& Subject, const TNameParts& Issuer, BYTE Serial);
// The same with the issuer's encoded name as it stands.
TBytes MakeCertIssuedBy(const TNameParts& Subject, const CERT_NAME_BLOB& Issuer, BYTE Serial);

DWORD CertCount(HCERTSTORE Store);
DWORD CrlCount(HCERTSTORE Store);
bool StoreHas(HCERTSTORE Store, const TBytes& Der);

// Settings over the test PKI: UID location of the PKI, a container-name
// location, everything else empty.
TPubKeyIdentifiers PkiIdent();
