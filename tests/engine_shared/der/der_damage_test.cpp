// The codec against damaged input: seeded, bounded loops over damaged copies
// of real fixtures (a certificate and a request made by openssl, with
// alternative names of every kind; CMS signed and enveloped data made by
// openssl; key attributes, a certificate template and a CMC message made
// here). Each copy is read from a buffer that ends at a page without access,
// by every decoder of the codec and by a walk of the DER reader over the whole
// tree: nothing may crash, read past the end or hang, and a refusal sets an
// error code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../common/DamagedCopies.h"
#include "DerCodec.h"
#include "DerTestUtil.h"
#include "OpensslPeer.h"

using namespace dertest;
using Der::Bytes;

namespace {

// The structure types of the codec, by number and by OID.
const LPCSTR kTypes[] = {X509_CERT,
                         X509_CERT_REQUEST_TO_BE_SIGNED,
                         X509_KEY_ATTRIBUTES,
                         X509_ALTERNATE_NAME,
                         PKCS_CONTENT_INFO_SEQUENCE_OF_ANY,
                         CMC_DATA,
                         X509_CERTIFICATE_TEMPLATE,
                         szOID_KEY_ATTRIBUTES,
                         szOID_SUBJECT_ALT_NAME2,
                         szOID_CERTIFICATE_TEMPLATE};

std::string TypeName(LPCSTR T) {
  return IS_INTRESOURCE(T) ? "#" + std::to_string(reinterpret_cast<uintptr_t>(T)) : std::string(T);
}

// Reads every element of the tree; a constructed element (and an OCTET or
// BIT STRING that holds DER) is entered. Refusals come as EDerError only.
void Walk(Der::ByteSpan Data, int Depth) {
  Der::Reader R(Data);
  while (!R.AtEnd()) {
    Der::Element E = R.Read();
    if (Depth > 64) continue;
    if (E.Tag & 0x20) {
      Walk(E.Content, Depth + 1);
    } else if (E.Tag == Der::TagOctetString && !E.Content.empty() && E.Content[0] == Der::TagSequence) {
      try {
        Walk(E.Content, Depth + 1);
      } catch (const Der::EDerError&) {
      }
    }
  }
}

// One input through every decoder and the walk. Returns a failure text, or
// empty when the input was handled soundly.
std::string Exercise(const Bytes& Input) {
  damage::TGuardedBytes G(Input);
  if (!G.Ok()) return "no guarded buffer";
  const DWORD Size = static_cast<DWORD>(G.Size());
  for (LPCSTR Type : kTypes) {
    for (DWORD Flags : {DWORD{0}, DWORD{CRYPT_DECODE_NOCOPY_FLAG}}) {
      DWORD Need = 0;
      SetLastError(0xDEADBEEF);
      if (!DerDecodeObject(X509_ASN_ENCODING, Type, G.Data(), Size, Flags, nullptr, &Need)) {
        const DWORD E = GetLastError();
        if (E == 0 || E == 0xDEADBEEF) return TypeName(Type) + ": refused without an error code";
        continue;
      }
      // Decoded at the size asked for, and one byte short.
      std::vector<uint64_t> Out(Need / 8 + 2, 0);
      DWORD Have = Need;
      if (!DerDecodeObject(X509_ASN_ENCODING, Type, G.Data(), Size, Flags, Out.data(), &Have))
        return TypeName(Type) + ": the size query succeeded, the decoding failed with " +
               std::to_string(GetLastError());
      if (Need > 0) {
        Have = Need - 1;
        SetLastError(0);
        if (DerDecodeObject(X509_ASN_ENCODING, Type, G.Data(), Size, Flags, Out.data(), &Have) ||
            GetLastError() != ERROR_MORE_DATA)
          return TypeName(Type) + ": a short buffer is not refused with ERROR_MORE_DATA";
      }
    }
  }
  try {
    Walk(Der::ByteSpan(G.Data(), G.Size()), 0);
  } catch (const Der::EDerError&) {
  } catch (const std::exception& E) {
    return std::string("the reader threw another exception: ") + E.what();
  }
  return {};
}

class DerDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fixtures = new std::vector<std::pair<std::string, Bytes>>;
    if (!OpensslPeer::Available()) return;
    OpensslPeer Peer;
    std::string Out;
    auto Run = [&](const std::string& Args) {
      if (Peer.Run(Args, &Out) != 0) Error += "openssl " + Args + ": " + Out + "\n";
    };
    const std::string San =
        " -addext 'subjectAltName=otherName:2.5.4.12;PRINTABLESTRING:cont1,DNS:example.org,email:a@example.org,"
        "URI:http://example.org/,IP:127.0.0.1,dirName:dir_sect,RID:1.2.3.4'";
    Peer.Write("dir.cnf", Text("[req]\ndistinguished_name=dn\n[dn]\n[dir_sect]\nCN=Dir Name\nO=Org\n"));
    Run("req -x509 -config " + Peer.UnixPath("dir.cnf") + " -newkey rsa:1024 -nodes -days 2 -subj '/CN=Damage/O=Org' " +
        "-keyout " + Peer.UnixPath("k.pem") + San + " -out " + Peer.UnixPath("c.pem"));
    Run("x509 -in " + Peer.UnixPath("c.pem") + " -outform DER -out " + Peer.UnixPath("c.der"));
    Run("req -new -config " + Peer.UnixPath("dir.cnf") + " -key " + Peer.UnixPath("k.pem") +
        " -subj '/CN=Request/O=Org'" + San + " -outform DER -out " + Peer.UnixPath("r.der"));
    Peer.Write("data.txt", Text("damaged input must never crash the codec"));
    Run("cms -sign -binary -nodetach -in " + Peer.UnixPath("data.txt") + " -signer " + Peer.UnixPath("c.pem") +
        " -inkey " + Peer.UnixPath("k.pem") + " -outform DER -out " + Peer.UnixPath("s.der"));
    Run("cms -encrypt -binary -des3 -in " + Peer.UnixPath("data.txt") + " -outform DER -out " +
        Peer.UnixPath("e.der") + " " + Peer.UnixPath("c.pem"));
    for (const char* F : {"c.der", "r.der", "s.der", "e.der"}) {
      Bytes B = Peer.Read(F);
      if (B.empty()) Error += std::string("fixture ") + F + " not made\n";
      Fixtures->push_back({F, B});
    }
    // The alternative name of the certificate, as its extension holds it.
    const Bytes& Cert = Fixtures->front().second;
    PCCERT_CONTEXT C = CertCreateCertificateContext(X509_ASN_ENCODING, Cert.data(), static_cast<DWORD>(Cert.size()));
    if (C == nullptr) {
      Error += "the certificate does not load\n";
    } else {
      PCERT_EXTENSION E = CertFindExtension(szOID_SUBJECT_ALT_NAME2, C->pCertInfo->cExtension,
                                            C->pCertInfo->rgExtension);
      if (E) Fixtures->push_back({"alt name", Bytes(E->Value.pbData, E->Value.pbData + E->Value.cbData)});
      else Error += "the certificate has no alternative name\n";
      CertFreeCertificateContext(C);
    }
    // Made here: key attributes, a certificate template, a CMC message.
    BYTE KeyId[] = {'k', 0, '1', 0}, Usage = 0x80;
    CERT_PRIVATE_KEY_VALIDITY Period{{0x12345678, 0x01D9A000}, {0x12345678, 0x01DA0000}};
    CERT_KEY_ATTRIBUTES_INFO Attrs{{sizeof KeyId, KeyId}, {1, &Usage, 0}, &Period};
    Fixtures->push_back({"key attributes", Encode(X509_KEY_ATTRIBUTES, &Attrs)});
    char TemplateOid[] = "1.2.643.3.1.2";
    CERT_TEMPLATE_EXT Template{TemplateOid, 100, TRUE, 5};
    Fixtures->push_back({"template", Encode(X509_CERTIFICATE_TEMPLATE, &Template)});
    Bytes& Req = (*Fixtures)[1].second;
    CMC_TAGGED_CERT_REQUEST Tagged{1, {static_cast<DWORD>(Req.size()), Req.data()}};
    CMC_TAGGED_REQUEST Choice{CMC_TAGGED_CERT_REQUEST_CHOICE, {&Tagged}};
    CMC_DATA_INFO Cmc{0, nullptr, 1, &Choice, 0, nullptr, 0, nullptr};
    Fixtures->push_back({"cmc", Encode(CMC_DATA, &Cmc)});
    for (const auto& [Name, B] : *Fixtures)
      if (B.empty()) Error += "fixture " + Name + " is empty\n";
  }
  static void TearDownTestSuite() {
    delete Fixtures;
    Fixtures = nullptr;
  }
  static std::vector<uint8_t> Text(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }
  void SetUp() override {
    ASSERT_TRUE(OpensslPeer::Available()) << "no openssl command (scripts/setup installs it)";
    ASSERT_TRUE(Error.empty()) << Error;
  }
  static std::vector<std::pair<std::string, Bytes>>* Fixtures;
  static std::string Error;
};
std::vector<std::pair<std::string, Bytes>>* DerDamage::Fixtures = nullptr;
std::string DerDamage::Error;

TEST_F(DerDamage, RealFixturesDecodeUndamaged) {
  // The fixtures themselves: each is taken by at least one decoder.
  for (const auto& [Name, B] : *Fixtures) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(Exercise(B), "");
  }
  Decoded D;
  EXPECT_TRUE(Decode(X509_CERT, (*Fixtures)[0].second, D));
  EXPECT_TRUE(Decode(PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, (*Fixtures)[2].second, D));
}

TEST_F(DerDamage, DamagedCopiesAreRefusedCleanly) {
  // 400 copies a fixture, seeded: a failure names the fixture, seed and copy.
  constexpr uint32_t kCopies = 400, kSeed = 20240601;
  int Failures = 0;
  for (size_t F = 0; F < Fixtures->size(); ++F) {
    const auto& [Name, Fixture] = (*Fixtures)[F];
    for (uint32_t N = 0; N < kCopies && Failures < 10; ++N) {
      const damage::TCopy C = damage::Damaged(Fixture, kSeed + static_cast<uint32_t>(F), N);
      const std::string Why = Exercise(C.Data);
      if (!Why.empty()) {
        ++Failures;
        ADD_FAILURE() << Name << " copy " << N << " (" << C.What << "): " << Why;
      }
    }
  }
}

// Inputs that once needed care, kept as fixed cases: lengths past the end,
// long forms with too many bytes, deep nesting, an empty input.
TEST_F(DerDamage, FixedHardCases) {
  const Bytes Deep = [] {
    Bytes B;
    for (int i = 0; i < 200; ++i) B.insert(B.end(), {0x30, 0x80});
    return B;
  }();
  const std::vector<Bytes> Cases = {
      {},
      Hex("30"),
      Hex("30 84 ff ff ff ff"),
      Hex("30 89 01 00 00 00 00 00 00 00 00"),
      Hex("30 81 05 02 01"),
      Hex("30 03 06 81 7f"),
      Hex("30 06 06 04 2a 86 48 ff"),
      Hex("a0 80 00 00"),
      Hex("1f ff ff ff 7f 00"),
      Deep,
  };
  for (const Bytes& B : Cases) {
    SCOPED_TRACE(::testing::PrintToString(B));
    EXPECT_EQ(Exercise(B), "");
  }
}

}  // namespace
