#pragma once
// rsaenh key containers with one RSA key each and a self-signed certificate
// of that key, made at test time; and small helpers around them.
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <vector>

using TKeyBytes = std::vector<uint8_t>;

extern const wchar_t kTestProvider[];  // Microsoft Enhanced Cryptographic Provider v1.0

struct TKeyContainer {
  bool Ok = false;
  std::wstring Name;      // container name, also the certificate's common name
  DWORD KeySpec = 0;      // the slot of the key
  TKeyBytes CertDer;      // self-signed certificate of the key
};

// Makes the container anew (an old one of that name is deleted first).
// KeySpec 0 leaves the container without a key and the certificate empty.
// Test programs run at the same time in one prefix: the container's name is
// Base followed by "_" and the process id.
TKeyContainer MakeKeyContainer(const std::wstring& Base, DWORD KeySpec);
void DeleteKeyContainer(const std::wstring& Name);
bool KeyContainerExists(const std::wstring& Name);

// A certificate context of DER bytes (freed by the caller), without
// properties.
PCCERT_CONTEXT CertFromBytes(const TKeyBytes& Der);
// Records the container in the certificate's key-provider information.
bool SetKeyProvInfo(PCCERT_CONTEXT Cert, const std::wstring& Container, const wchar_t* Provider, DWORD ProvType,
                    DWORD KeySpec);
