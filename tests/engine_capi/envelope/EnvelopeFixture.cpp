/*
 * Helpers that the envelope tests share: byte and string conversion, a holder that pairs a PKI
 * certificate with its opened key container, the fixture's preconditions, an openssl runner and a
 * writer for the trusted CA file.
 */
#include "EnvelopeFixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>

Bytes ToBytes(const std::string& S) { return Bytes(S.begin(), S.end()); }
std::string ToString(const Bytes& B) { return std::string(B.begin(), B.end()); }

TPkiKey::TPkiKey(const TBytes& CertDer, const std::wstring& Container) {
  Param.aSignCert = PkiCert(CertDer);
  HCRYPTPROV Prov = 0;
  // On failure Prov is reset to 0; tests check hProv for nonzero, and the destructor skips the
  // release.
  if (!CryptAcquireContextW(&Prov, Container.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)) Prov = 0;
  Param.aSignProv.hProv = Prov;
  Param.aSignProv.dwKeySpec = AT_KEYEXCHANGE;
  Param.aSignKeyContext = CERT_KEY_CONTEXT{sizeof(CERT_KEY_CONTEXT), {Prov}, AT_KEYEXCHANGE};
  Param.ContainerName = Container;
}

TPkiKey::~TPkiKey() {
  // The holder owns both the certificate context and the provider handle, which is why copying is
  // deleted.
  if (Param.aSignCert) CertFreeCertificateContext(Param.aSignCert);
  if (Param.aSignProv.hProv) CryptReleaseContext(Param.aSignProv.hProv, 0);
}

void TEnvelopeTest::SetUp() {
  ASSERT_TRUE(OpensslPeer::Available()) << "no openssl command (scripts/setup installs it)";
  ASSERT_TRUE(Pki().Ok) << Pki().Error;
  ASSERT_TRUE(B.IsAllFunctionInited());
  ASSERT_TRUE(B.IsProviderLoaded());
}

void TEnvelopeTest::Openssl(const std::string& Args, int ExpectedCode) {
  PeerOutput.clear();
  const int Code = Peer.Run(Args, &PeerOutput);
  EXPECT_EQ(Code, ExpectedCode) << "openssl " << Args << "\n" << PeerOutput;
}

void TEnvelopeTest::WriteCaFile() {
  std::string Pem;
  for (const wchar_t* Name : {L"root.pem", L"inter.pem"}) {
    // Dir is a wide string, so the name is appended before it becomes a path; a file that cannot
    // be opened adds nothing to Pem.
    std::ifstream In(std::filesystem::path(Pki().Dir + Name), std::ios::binary);
    Pem.append(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  // The root goes first, then the intermediate, concatenated into one PEM file.
  Peer.Write("ca.pem", ToBytes(Pem));
}
