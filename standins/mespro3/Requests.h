// Certificate requests (PKCS#10) of the stand-in.
#pragma once
#include "Toolkit.h"

namespace mp3 {

struct Request {
  Bytes der;         // the whole request
  Bytes subject;     // Name
  Bytes spki;        // SubjectPublicKeyInfo
  Bytes extensions;  // Extensions of the extensionRequest attribute, when present
};

// DER or PEM ("CERTIFICATE REQUEST") to its parts.
bool ParseRequest(const BYTE* p, size_t n, Request& req);
// The request's public key (LocalFree the result).
bool RequestSpki(const Request& req, CERT_PUBLIC_KEY_INFO*& spki);

}  // namespace mp3
