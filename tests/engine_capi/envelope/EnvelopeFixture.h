#pragma once
// What the envelope, two-phase and removal tests share: a binding object over
// the test PKI's provider, certificates and keys of the PKI as the key cache
// hands them out, and the openssl peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OpensslPeer.h"
#include "TestPki.h"
#include "capi2_h.h"

using Bytes = std::vector<BYTE>;

Bytes ToBytes(const std::string& S);
std::string ToString(const Bytes& B);

// A certificate and its opened key in the form InitSignParam fills in;
// released when it goes.
class TPkiKey {
 public:
  TPkiKey(const TBytes& CertDer, const std::wstring& Container);
  ~TPkiKey();
  TPkiKey(const TPkiKey&) = delete;
  TPkiKey& operator=(const TPkiKey&) = delete;
  TSignCertParam Param;
};

class TEnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const TTestPki& Pki() const { return TestPki(); }
  std::string PkiFile(const char* Name) const { return Pki().UnixDir + Name; }
  // "ca.pem" in the peer's folder: the root and the intermediate as trusted
  // certificates (openssl cms -verify takes chain certificates only from the
  // message or the trusted store).
  void WriteCaFile();
  // Runs openssl in the peer's folder; the output is added to failures.
  void Openssl(const std::string& Args, int ExpectedCode = 0);

  TCryptoAPI20_DLL B{MS_ENHANCED_PROV_W, 0, 0};
  OpensslPeer Peer;
  std::string PeerOutput;
};
