/*
 * Shared helpers for the CMS tests: a signing record built from the test PKI's user container,
 * attributes encoded with CryptEncodeObject, serial and PEM conversions, and wrappers that drive
 * the openssl peer through files it writes and reads. The binding and the peer are static and
 * shared by all tests of a suite: each is created on first use and released in TearDownTestSuite.
 * SetUp requires the test PKI before every test. SignDetached combines a TSignKey, the attribute
 * lists and Ident() into one SignMessage call, and the openssl wrappers record the peer's output
 * in FLastOpensslOutput for failure messages.
 */
#include "CmsTestUtil.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "RGenUtil.h"

const wchar_t kTokenProvider[] = L"SB Test TOKEN Provider";
const wchar_t kAesProvider[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";

// Shared across the tests of a suite; reset together in TearDownTestSuite.
std::unique_ptr<TCryptoAPI20_DLL> TCmsTest::FBinding;
std::unique_ptr<OpensslPeer> TCmsTest::FPeer;

namespace {
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Two-call pattern: the first call asks for the size and the second encodes. An empty result means
// either call failed. The final resize keeps only the length reported by the second call.
TBytes Encode(LPCSTR Type, const void* Info) {
  DWORD Size = 0;
  if (!CryptEncodeObject(kEncoding, Type, Info, nullptr, &Size)) return {};
  TBytes Out(Size);
  if (!CryptEncodeObject(kEncoding, Type, Info, Out.data(), &Size)) return {};
  Out.resize(Size);
  return Out;
}

// The attribute records for SignMessage over a list that outlives them.
struct TAttrList {
  // Borrows from A: every blob and OID pointer points into A's strings and vectors, so A must
  // outlive this object and must stay unchanged. Both vectors are sized before the loop and never
  // grow, so &Blobs[i] stays valid.
  explicit TAttrList(const std::vector<TAttr>& A) : Src(A), Blobs(A.size()), Attrs(A.size()) {
    for (size_t i = 0; i < A.size(); ++i) {
      Blobs[i].cbData = static_cast<DWORD>(A[i].Value.size());
      Blobs[i].pbData = const_cast<BYTE*>(A[i].Value.data());
      Attrs[i].pszObjId = const_cast<char*>(A[i].Oid.c_str());
      Attrs[i].cValue = 1;
      Attrs[i].rgValue = &Blobs[i];
    }
  }
  int32_t Count() const { return static_cast<int32_t>(Attrs.size()); }
  // An empty list gives a null pointer, which goes to SignMessage together with a count of 0.
  PCRYPT_ATTRIBUTE Data() { return Attrs.empty() ? nullptr : Attrs.data(); }
  const std::vector<TAttr>& Src;
  std::vector<CRYPT_ATTR_BLOB> Blobs;
  std::vector<CRYPT_ATTRIBUTE> Attrs;
};
}  // namespace

// Opens the user's container under the AES provider type. On failure FOk stays false and no
// certificate is set. The key is used as AT_KEYEXCHANGE, both in the provider record and in the
// key context put on the certificate.
TSignKey::TSignKey(TCryptoAPI20_DLL&) {
  const TTestPki& P = TestPki();
  HCRYPTPROV Prov = 0;
  // The AES type of rsaenh opens the same container and has the SHA-2 hashes.
  if (!CryptAcquireContextW(&Prov, P.UserContainer.c_str(), kAesProvider, PROV_RSA_AES, 0)) return;
  FParam.aSignCert = PkiCert(P.UserDer);
  FParam.aSignProv.hProv = Prov;
  FParam.aSignProv.dwKeySpec = AT_KEYEXCHANGE;
  FParam.aSignKeyContext.cbSize = sizeof(CERT_KEY_CONTEXT);
  FParam.aSignKeyContext.hCryptProv = Prov;
  FParam.aSignKeyContext.dwKeySpec = AT_KEYEXCHANGE;
  // The inhibit-persist flag keeps the property on this in-memory context only. A null certificate
  // or a refused property leaves FOk false.
  FOk = FParam.aSignCert &&
        CertSetCertificateContextProperty(FParam.aSignCert, CERT_KEY_CONTEXT_PROP_ID, CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG,
                                          &FParam.aSignKeyContext);
  // The property owns the context now; this record only borrows it.
  if (!FOk) CryptReleaseContext(Prov, 0);
}

TSignKey::~TSignKey() {
  // Releasing the certificate context is the only cleanup, so the provider goes away with the
  // property that holds it.
  if (FParam.aSignCert) CertFreeCertificateContext(FParam.aSignCert);
}

// Wraps the bytes as a DER OCTET STRING under OID 2.5.4.5. The const_cast is needed only because
// the blob type is non-const; Encode only reads the bytes.
TAttr DeviceAttr(const std::string& Octets) {
  CRYPT_DATA_BLOB B{static_cast<DWORD>(Octets.size()), reinterpret_cast<BYTE*>(const_cast<char*>(Octets.data()))};
  return {"2.5.4.5", Encode(X509_OCTET_STRING, &B)};
}

// The value 05 00 is a DER NULL, a minimal attribute with another OID that is used to push the
// device attribute out of first place.
TAttr OtherAttr() { return {"1.2.643.100.999", {0x05, 0x00}}; }

// The FILETIME goes through the encoder registered for the signingTime OID; a failed conversion is
// not checked.
TAttr SigningTimeAttr(const SYSTEMTIME& Utc) {
  FILETIME T;
  SystemTimeToFileTime(&Utc, &T);
  return {szOID_RSA_signingTime, Encode(szOID_RSA_signingTime, &T)};
}

// Gives an empty string if the DER does not parse. CryptoAPI keeps the serial least significant
// byte first, so the loop runs from the last byte down: bytes 0A 00 01 give "01000A".
std::wstring SerialHex(const TBytes& CertDer) {
  PCCERT_CONTEXT C = PkiCert(CertDer);
  std::wstring S;
  if (!C) return S;
  const CRYPT_INTEGER_BLOB& N = C->pCertInfo->SerialNumber;
  static const wchar_t D[] = L"0123456789ABCDEF";
  // Post-decrement in the condition runs i from cbData-1 to 0 and handles cbData 0 without
  // wrapping.
  for (DWORD i = N.cbData; i-- > 0;) {
    S += D[N.pbData[i] >> 4];
    S += D[N.pbData[i] & 15];
  }
  CertFreeCertificateContext(C);
  return S;
}

// BASE64HEADER needs the -----BEGIN line. A length of 0 means the text is read up to its first
// NUL. Only the size query is checked; on a failed second call the result is sized by whatever
// Size then holds.
TBytes PemToDerBytes(const std::string& Pem) {
  DWORD Size = 0;
  if (!CryptStringToBinaryA(Pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &Size, nullptr, nullptr)) return {};
  TBytes Out(Size);
  CryptStringToBinaryA(Pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, Out.data(), &Size, nullptr, nullptr);
  Out.resize(Size);
  return Out;
}

void TCmsTest::SetUp() {
  ASSERT_TRUE(TestPki().Ok) << "test PKI: " << TestPki().Error;
  // The peer is created once per suite, at the first SetUp, and kept until TearDownTestSuite.
  if (!FPeer) FPeer = std::make_unique<OpensslPeer>();
}

void TCmsTest::TearDownTestSuite() {
  FBinding.reset();
  FPeer.reset();
}

TCryptoAPI20_DLL& TCmsTest::Binding() {
  // Created on first use on the AES provider, with SHA-2, and reused by every later call in the
  // suite.
  if (!FBinding) FBinding = std::make_unique<TCryptoAPI20_DLL>(kAesProvider, 0, 0);
  return *FBinding;
}

// The UID location follows the test PKI, and container names come from the subject CN.
TPubKeyIdentifiers TCmsTest::Ident() const {
  TPubKeyIdentifiers I;
  I.aUIDLocation = TestPki().UidLocation;
  I.aContainerNameLocation = L"2.5.4.3";
  I.aAbonentCertPath = L"MY";  // the local store is the current user's "MY"
  return I;
}

TBytes TCmsTest::SignDetached(const TBytes& Data, const std::string& HashOid, bool IncCert,
                              const std::vector<TAttr>& Auth, const std::vector<TAttr>& Unauth) {
  TSignKey Key(Binding());
  EXPECT_TRUE(Key.Ok());
  if (!Key.Ok()) return {};
  TAttrList A(Auth), U(Unauth);
  // A fixed 16 KiB buffer. Size goes in as its capacity and comes back as the written length,
  // which the resize below keeps.
  TBytes Out(16384);
  int32_t Size = static_cast<int32_t>(Out.size());
  const int32_t r = Binding().SignMessage(Data.data(), static_cast<DWORD>(Data.size()), Out.data(), Size, Ident(),
                                          HashOid, IncCert, Key.Param(), A.Count(), A.Data(), U.Count(), U.Data());
  EXPECT_EQ(r, 0);
  if (r != 0) return {};
  Out.resize(static_cast<size_t>(Size));
  return Out;
}

// Returns openssl's exit code, so 0 means accepted. The user certificate is always offered through
// -certfile, which lets messages signed without a certificate verify too, and -purpose any keeps
// key-usage purposes from deciding the result.
int TCmsTest::OpensslVerify(const TBytes& Sig, const TBytes* Content, TBytes* Extracted) {
  const std::string Dir = TestPki().UnixDir;
  FPeer->Write("sig.der", Sig);
  // The intermediate CA goes in with the root: cms -verify has no separate
  // option for untrusted intermediates.
  TBytes Anchors;
  for (const wchar_t* Name : {L"root.pem", L"inter.pem"}) {
    TBytes Pem;
    ReadFileToBytes(TestPki().Dir + Name, Pem);
    Anchors.insert(Anchors.end(), Pem.begin(), Pem.end());
    // The newline keeps a PEM file without a final line break from running its END line into the
    // next BEGIN line.
    Anchors.push_back('\n');
  }
  FPeer->Write("anchors.pem", Anchors);
  std::string Args = "cms -verify -binary -inform DER -in sig.der -CAfile anchors.pem -certfile " + Dir +
                     "user.pem -purpose any -out extracted.bin";
  // Content given means a detached signature; otherwise openssl takes the content from the message
  // itself.
  if (Content) {
    FPeer->Write("content.bin", *Content);
    Args += " -content content.bin";
  }
  const int Rc = FPeer->Run(Args, &FLastOpensslOutput);
  if (Extracted) *Extracted = FPeer->Read("extracted.bin");
  return Rc;
}

// Signer names a PEM and key pair under the PKI directory. -nodetach embeds the data, and -nocerts
// leaves the signer certificate out of the message. Empty on a nonzero exit.
TBytes TCmsTest::OpensslSign(const TBytes& Data, bool Detached, bool NoCerts, const std::string& Signer) {
  const std::string Dir = TestPki().UnixDir;
  FPeer->Write("tosign.bin", Data);
  std::string Args = "cms -sign -binary -md sha256 -in tosign.bin -signer " + Dir + Signer + ".pem -inkey " + Dir +
                     Signer + ".key -outform DER -out signed.der";
  if (!Detached) Args += " -nodetach";
  if (NoCerts) Args += " -nocerts";
  if (FPeer->Run(Args, &FLastOpensslOutput) != 0) return {};
  return FPeer->Read("signed.der");
}

// A bare SHA-1 signature, not CMS, made with the user's private key.
TBytes TCmsTest::OpensslDgstSign(const TBytes& Data) {
  FPeer->Write("dgst.bin", Data);
  if (FPeer->Run("dgst -sha1 -sign " + TestPki().UnixDir + "user.key -out dgst.sig dgst.bin", &FLastOpensslOutput) != 0)
    return {};
  return FPeer->Read("dgst.sig");
}

// Parses asn1parse text rather than ASN.1. Of all OCTET STRING lines with a hex dump, it takes the
// longest.
TBytes TCmsTest::OpensslSignatureValue(const TBytes& Sig) {
  FPeer->Write("value.der", Sig);
  if (FPeer->Run("asn1parse -inform DER -in value.der", &FLastOpensslOutput) != 0) return {};
  // The longest OCTET STRING hex dump: the signature value of a detached
  // message (digests and device texts are shorter).
  std::istringstream Lines(FLastOpensslOutput);
  std::string Line, Best;
  while (std::getline(Lines, Line)) {
    const size_t At = Line.find("OCTET STRING");
    const size_t Hex = Line.find("[HEX DUMP]:");
    if (At == std::string::npos || Hex == std::string::npos) continue;
    // 11 is the length of "[HEX DUMP]:", so H starts at the first hex digit.
    std::string H = Line.substr(Hex + 11);
    while (!H.empty() && (H.back() == '\r' || H.back() == ' ')) H.pop_back();
    if (H.size() > Best.size()) Best = H;
  }
  TBytes Out;
  // Two hex digits give one byte; a stray odd final digit is dropped.
  for (size_t i = 0; i + 1 < Best.size(); i += 2) Out.push_back(static_cast<uint8_t>(std::stoi(Best.substr(i, 2), nullptr, 16)));
  return Out;
}
