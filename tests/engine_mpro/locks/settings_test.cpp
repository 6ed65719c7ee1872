// The toolkit's process-wide settings that a signing changes for its own
// run: the certificate-verify flags the configuration asks for are on while
// the toolkit signs and are set back afterwards, also when the signing fails.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

#include "MessagesFixture.h"

using namespace mprotest;

namespace {

const TDateTime kFarDeadline = 2958465.0;
// The flags every operation of a binding object starts from.
const uint32_t kOperationFlags = 0x80000000u;

// The verify flags of the last SignBufferEx call in the toolkit's call log.
std::string LastSigningFlags() {
  const std::string Log = StandInCallLog();
  const size_t At = Log.rfind("SignBufferEx ");
  if (At == std::string::npos) return std::string();
  const size_t From = Log.find("verifyflags=", At);
  if (From == std::string::npos) return std::string();
  const size_t To = Log.find(' ', From);
  return Log.substr(From + 12, To == std::string::npos ? std::string::npos : To - From - 12);
}

bool Logged(DebugLines& Log, const std::wstring& Text) {
  for (const std::wstring& L : Log.Lines()) {
    const size_t At = L.find(L"] ");
    if (L == Text || (At != std::wstring::npos && L.substr(At + 2) == Text)) return true;
  }
  return false;
}

TEST(SigningSettings, VerifyFlagsAskedForAreOnForTheSigningOnly) {
  TTestPki& K = TestPki();
  ASSERT_TRUE(K.Error.empty()) << K.Error;
  struct Case {
    uint32_t OnSign;
    bool Changed;
    const char* DuringSigning;
  } Cases[] = {
      {0x5u, true, "80000005"},        // bits the operation lacks: on for the signing
      {kOperationFlags, false, "80000000"},  // already on: nothing is changed
      {0u, false, "80000000"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::to_string(C.OnSign));
    DebugLines Log;
    TMProSecKeysParams P = AliceParams();
    P.CertificateVerifyFlagOnSign = C.OnSign;
    auto B = std::make_unique<TMProDLL>(P);
    THostPasswords::Install(*B, K.AlicePassword);
    Bytes Data = K.Data;
    Bytes Sig(kMProDetachedSignatureCapacity);
    int32_t Size = 0;
    ASSERT_EQ(B->SignData(kFarDeadline, Data.data(), static_cast<int32_t>(Data.size()), Sig.data(), Size, false), 0)
        << Narrow(Log.Joined());
    EXPECT_EQ(LastSigningFlags(), C.DuringSigning);
    EXPECT_EQ(MPro.FGetCertificateVerifyFlags(), kOperationFlags) << "the old flags are back";
    EXPECT_EQ(Logged(Log, L"SignData - SetCertificateVerifyFlags 80000000 or 5 = 80000005"), C.Changed);
    EXPECT_EQ(Logged(Log, L"SignData - Re SetCertificateVerifyFlags 80000000"), C.Changed);
    Sig.resize(static_cast<size_t>(Size));
    const std::string Name = "flags" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(C.OnSign) + ".p7s";
    K.Peer->Write(Name, Sig);
    EXPECT_TRUE(K.Openssl("cms -verify -binary -inform DER -in " + Name +
                          " -content data.txt -CAfile ca.pem -out /dev/null"))
        << K.Error;
    // A signing that fails after the change (no data) sets the flags back too.
    Log.Clear();
    int32_t None = 0;
    EXPECT_EQ(B->SignData(kFarDeadline, nullptr, 0, Sig.data(), None, false), kMProNoData);
    EXPECT_EQ(MPro.FGetCertificateVerifyFlags(), kOperationFlags);
    EXPECT_EQ(Logged(Log, L"SignData - Re SetCertificateVerifyFlags 80000000"), C.Changed);
  }
}

}  // namespace
