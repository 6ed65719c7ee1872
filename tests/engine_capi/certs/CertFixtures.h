#pragma once
// Certificates and requests made once per test program by the openssl
// command, with Cyrillic subject values (UTF-8 in openssl's configuration).
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <vector>

using TBytes = std::vector<uint8_t>;

struct TCertFixtures {
  bool Ok = false;
  std::string Error;
  // CA: self-issued. User: issued by CA, serial 01000A, with the
  // container-name extensions. Other: issued by CA2, serial 7F11, with other
  // forms of them. Stranger: issued by CA3, serial 7F11.
  TBytes CaDer, CaPem, Ca2Der, UserDer, UserPem, OtherDer, StrangerDer;
  TBytes ReqDer, ReqPem, CmcDer;
  std::wstring ScratchDir;  // Windows path with a trailing "\"
};

// Makes the fixtures on first use; Ok is false (with Error) when openssl is
// missing or failed.
const TCertFixtures& CertFixtures();

// A certificate context of DER bytes (freed by the caller).
PCCERT_CONTEXT CertOf(const TBytes& Der);
std::wstring Utf8ToWide(const std::string& S);
