#pragma once
// Key containers of rsaenh with self-signed certificates of their keys, made
// at test time, and a binding whose provider slots answer as a GOST provider
// does for what rsaenh lacks: the certificate kept with a key
// (KP_CERTIFICATE), the fingerprint of a key (key parameter 107) and those of
// a container's two keys (provider parameters 212 and 211).
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "capi2_h.h"

using TBytes = std::vector<BYTE>;

extern const wchar_t kRsaProvider[];  // Microsoft Enhanced Cryptographic Provider v1.0 (PROV_RSA_FULL)

struct TContainerCert {
  bool Ok = false;
  std::wstring Name;  // Base + "_" + process id; also the certificate's common name
  DWORD KeySpec = 0;
  TBytes Der;         // self-signed certificate of the key
};

// A new container with an RSA key in KeySpec and a certificate of it that
// lists the extended key usages Usages (none: no such extension).
TContainerCert MakeContainerCert(const std::wstring& Base, DWORD KeySpec, const std::vector<std::string>& Usages = {});
void DeleteContainer(const std::wstring& Name);
PCCERT_CONTEXT CertOf(const TBytes& Der);

// The certificates whose keys the KP_CERTIFICATE slot knows (per process).
void ShimKnowsCertificate(const TBytes& Der);
void ShimForgetCertificates();
// Sets the slots FCryptGetKeyParam and FCryptGetProvParam of B; other
// parameters go to the system functions unchanged.
void InstallGostLikeSlots(TCryptoAPI20_DLL& B);

// The certificate's copy in the current user's "MY" store with its key link
// (null when absent; freed by the caller), and its removal (committed).
PCCERT_CONTEXT FindInMy(const TBytes& Der);
void RemoveFromMy(const TBytes& Der);
// The key-provider information of a certificate context.
bool ReadKeyProvInfo(PCCERT_CONTEXT Cert, std::wstring& Container, std::wstring& Provider, DWORD& Type,
                     DWORD& KeySpec);

// A scratch folder of this process (with "\"), removed by RemoveScratch.
std::wstring ScratchFolder(const std::wstring& Name);
void RemoveScratch(const std::wstring& Folder);
bool FileThere(const std::wstring& Name);
std::vector<std::wstring> FilesIn(const std::wstring& Folder);
