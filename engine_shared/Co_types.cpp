#include "Co_types.h"

#include <initializer_list>

namespace {

bool IsOneOf(const std::string& Oid, std::initializer_list<const char*> Known) {
  for (const char* K : Known) {
    if (Oid == K) return true;
  }
  return false;
}

}  // namespace

// PKCS #1: rsaEncryption and the MD2, MD4 and MD5 signatures with RSA.
bool IsRsaAlgOid(const std::string& Oid) {
  return IsOneOf(Oid, {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.2", "1.2.840.113549.1.1.3",
                       "1.2.840.113549.1.1.4"});
}

bool IsGostCpAlgOid(const std::string& Oid) {
  return IsOneOf(Oid, {"1.3.6.1.4.1.5849.1.1.5", "1.3.6.1.4.1.5849.1.6.2"});
}

// GOST R 34.10-94 and GOST R 34.10-2001 public keys.
bool IsGost2001AlgOid(const std::string& Oid) {
  return IsOneOf(Oid, {"1.2.643.2.2.20", "1.2.643.2.2.19"});
}

// GOST R 34.10-2012 public keys, 256 and 512 bits.
bool IsGost2012AlgOid(const std::string& Oid) {
  return IsOneOf(Oid, {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.2"});
}
