// Two-phase signing: a template made with the certificate only, completed
// later with the key into a signature that openssl verifies; the codes for a
// key of another certificate, a completed message and a damaged template.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "DerCodec.h"
#include "EnvelopeFixture.h"

namespace {

// Digest OID handed to Pkcs7Prepare; its 20-byte SHA-1 output sets the placeholder length that
// WithPlaceholder assumes.
const std::string kSha1 = szOID_OIWSEC_sha1;

class CapiTwoPhase : public TEnvelopeTest {
 protected:
  void SetUp() override {
    TEnvelopeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    User = PkiCert(Pki().UserDer);
    ASSERT_TRUE(User);
  }
  void TearDown() override {
    if (User) CertFreeCertificateContext(User);
  }

  // Two calls: a null buffer yields the size, then a buffer of that size is filled. A negative
  // size gives an empty buffer rather than a huge one.
  Bytes Template(const std::string& Data) {
    int32_t Size = 0;
    EXPECT_EQ(B.Pkcs7Prepare(Data.data(), static_cast<DWORD>(Data.size()), nullptr, Size, User, kSha1), 0);
    Bytes Out(Size > 0 ? Size : 0);
    EXPECT_EQ(B.Pkcs7Prepare(Data.data(), static_cast<DWORD>(Data.size()), Out.data(), Size, User, kSha1), 0);
    Out.resize(Size);
    return Out;
  }

  // Out's current length is the capacity offered. Only on success is it shrunk to the written
  // size; on failure it keeps its length and contents, so callers can check that nothing was
  // written.
  int32_t Complete(const Bytes& Tmpl, TSignCertParam& Key, Bytes& Out, bool IncCert = true,
                   std::vector<CRYPT_ATTRIBUTE> Unauth = {}) {
    int32_t Size = static_cast<int32_t>(Out.size());
    const int32_t R = B.Pkcs7Complete(Tmpl.data(), static_cast<DWORD>(Tmpl.size()), Out.data(), Size, IncCert, Key,
                                      0, nullptr, static_cast<int32_t>(Unauth.size()), Unauth.data());
    if (R == 0) Out.resize(Size);
    return R;
  }

  // openssl cms -verify of a detached signature over Data, chain to the root.
  void ExpectOpensslVerifies(const Bytes& Sig, const std::string& Data, const std::string& Extra = "",
                             int ExpectedCode = 0) {
    // Rewritten on every call so that ca.pem is present whichever test runs first.
    WriteCaFile();
    Peer.Write("sig.der", Sig);
    Peer.Write("data.bin", ToBytes(Data));
    // Callers pass 4 as ExpectedCode wherever verification must fail.
    Openssl("cms -verify -binary -inform DER -in sig.der -content data.bin -out /dev/null -purpose any"
            " -CAfile ca.pem" + Extra,
            ExpectedCode);
  }

  PCCERT_CONTEXT User = nullptr;
};

TEST_F(CapiTwoPhase, TemplateCompletedLaterVerifiesWithOpenssl) {
  const std::string Data = "документ для подписи в два шага";
  const Bytes Tmpl = Template(Data);
  ASSERT_FALSE(Tmpl.empty());
  // The template alone is no signature.
  ExpectOpensslVerifies(Tmpl, Data, " -certfile " + PkiFile("user.pem"), 4);

  TPkiKey Key(Pki().UserDer, Pki().UserContainer);
  Bytes Sig(8192);
  // 8192 bytes is ample room; Complete trims it to the real size.
  ASSERT_EQ(Complete(Tmpl, Key.Param, Sig), 0);
  ExpectOpensslVerifies(Sig, Data);
  // Without the certificate inside, openssl is given it.
  Bytes Bare(8192);
  ASSERT_EQ(Complete(Tmpl, Key.Param, Bare, false), 0);
  // Leaving out the certificate is what makes the bare signature shorter.
  EXPECT_LT(Bare.size(), Sig.size());
  ExpectOpensslVerifies(Bare, Data, " -certfile " + PkiFile("user.pem"));
  // Other data does not verify.
  ExpectOpensslVerifies(Sig, Data + ".", "", 4);
}

TEST_F(CapiTwoPhase, UnsignedAttributesAreCarried) {
  const std::string Data = "data";
  // A DER OCTET STRING: tag 0x04 and length 4, then the four content bytes 'd', 'e', 'v', 0.
  BYTE Device[] = {0x04, 0x04, 'd', 'e', 'v', 0};
  CRYPT_ATTR_BLOB Value{sizeof Device, Device};
  CRYPT_ATTRIBUTE Attr{const_cast<char*>("2.5.4.5"), 1, &Value};
  TPkiKey Key(Pki().UserDer, Pki().UserContainer);
  Bytes Sig(8192);
  ASSERT_EQ(Complete(Template(Data), Key.Param, Sig, true, {Attr}), 0);
  ExpectOpensslVerifies(Sig, Data);
  Peer.Write("sig.der", Sig);
  Openssl("cms -cmsout -print -inform DER -in sig.der");
  EXPECT_NE(PeerOutput.find("unsignedAttrs"), std::string::npos) << PeerOutput;
  EXPECT_NE(PeerOutput.find("serialNumber"), std::string::npos) << PeerOutput;
}

TEST_F(CapiTwoPhase, SizeQueryAndShortBuffer) {
  const std::string Data = "data";
  const Bytes Tmpl = Template(Data);
  int32_t Size = 0;
  // The null-buffer query must report exactly the size of the template built above.
  ASSERT_EQ(B.Pkcs7Prepare(Data.data(), 4, nullptr, Size, User, kSha1), 0);
  EXPECT_EQ(Size, static_cast<int32_t>(Tmpl.size()));
  // One byte short and filled with 0xEE. The call must refuse, report the full size and leave
  // every byte as it was.
  Bytes Short(Tmpl.size() - 1, 0xEE);
  Size = static_cast<int32_t>(Short.size());
  EXPECT_EQ(B.Pkcs7Prepare(Data.data(), 4, Short.data(), Size, User, kSha1), CapiBufferTooSmall);
  EXPECT_EQ(Size, static_cast<int32_t>(Tmpl.size()));
  EXPECT_EQ(Short, Bytes(Tmpl.size() - 1, 0xEE));

  TPkiKey Key(Pki().UserDer, Pki().UserContainer);
  Size = 0;
  ASSERT_EQ(B.Pkcs7Complete(Tmpl.data(), static_cast<DWORD>(Tmpl.size()), nullptr, Size, true, Key.Param, 0, nullptr,
                            0, nullptr),
            0);
  // One byte below the reported size; Have must come back raised to Size.
  Bytes Sig(Size - 1);
  int32_t Have = Size - 1;
  EXPECT_EQ(B.Pkcs7Complete(Tmpl.data(), static_cast<DWORD>(Tmpl.size()), Sig.data(), Have, true, Key.Param, 0,
                            nullptr, 0, nullptr),
            CapiBufferTooSmall);
  EXPECT_EQ(Have, Size);
}

TEST_F(CapiTwoPhase, TheKeyOfAnotherCertificateAnswers7) {
  const Bytes Tmpl = Template("data");
  TPkiKey Other(Pki().CorrDer, Pki().CorrContainer);
  Bytes Sig(8192, 0xEE);
  // A key that does not match the template's certificate yields 7, and the 0xEE fill shows that
  // nothing was written.
  EXPECT_EQ(Complete(Tmpl, Other.Param, Sig), 7);
  EXPECT_EQ(Sig, Bytes(8192, 0xEE));
}

// The template re-encoded with its placeholder digest (the OCTET STRING
// that ends the message) replaced by Edit's result.
Bytes Rebuild(Der::ByteSpan Whole, Der::ByteSpan Placeholder, const std::function<Bytes(Der::ByteSpan)>& Edit) {
  // Walks the DER tree recursively. A constructed element (bit 0x20) has its children rebuilt and
  // is re-encoded, so every enclosing length is recomputed after an edit. A primitive OCTET STRING
  // whose content equals Placeholder gets Edit's bytes; anything else is copied as it stands.
  const Der::Element E = Der::ReadSingle(Whole);
  if (E.Tag & 0x20) {
    Bytes Content;
    for (Der::Reader R(E.Content); !R.AtEnd();) {
      const Bytes Child = Rebuild(R.Read().Whole, Placeholder, Edit);
      Content.insert(Content.end(), Child.begin(), Child.end());
    }
    return Der::EncodeElement(E.Tag, Content);
  }
  if (E.Tag == Der::TagOctetString && std::equal(E.Content.begin(), E.Content.end(), Placeholder.begin(), Placeholder.end()))
    return Der::EncodeElement(E.Tag, Edit(E.Content));
  return Bytes(Whole.begin(), Whole.end());
}

Bytes WithPlaceholder(const Bytes& Tmpl, const std::function<Bytes(Der::ByteSpan)>& Edit) {
  const Der::ByteSpan All(Tmpl.data(), Tmpl.size());
  // The placeholder is taken as the last 20 bytes of the template, i.e. the content of the final
  // OCTET STRING.
  return Rebuild(All, All.last(20), Edit);
}

TEST_F(CapiTwoPhase, NoPlaceholderOrAWrongDigestAnswers105) {
  const std::string Data = "data";
  const Bytes Tmpl = Template(Data);
  TPkiKey Key(Pki().UserDer, Pki().UserContainer);
  Bytes Done(8192);
  ASSERT_EQ(Complete(Tmpl, Key.Param, Done), 0);
  Bytes Again(8192);
  // A completed message has no placeholder left, so completing it again answers 105.
  EXPECT_EQ(Complete(Done, Key.Param, Again), 105);

  Bytes Out(8192);
  const Bytes Shorter = WithPlaceholder(Tmpl, [](Der::ByteSpan P) { return Bytes(P.begin(), P.end() - 1); });
  // A 19-byte digest; the assert checks that no enclosing length header changed its own width, so
  // the total drops by exactly one.
  ASSERT_EQ(Shorter.size(), Tmpl.size() - 1);
  EXPECT_EQ(Complete(Shorter, Key.Param, Out), 105);

  // A changed digest completes, but the signature does not verify.
  const Bytes Changed = WithPlaceholder(Tmpl, [](Der::ByteSpan P) {
    Bytes V(P.begin(), P.end());
    // Flipping the low bit of the first byte keeps the length at 20, so completion still accepts
    // it.
    V[0] ^= 1;
    return V;
  });
  ASSERT_NE(Changed, Tmpl);
  Bytes Sig(8192);
  ASSERT_EQ(Complete(Changed, Key.Param, Sig), 0);
  // The signature is over the altered digest, so openssl must refuse it.
  ExpectOpensslVerifies(Sig, Data, "", 4);
}

}  // namespace
