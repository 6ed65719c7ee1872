#pragma once
// The shared pieces of the CMS tests: a binding object on the test PKI's
// provider, the user's key borrowed the way the key cache lends it (the key
// context on the certificate), attributes to sign with, and the Linux openssl
// command as the peer that signs and verifies.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BindingTestUtil.h"
#include "OpensslPeer.h"
#include "TestPki.h"
#include "capi2_h.h"

// rsaenh under a name with "TOKEN" (type PROV_RSA_AES), and the AES type of
// rsaenh, which the tests sign and verify with (it has the SHA-2 hashes).
extern const wchar_t kTokenProvider[];
extern const wchar_t kAesProvider[];

// The user's key and certificate as InitSignParam hands them out: the
// certificate carries the opened key as its key context property.
class TSignKey {
 public:
  explicit TSignKey(TCryptoAPI20_DLL& B);
  ~TSignKey();
  TSignKey(const TSignKey&) = delete;
  TSignKey& operator=(const TSignKey&) = delete;
  bool Ok() const { return FOk; }
  TSignCertParam& Param() { return FParam; }

 private:
  TSignCertParam FParam;
  bool FOk = false;
};

// One attribute of one value.
struct TAttr {
  std::string Oid;
  TBytes Value;
};
TAttr DeviceAttr(const std::string& Octets);
TAttr OtherAttr();
TAttr SigningTimeAttr(const SYSTEMTIME& Utc);

// Upper-case hex of the serial number, most significant byte first.
std::wstring SerialHex(const TBytes& CertDer);
TBytes PemToDerBytes(const std::string& Pem);

class TCmsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  static void TearDownTestSuite();

  const TTestPki& Pki() const { return TestPki(); }
  TCryptoAPI20_DLL& Binding();
  TPubKeyIdentifiers Ident() const;

  // A detached signature by the user's key through SignMessage; empty on
  // failure (with the test failed).
  TBytes SignDetached(const TBytes& Data, const std::string& HashOid, bool IncCert,
                      const std::vector<TAttr>& Auth = {}, const std::vector<TAttr>& Unauth = {});
  // openssl cms -verify of a detached (Content given) or attached message in
  // binary DER, against the test root; 0 when openssl accepts it.
  int OpensslVerify(const TBytes& Sig, const TBytes* Content, TBytes* Extracted = nullptr);
  int OpensslVerifyDetached(const TBytes& Sig, const TBytes& Data, bool /*NoCertInside*/) {
    return OpensslVerify(Sig, &Data);
  }
  // openssl cms -sign with the user's key and certificate (SHA-256, binary),
  // or with those of another PKI member (Signer: "inter", "corr", ...).
  TBytes OpensslSign(const TBytes& Data, bool Detached, bool NoCerts = false, const std::string& Signer = "user");
  // openssl dgst -sha1 -sign with the user's key: a bare big-endian value.
  TBytes OpensslDgstSign(const TBytes& Data);
  // The signature value of the first signer as openssl's asn1parse shows it.
  TBytes OpensslSignatureValue(const TBytes& Sig);

  const TBytes kData = Bytes("data signed in the CMS tests\r\n\x01\x02\xFF");
  std::string FLastOpensslOutput;

  static TBytes Bytes(const std::string& S) { return TBytes(S.begin(), S.end()); }

 private:
  static std::unique_ptr<TCryptoAPI20_DLL> FBinding;
  static std::unique_ptr<OpensslPeer> FPeer;
};
