/*
 * Shared helpers of the key-generation tests: CryptoAPI checks and deletes of named containers,
 * base64 and hex conversions, and two checks that hand DER bytes to an openssl peer.
 * OpensslRequestText and ExpectSignsAndOpensslVerifies write files into the peer and run commands
 * there, reporting failures through gtest expectations instead of return values.
 */
#include "RequestTestUtil.h"

#include <gtest/gtest.h>

#include "OpensslPeer.h"
#include "TestPki.h"

bool ContainerExists(const std::wstring& Name, const wchar_t* Prov, DWORD Type) {
  HCRYPTPROV H = 0;
  // With CRYPT_SILENT, a container that would need a prompt counts as missing instead of showing
  // one.
  if (!CryptAcquireContextW(&H, Name.c_str(), Prov, Type, CRYPT_SILENT)) return false;
  CryptReleaseContext(H, 0);
  return true;
}

void DeleteContainer(const std::wstring& Name, const wchar_t* Prov, DWORD Type) {
  HCRYPTPROV H = 0;
  // With CRYPT_DELETEKEYSET no handle stays open, and a missing container is ignored.
  CryptAcquireContextW(&H, Name.c_str(), Prov, Type, CRYPT_DELETEKEYSET);
}

// The first call asks for the size and the second decodes; Der is then cut to the byte count the
// second call wrote.
TBytes Base64Lines(const std::string& Text) {
  DWORD Size = 0;
  if (!CryptStringToBinaryA(Text.c_str(), static_cast<DWORD>(Text.size()), CRYPT_STRING_BASE64, nullptr, &Size,
                            nullptr, nullptr))
    return {};
  TBytes Der(Size);
  CryptStringToBinaryA(Text.c_str(), static_cast<DWORD>(Text.size()), CRYPT_STRING_BASE64, Der.data(), &Size, nullptr,
                       nullptr);
  Der.resize(Size);
  return Der;
}

bool Contains(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

// Drops only spaces at each line start, not tabs: "  a\n  b" becomes "a\nb".
std::string Unindented(const std::string& Text) {
  std::string Out;
  bool LineStart = true;
  for (char c : Text) {
    if (LineStart && c == ' ') continue;
    LineStart = c == '\n';
    Out += c;
  }
  return Out;
}

// Each byte becomes two upper-case digits, high nibble first, with Sep only between bytes: {0x05,
// 0x00} and ":" give "05:00".
std::string Hex(const TBytes& Bytes, const char* Sep) {
  static const char D[] = "0123456789ABCDEF";
  std::string H;
  for (size_t i = 0; i < Bytes.size(); ++i) {
    if (i) H += Sep;
    H += {D[Bytes[i] >> 4], D[Bytes[i] & 15]};
  }
  return H;
}

std::string Hex(const std::string& Bytes) { return Hex(TBytes(Bytes.begin(), Bytes.end())); }

std::string OpensslRequestText(const OpensslPeer& Peer, const TBytes& Der) {
  Peer.Write("req.der", Der);
  std::string Out, Parsed;
  EXPECT_EQ(0, Peer.Run("req -inform DER -in req.der -verify -noout -text -nameopt "
                        "sep_multiline,show_type,-esc_msb,utf8,sname -reqopt no_pubkey,no_sigdump",
                        &Out))
      << Out;
  EXPECT_EQ(0, Peer.Run("asn1parse -inform DER -in req.der", &Parsed)) << Parsed;
  // Both outputs are joined before the unindent, so one search can match either.
  return Unindented(Out + Parsed);
}

void ExpectSignsAndOpensslVerifies(const OpensslPeer& Peer, PCCERT_CONTEXT Cert) {
  const TTestPki& Pki = TestPki();
  const std::string Data = "signed with the certificate's key";
  CRYPT_SIGN_MESSAGE_PARA Para{};
  Para.cbSize = sizeof Para;
  Para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  Para.pSigningCert = Cert;
  Para.HashAlgorithm.pszObjId = const_cast<char*>(szOID_OIWSEC_sha1);
  PCCERT_CONTEXT Inter = CertCreateCertificateContext(X509_ASN_ENCODING, Pki.InterDer.data(),
                                                      static_cast<DWORD>(Pki.InterDer.size()));
  ASSERT_NE(nullptr, Inter);
  // The signer's certificate and the intermediate both travel in the message.
  PCCERT_CONTEXT Carried[] = {Cert, Inter};
  Para.cMsgCert = 2;
  Para.rgpMsgCert = Carried;
  const BYTE* Parts[] = {reinterpret_cast<const BYTE*>(Data.data())};
  DWORD Sizes[] = {static_cast<DWORD>(Data.size())};
  DWORD SigSize = 0;
  const BOOL SizeOk = CryptSignMessage(&Para, TRUE, 1, Parts, Sizes, nullptr, &SigSize);
  TBytes Sig(SigSize);
  // The signing call runs only if the size call succeeded.
  const BOOL SignOk = SizeOk && CryptSignMessage(&Para, TRUE, 1, Parts, Sizes, Sig.data(), &SigSize);
  // Inter is freed before the ASSERT, so a failed sign does not leak it.
  CertFreeCertificateContext(Inter);
  ASSERT_TRUE(SignOk) << GetLastError();
  Sig.resize(SigSize);
  Peer.Write("sig.der", Sig);
  Peer.Write("data.bin", TBytes(Data.begin(), Data.end()));
  std::string Out;
  EXPECT_EQ(0, Peer.Run("cms -verify -binary -inform DER -in sig.der -content data.bin -CAfile " + Pki.UnixDir +
                            "root.pem -purpose any -out /dev/null",
                        &Out))
      << Out;
}
