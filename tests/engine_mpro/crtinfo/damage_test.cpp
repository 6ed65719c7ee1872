// Damaged input for the parser: a bounded, seeded loop over damaged copies
// of the real fixtures (truncations, flipped bytes, changed tags, huge
// lengths, garbage in PEM text). Every call must come back with a code and
// never crash; a failure leaves the report as it was.
#include <gtest/gtest.h>

#include <random>

#include "CrtFixtures.h"
#include "MProDLL.h"
#include "crtinfo.h"

using namespace crtfix;

namespace {

// One damaged copy of Source.
Bytes Damage(const Bytes& Source, std::mt19937& Rng) {
  Bytes B = Source;
  if (B.empty()) return B;
  auto Pos = [&](size_t N) { return static_cast<size_t>(Rng() % N); };
  switch (Rng() % 7) {
    case 0:  // truncated
      B.resize(Pos(B.size()));
      break;
    case 1:  // a few flipped bytes
      for (int i = 0, n = 1 + static_cast<int>(Rng() % 4); i < n; ++i) B[Pos(B.size())] ^= static_cast<uint8_t>(1 + Rng() % 255);
      break;
    case 2: {  // a tag changed
      const uint8_t Tags[] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x0C, 0x13, 0x1E, 0x30, 0x31, 0x80, 0xA0, 0xA3, 0xFF};
      B[Pos(B.size())] = Tags[Rng() % sizeof(Tags)];
      break;
    }
    case 3: {  // a huge length where a length byte may stand
      const size_t P = Pos(B.size());
      const uint8_t Huge[] = {0x84, 0xFF, 0xFF, 0xFF, 0xF0};
      for (size_t i = 0; i < sizeof(Huge) && P + i < B.size(); ++i) B[P + i] = Huge[i];
      break;
    }
    case 4: {  // a length byte one off
      const size_t P = Pos(B.size());
      B[P] = static_cast<uint8_t>(B[P] + ((Rng() & 1) ? 1 : -1));
      break;
    }
    case 5: {  // garbage inserted (in PEM text: outside the base64 alphabet)
      const char Garbage[] = "#*\x01\xff=-----";
      const size_t P = Pos(B.size());
      B.insert(B.begin() + static_cast<ptrdiff_t>(P), Garbage, Garbage + 1 + Rng() % (sizeof(Garbage) - 1));
      break;
    }
    default:  // a slice cut out
    {
      const size_t P = Pos(B.size());
      B.erase(B.begin() + static_cast<ptrdiff_t>(P), B.begin() + static_cast<ptrdiff_t>(std::min(B.size(), P + 1 + Rng() % 16)));
    }
  }
  return B;
}

}  // namespace

TEST(CrtDamage, DamagedCertificatesRequestsAndSignaturesNeverCrash) {
  struct Source {
    const char* File;
    int Kind;  // 0 certificate, 1 request, 2 signature
  };
  const Source Sources[] = {
      {"user.der", 0}, {"user.pem", 0}, {"y2080.der", 0}, {"plain.b64", 0}, {"req.der", 1},
      {"req.pem", 1},  {"cmc.der", 1},  {"sig_two.p7s", 2},
  };
  std::mt19937 Rng(20240301);
  TIntelProvider& P = IntelProvider();
  int Failures = 0, Successes = 0;
  for (const Source& S : Sources) {
    const Bytes Original = Fixture(S.File);
    ASSERT_FALSE(Original.empty()) << S.File;
    for (int Round = 0; Round < 400; ++Round) {
      const Bytes D = Damage(Original, Rng);
      std::wstring Report = L"kept";
      int32_t Code = 0;
      switch (S.Kind) {
        case 0:
          Code = IntelGetReportByCert(D, Report);
          IntelGetCertIdentKindByBuf(D);
          break;
        case 1:
          Code = IntelGetReportByReq(D, Report);
          break;
        default: {
          Bytes Cert;
          TCertInfo Info;
          std::wstring UID;
          Code = P.GetSignCert(D.data(), static_cast<uint32_t>(D.size()), Cert);
          if (Code != 0) {
            EXPECT_TRUE(Cert.empty());
          }
          P.GetSignInfo(D.data(), static_cast<uint32_t>(D.size()), Info);
          P.GetSignUID(D.data(), static_cast<uint32_t>(D.size()), UID);
        }
      }
      if (Code != 0) {
        ++Failures;
        if (S.Kind != 2) {
          EXPECT_EQ(Report, L"kept") << S.File << " round " << Round;
        }
      } else {
        ++Successes;
      }
    }
  }
  // The loop met both outcomes.
  EXPECT_GT(Failures, 300);
  EXPECT_GT(Successes, 10);
}

// The binding object's reports over the toolkit take the same damaged input.
TEST(CrtDamage, ToolkitReportsOfDamagedInputNeverCrash) {
  TMProSecKeysParams Params;
  Params.UIDType = L"SN";
  TMProDLL B(Params);
  ASSERT_TRUE(B.IsAllFunctionInited());
  std::mt19937 Rng(20800101);
  const Bytes Cert = Fixture("user.der"), Req = Fixture("req.der"), Sig = Fixture("sig_two.p7s");
  for (int Round = 0; Round < 200; ++Round) {
    const Bytes C = Damage(Cert, Rng), Q = Damage(Req, Rng), S = Damage(Sig, Rng);
    std::wstring R;
    B.GetFixedCertificateReport(C.data(), static_cast<int32_t>(C.size()), R, Round % 2);
    B.GetFixedRequestReport(Q.data(), static_cast<int32_t>(Q.size()), R, Round % 2);
    B.GetFixedCertificateText(C.data(), static_cast<int32_t>(C.size()), R);
    bool Match = false;
    B.CertificateAndRequestMatchBuffer(C.data(), static_cast<int32_t>(C.size()), Q.data(),
                                       static_cast<int32_t>(Q.size()), Match);
    int32_t Len = 0;
    if (B.GetSignatureValue(S.data(), static_cast<int32_t>(S.size()), nullptr, Len) == 0) {
      Bytes Value(static_cast<size_t>(Len));
      EXPECT_EQ(B.GetSignatureValue(S.data(), static_cast<int32_t>(S.size()), Value.data(), Len), 0);
    }
  }
}
