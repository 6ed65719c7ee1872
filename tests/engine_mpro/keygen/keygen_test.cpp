// Key pairs and requests through the binding over the toolkit stand-in, the
// requests checked by the openssl command; container password change; the
// own key's path, deletion and algorithm compatibility.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "MessagesFixture.h"
#include "RGenUtil.h"

using namespace mprotest;

namespace {

// The deadline lies far in the future, so no call in these tests runs out of time.
const TDateTime kFarDeadline = 2958465.0;

// Every test starts and ends with no injected toolkit failure and the legal-entity INN flag off,
// so a failing test cannot affect the next one.
class KeyGen : public ::testing::Test {
 protected:
  void SetUp() override {
    // K.Error carries any failure from building the shared test PKI; without a working PKI none of
    // these tests can run.
    ASSERT_TRUE(K.Error.empty()) << K.Error;
    StandInFailCall(MProDLLHandle(), nullptr, 0);
    SetLegalEntityINNFlag(false);
  }
  void TearDown() override {
    StandInFailCall(MProDLLHandle(), nullptr, 0);
    SetLegalEntityINNFlag(false);
  }
  // Alice builds a binding for the given key parameters and installs a host password handler that
  // answers with Alice's password.
  std::unique_ptr<TMProDLL> Alice(const TMProSecKeysParams& P = AliceParams()) {
    auto B = std::make_unique<TMProDLL>(P);
    THostPasswords::Install(*B, K.AlicePassword);
    return B;
  }
  // A fresh request file and new-key folder under the peer's folder.
  std::string Fresh(const std::string& Tag) {
    // The process id and a counter that rises with each call keep names apart between tests and
    // between processes running at the same time.
    static int N = 0;
    return Tag + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++N);
  }
  // openssl req -verify over the file; the subject (numeric OIDs) and text.
  bool Verify(const std::string& Name, std::string& Out, const char* Form = "PEM") {
    std::string Args = std::string("req -inform ") + Form + " -in " + Name +
                       " -verify -noout -text -nameopt oid,sep_comma_plus_space,utf8,-esc_msb";
    return K.Peer->Run(Args, &Out) == 0 && Out.find("verify OK") != std::string::npos;
  }
  // A line of the binding object ("[address] Text") or of the unit.
  bool Logged(const std::wstring& Text) {
    for (const std::wstring& L : Log.Lines()) {
      if (L == Text) return true;
      const size_t At = L.find(L"] ");
      if (!L.empty() && L[0] == L'[' && At != std::wstring::npos && L.substr(At + 2) == Text) return true;
    }
    return false;
  }
  // K refers to the shared PKI, which holds the peer folder, passwords and openssl runner that
  // every test uses.
  TTestPki& K = TestPki();
  DebugLines Log;
};

// Request flags by type: types 0 and 1 give 4, type 2 gives 0x14, type 3 gives 0x34, and hardware
// digest adds 0x40; for type 3 that is 0x34 | 0x40 = 0x74 = 116.
TEST(KeyGenTables, RequestFlagsAlgorithmsAndItems) {
  struct Flags {
    int32_t Type;
    bool Hw;
    uint32_t Want;
  } F[] = {{0, false, 4}, {1, false, 4}, {2, false, 0x14}, {3, false, 0x34}, {3, true, 116}, {0, true, 0x44}};
  for (const Flags& C : F) EXPECT_EQ(MProRequestFlags(C.Type, C.Hw), C.Want) << C.Type << C.Hw;

  // Empty, non-numeric, out-of-range (18) and negative indexes give the default name, while index
  // 0 gives ECR3410 even when the default is ECR3410-CP.
  struct Alg {
    const wchar_t* Index;
    const char* Default;
    const char* Want;
  } A[] = {{L"", "ECR3410", "ECR3410"},        {L"x", "ECR3410-CP", "ECR3410-CP"},
           {L"18", "ECR3410", "ECR3410"},      {L"-1", "ECR3410", "ECR3410"},
           {L"0", "ECR3410-CP", "ECR3410"},    {L"9", "ECR3410", "GOST3410-2012-256-XchA-ParamSet"},
           {L"17", "ECR3410", "GOST3410-2012-512-C-ParamSet"}};
  for (const Alg& C : A) {
    std::string Name;
    NewKeysAlgorithmName(C.Index, C.Default, Name);
    EXPECT_EQ(Name, C.Want) << Narrow(C.Index);
  }

  // The name is the text before the first "(" and the number is what follows it. Text that starts
  // with "(" stays whole, a missing ")" still yields 12, only the first group counts, and Number
  // is set to 0 from -5 when there is no number.
  struct Item {
    const wchar_t* Text;
    const wchar_t* Name;
    int32_t Number;
  } I[] = {{L"1.2.3(1)", L"1.2.3", 1},     {L"1.2.3", L"1.2.3", 0},    {L"(5)x", L"(5)x", 0},
           {L"a()", L"a", 0},              {L"a(x)", L"a", 0},         {L"a(12", L"a", 12},
           {L"a(3)(4)", L"a", 3},          {L"", L"", 0}};
  for (const Item& C : I) {
    int32_t Number = -5;
    std::wstring Name;
    ParseNameNumber(C.Text, Number, Name);
    EXPECT_EQ(Name, C.Name) << Narrow(C.Text);
    EXPECT_EQ(Number, C.Number) << Narrow(C.Text);
  }
}

TEST(KeyGenTables, TokenLinesAlgorithmOidsAndParameterIndexes) {
  EXPECT_EQ(FormEncodeItem("Token, PRO 1"), "Token%2c+PRO+1");
  EXPECT_EQ(FormEncodeItem("a!$'()*-.@_z~/:\\"), "a!$'()*-.@_z%7e%2f%3a%5c");
  EXPECT_EQ(FormEncodeItem(WideToAnsi(L"\x0416")), "%d0%96");  // UTF-8 of the Cyrillic letter
  EXPECT_EQ(FormatTokenLine("", "DISK", "C:\\k", "C:\\k", 0, "DISK"), ",DISK,C%3a%5ck,C%3a%5ck,0,DISK");
  EXPECT_EQ(FormatTokenLine("ab", "t", "n", "PKCS111:\\JCPKCS11\\", -1, "r"), "ab,t,n,PKCS111%3a%5cJCPKCS11%5c,-1,r");
  struct Oid {
    const char* Name;
    const char* Want;
  } O[] = {{"r3410", "1.3.6.1.4.1.5849.1.1.5"}, {"R3410-CP", "1.2.643.2.2.20"}, {"ECR3410", "1.3.6.1.4.1.5849.1.6.2"},
           {"ecr3410-cp", "1.2.643.2.2.19"},   {"gost2012", "GOST2012"}};
  // Known names map to OIDs whatever their case, and an unknown name is passed through unchanged.
  for (const Oid& C : O) {
    std::string Out;
    AlgNameToOID(C.Name, Out);
    EXPECT_EQ(Out, C.Want) << C.Name;
  }
  // Known subject OIDs map to parameter indexes (country 10, common name 15, 1.2.643.100.4 48),
  // and an unlisted OID gives -1.
  EXPECT_EQ(ParamIndexOfOID("2.5.4.6"), 10);
  EXPECT_EQ(ParamIndexOfOID("2.5.4.3"), 15);
  EXPECT_EQ(ParamIndexOfOID("1.2.643.100.4"), 48);
  EXPECT_EQ(ParamIndexOfOID("2.5.4.4"), -1);
}

// Key usage names match whatever their case and unknown ones are dropped from the request. An
// empty EKU item is skipped, and the "(1)" suffix is taken off before the OID goes in. With true
// as the last argument, NewUID is left as it was.
TEST_F(KeyGen, NewKeyAndRequestCarryTheParameters) {
  auto B = Alice();
  const std::string Dir = Fresh("newkey"), Req = Fresh("req") + ".req";
  TMProKeyGenParams P;
  P.NewKeysPath = K.At(Dir);
  P.ReqPath = K.At(Req);
  P.Country = L"RU";
  P.Organization = L"\x041E\x041E\x041E Test";
  P.CommonName = L"Bob Builder";
  P.EMail = L"bob@example.test";
  P.INN = L"123456789012";
  P.SNILS = L"11223344595";
  P.KeyUsage = L"DIGITALSIGNATURE(1), nonrepudiation, unknown";
  P.ExtendedKeyUsage = L"1.3.6.1.5.5.7.3.4, ,1.3.6.1.5.5.7.3.2(1)";
  P.CertificatePolicy = L"1.2.3.4.5";
  P.SetSubjectSignTool = 1;
  std::wstring NewUID = L"unchanged";
  ASSERT_EQ(B->GenerateNewSEK(kFarDeadline, P, true, NewUID), 0) << Narrow(Log.Joined());
  EXPECT_EQ(NewUID, L"unchanged");
  std::string Out;
  ASSERT_TRUE(Verify(Req, Out)) << Out;
  for (const char* Want : {"2.5.4.6=RU", "2.5.4.3=Bob Builder", "1.2.643.3.131.1.1=123456789012",
                           "1.2.643.100.3=11223344595", "Digital Signature, Non Repudiation",
                           "E-mail Protection, TLS Web Client Authentication", "1.2.3.4.5"})
    EXPECT_NE(Out.find(Want), std::string::npos) << Want << "\n" << Out;
  // The organization is searched for as the UTF-8 bytes of its Cyrillic letters.
  EXPECT_NE(Out.find("2.5.4.10=\xD0\x9E\xD0\x9E\xD0\x9E Test"), std::string::npos) << Out;
  EXPECT_TRUE(Logged(L"GenerateNewSEK - RequestType=0"));
  EXPECT_TRUE(Logged(L"FSetCertificateRequestFlags=4"));
  EXPECT_TRUE(Logged(L"SetKeyUsage DIGITALSIGNATURE(1), nonrepudiation, unknown(1)"));
  EXPECT_TRUE(Logged(L"AddExtendedKeyUsage \"1.3.6.1.5.5.7.3.2(1)\""));
  // The container exists now: a second generation into it is no error.
  Log.Clear();
  P.ReqPath = K.At(Fresh("req") + ".req");
  ASSERT_EQ(B->GenerateNewSEK(kFarDeadline, P, true, NewUID), 0);
  // Generating into an existing container is only logged, and the call still returns 0.
  EXPECT_TRUE(Logged(L"GenerateNewSEK - PSE " + P.NewKeysPath + L" already exists")) << Narrow(Log.Joined());
}

// A numeric key usage is passed on as a number, so the log shows "(0)" after it and openssl lists
// the bits it decodes.
TEST_F(KeyGen, KeyUsageAsANumber) {
  auto B = Alice();
  TMProKeyGenParams P;
  P.NewKeysPath = K.At(Fresh("ku"));
  const std::string Req = Fresh("req") + ".req";
  P.ReqPath = K.At(Req);
  P.CommonName = L"Numbers";
  P.KeyUsage = L"192";
  std::wstring UID;
  ASSERT_EQ(B->GenerateNewSEK(kFarDeadline, P, true, UID), 0);
  EXPECT_TRUE(Logged(L"SetKeyUsage 192(0)"));
  std::string Out;
  ASSERT_TRUE(Verify(Req, Out)) << Out;
  EXPECT_NE(Out.find("CRL Sign, Encipher Only"), std::string::npos) << Out;
}

// Request type 1 copies the subject from the own certificate. With UIDType CN the common name
// gains a date suffix and NewUID receives it; with SN the name stays Alice and NewUID is left
// alone. The size is 5 for Alice plus 22 for " (dd-mm-yyyy hh-nn-ss)".
TEST_F(KeyGen, SubjectCopiedFromTheOwnCertificate) {
  struct Case {
    const wchar_t* UIDType;
    bool NewName;
  } Cases[] = {{L"CN", true}, {L"SN", false}};
  for (const Case& C : Cases) {
    TMProSecKeysParams Params = AliceParams();
    Params.UIDType = C.UIDType;
    auto B = Alice(Params);
    TMProKeyGenParams P;
    P.RequestType = 1;
    P.NewKeysPath = K.At(Fresh("renew"));
    const std::string Req = Fresh("req") + ".req";
    P.ReqPath = K.At(Req);
    std::wstring NewUID = L"kept";
    ASSERT_EQ(B->GenerateNewSEK(kFarDeadline, P, false, NewUID), 0) << Narrow(Log.Joined());
    std::string Out;
    ASSERT_TRUE(Verify(Req, Out)) << Out;
    EXPECT_NE(Out.find("2.5.4.10=Test Org"), std::string::npos) << Out;
    if (C.NewName) {
      // "Alice (dd-mm-yyyy hh-nn-ss)"
      ASSERT_EQ(NewUID.size(), 5u + 22u) << Narrow(NewUID);
      EXPECT_EQ(NewUID.substr(0, 7), L"Alice (");
      std::wstring Stripped;
      StripDateSuffix(NewUID, Stripped);
      EXPECT_EQ(Stripped, L"Alice");
      EXPECT_NE(Out.find("2.5.4.3=" + Narrow(NewUID)), std::string::npos) << Out;
    } else {
      EXPECT_EQ(NewUID, L"kept");
      EXPECT_NE(Out.find("2.5.4.3=Alice\n"), std::string::npos) << Out;
    }
  }
}

// With the flag on, the 12-character INN goes in as 1.2.643.100.4 holding its last 10 characters
// (123456789012 becomes 3456789012), and the original OID is left out; with the flag off, the INN
// is copied as it is.
TEST_F(KeyGen, LegalEntityINNFromTheOwnCertificate) {
  // A certificate whose subject holds a 12-character INN and no INNLE.
  const std::string Cert = Fresh("inn") + ".cer";
  ASSERT_TRUE(K.Openssl("req -x509 -newkey rsa:1024 -nodes -keyout inn.key -days 2 -outform DER -out " + Cert +
                        " -subj /CN=Firm/1.2.643.3.131.1.1=123456789012"));
  TMProSecKeysParams Params = AliceParams();
  Params.SelfCert = K.At(Cert);
  for (bool Flag : {true, false}) {
    SetLegalEntityINNFlag(Flag);
    auto B = Alice(Params);
    TMProKeyGenParams P;
    P.NewKeysPath = K.At(Fresh("innkey"));
    const std::string Req = Fresh("req") + ".req";
    P.ReqPath = K.At(Req);
    std::wstring NewUID;
    ASSERT_EQ(B->GenerateNewSEK(kFarDeadline, P, false, NewUID), 0) << Narrow(Log.Joined());
    std::string Out;
    ASSERT_TRUE(Verify(Req, Out)) << Out;
    if (Flag) {
      EXPECT_NE(Out.find("1.2.643.100.4=3456789012"), std::string::npos) << Out;
      EXPECT_EQ(Out.find("1.2.643.3.131.1.1="), std::string::npos) << Out;
    } else {
      EXPECT_NE(Out.find("1.2.643.3.131.1.1=123456789012"), std::string::npos) << Out;
      EXPECT_EQ(Out.find("1.2.643.100.4="), std::string::npos) << Out;
    }
  }
}

// A null buffer returns -117 with the needed size and sets ReqPath to a "buffer:\" name. Capacity
// goes in as room and comes back as the request's real length.
TEST_F(KeyGen, RequestInMemory) {
  auto B = Alice();
  TMProKeyGenParams P;
  P.NewKeysPath = K.At(Fresh("mem"));
  P.CommonName = L"In Memory";
  std::wstring UID;
  int32_t Size = 0;
  ASSERT_EQ(B->GenerateNewSEKBuffer(kFarDeadline, P, nullptr, Size, true, UID), -117);
  ASSERT_GT(Size, 100);
  EXPECT_EQ(Narrow(P.ReqPath).compare(0, 8, "buffer:\\"), 0);
  // A second call generates again, into a buffer large enough.
  Bytes Req(static_cast<size_t>(Size) + 64);
  int32_t Capacity = static_cast<int32_t>(Req.size());
  ASSERT_EQ(B->GenerateNewSEKBuffer(kFarDeadline, P, Req.data(), Capacity, true, UID), 0);
  Req.resize(static_cast<size_t>(Capacity));
  const std::string Name = Fresh("memreq") + ".der";
  K.Peer->Write(Name, Req);
  std::string Out;
  ASSERT_TRUE(Verify(Name, Out, "DER")) << Out;
  EXPECT_NE(Out.find("2.5.4.3=In Memory"), std::string::npos) << Out;
  // The request turned into a signed message of the own key.
  Bytes Cms(Req.size() + kMProDetachedSignatureCapacity);
  int32_t CmsSize = static_cast<int32_t>(Cms.size());
  ASSERT_EQ(B->CertReqToCMS(kFarDeadline, Req.data(), static_cast<int32_t>(Req.size()), Cms.data(), CmsSize), 0)
      << Narrow(Log.Joined());
  Cms.resize(static_cast<size_t>(CmsSize));
  const std::string CmsName = Fresh("reqcms") + ".p7";
  K.Peer->Write(CmsName, Cms);
  ASSERT_TRUE(K.Openssl("cms -verify -inform DER -in " + CmsName + " -CAfile ca.pem -out " + CmsName + ".out"));
  EXPECT_EQ(K.Read(CmsName + ".out"), Req);
  // A content larger than the buffer is refused with the size it needs.
  int32_t Small = 10;
  EXPECT_EQ(B->CertReqToCMS(kFarDeadline, Req.data(), static_cast<int32_t>(Req.size()), Cms.data(), Small), -117);
  EXPECT_EQ(Small, static_cast<int32_t>(Req.size()));
}

// A key-file setup with no new location gives 1005, a slot name that no reader answers gives -130,
// and a failure injected into the toolkit is returned as its own code and logged.
TEST_F(KeyGen, FailuresEndTheGeneration) {
  auto B = Alice();
  TMProKeyGenParams P;
  P.CommonName = L"x";
  P.ReqPath = K.At(Fresh("req") + ".req");
  std::wstring UID;
  // A key-file configuration without a new location.
  TMProSecKeysParams FileKey = AliceParams();
  FileKey.UseRealSecKey = true;
  EXPECT_EQ(Alice(FileKey)->GenerateNewSEK(kFarDeadline, P, true, UID), 1005);
  // No token slot answers the slot name.
  P.NewKeysPath = L"PKCS11:\\NOWHERE";
  P.NewKeysSlot = L"No Such Reader";
  EXPECT_EQ(B->GenerateNewSEK(kFarDeadline, P, true, UID), -130);
  // The toolkit's own failure is the result, and the name is reset again.
  P.NewKeysPath = K.At(Fresh("fail"));
  P.NewKeysSlot.clear();
  StandInFailCall(MProDLLHandle(), "NewKeysGenerationEx", 171);
  Log.Clear();
  const int32_t ResetsBefore = StandInCallCount("ResetDistinguishedName");
  EXPECT_EQ(B->GenerateNewSEK(kFarDeadline, P, true, UID), 171);
  EXPECT_TRUE(Logged(L"GenerateNewSEK - Error 171 on NewKeysGenerationEx (LastTokenError=0)")) << Narrow(Log.Joined());
  // Once before the subject is set, once more on the way out of the failure.
  EXPECT_EQ(StandInCallCount("ResetDistinguishedName") - ResetsBefore, 2);
}

// The request of an existing container whose password the host gives: with
// the need-thread flag and hardware digest the toolkit call runs on a worker
// thread (MakeCertRequestInThread), so the password is asked there; without
// either, on the caller's thread. openssl checks every request.
TEST_F(KeyGen, RequestsRunOnAWorkerThreadOnlyForTheDevicesDigest) {
  // The containers are made directly through the toolkit entry points, outside the binding, so the
  // binding must open Dir with the password the host gives.
  const std::string Dir = Narrow(K.At(Fresh("wrk")));
  ASSERT_EQ(MPro.FPSE_Generation(Dir.c_str(), 0, 0, 1), 0);
  ASSERT_EQ(MPro.FNewKeysGenerationEx(Dir.c_str(), K.AlicePassword.c_str(), nullptr, nullptr, 0), 0);
  // Another new key, so that the container's key is opened from its file.
  const std::string Other = Narrow(K.At(Fresh("wrk")));
  ASSERT_EQ(MPro.FPSE_Generation(Other.c_str(), 0, 0, 1), 0);
  ASSERT_EQ(MPro.FNewKeysGenerationEx(Other.c_str(), "other-pw", nullptr, nullptr, 0), 0);
  struct Case {
    bool NeedThread, HardwareDigest, OnWorker;
  } Cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::to_string(C.NeedThread) + "/" + std::to_string(C.HardwareDigest));
    TMProSecKeysParams Params = AliceParams();
    Params.UseHardwareDigest = C.HardwareDigest;
    auto B = Alice(Params);
    B->ImportNeedThreadFlag(C.NeedThread);
    const std::string Req = Fresh("wreq") + ".req";
    ASSERT_EQ(B->MakePSECertificateRequest(Narrow(K.At(Req)).c_str(), Dir.c_str(), nullptr, nullptr, nullptr, 0,
                                           nullptr, nullptr),
              0);
    // Each case expects exactly one password request, and the thread recorded with it shows where
    // the toolkit call ran.
    const auto Asked = THostPasswords::Requests();
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0].Thread != GetCurrentThreadId(), C.OnWorker);
    std::string Out;
    EXPECT_TRUE(Verify(Req, Out)) << Out;
  }
  // The worker hands the toolkit's code back: a container that is not there.
  auto B = Alice();
  const std::string Req = Fresh("wreq") + ".req";
  // Called directly on a container that does not exist, the worker returns the toolkit's code 171
  // and leaves no exception message.
  EXPECT_EQ(B->MakeCertRequestInThread(Narrow(K.At(Req)).c_str(), Narrow(K.At(Fresh("none"))).c_str(), nullptr,
                                       nullptr, nullptr, 0, nullptr, nullptr),
            171);
  EXPECT_TRUE(B->GetLastErrorMessage().empty()) << "no exception in the worker";
}

TEST_F(KeyGen, ContainerPasswordChange) {
  // The binding has empty key parameters, so the password change works only from the location
  // passed in each call.
  TMProDLL B(TMProSecKeysParams{});
  int32_t Status = 0;
  ASSERT_TRUE(B.CheckInitialized(Status));
  const std::string Dir = Narrow(K.At(Fresh("pse")));
  ASSERT_EQ(MPro.FPSE_Generation(Dir.c_str(), 0, 0, 1), 0);
  ASSERT_EQ(MPro.FNewKeysGenerationEx(Dir.c_str(), "old-pw", nullptr, nullptr, 0), 0);
  const std::wstring Path = AnsiToWide(Dir);
  TMProKeyGenParams None;
  // A wrong old password fails and leaves the old one in force.
  EXPECT_NE(B.CallPSEChangePassword(1, Path, L"wrong", L"new-pw", None), 0);
  ASSERT_EQ(B.CallPSEChangePassword(1, Path, L"old-pw", L"new-pw", None), 0);
  EXPECT_TRUE(Logged(L"CallPSEChangePassword Result=0"));
  // Now the old password no longer opens the key, the new one does.
  EXPECT_NE(B.CallPSEChangePassword(1, Path, L"old-pw", L"x", None), 0);
  ASSERT_EQ(B.CallPSEChangePassword(1, Path, L"new-pw", L"", None), 0);
  // An empty new password is passed as none: the key opens without one.
  EXPECT_EQ(B.CallPSEChangePassword(1, Path, L"", L"third", None), 0);
  // Without a location: from the configuration, or -130.
  EXPECT_EQ(B.CallPSEChangePassword(0, L"", L"a", L"b", None), -130);
  // With an empty path, mode 1 gives -130, and so does mode 0, because the configuration holds no
  // location either.
  EXPECT_EQ(B.CallPSEChangePassword(1, L"", L"a", L"b", None), -130);
}

TEST_F(KeyGen, OwnKeyPathAndDeletion) {
  const std::wstring Key = K.At(Fresh("del") + ".key");
  auto Touch = [&] { std::ofstream(Narrow(Key)) << "key"; };
  TMProSecKeysParams Params = AliceParams();
  Params.UseRealSecKey = true;
  Params.RealSecKey = Key;
  TMProDLL B(Params);
  std::string Path;
  // For a key-file setup the own key's path is RealSecKey, narrowed.
  ASSERT_EQ(B.GetSecKeyPath(kFarDeadline, Path), 0);
  EXPECT_EQ(Path, Narrow(Key));
  struct Answer {
    // These callbacks use CO_STDCALL to match the calling convention DeleteSelfKey expects; an
    // answer of 2 keeps the file, and 1 allows deletion after recording the name that was asked
    // about.
    static int32_t CO_STDCALL Refuse(const wchar_t*, void*, int32_t) { return 2; }
    static int32_t CO_STDCALL Agree(const wchar_t* Name, void* Data, int32_t) {
      *static_cast<std::wstring*>(Data) = Name;
      return 1;
    }
  };
  auto Exists = [&] { return GetFileAttributesW(Key.c_str()) != INVALID_FILE_ATTRIBUTES; };
  Touch();
  // A refusal still returns 0 and leaves the file in place.
  EXPECT_EQ(B.DeleteSelfKey(kFarDeadline, &Answer::Refuse, nullptr, 0), 0);
  EXPECT_TRUE(Exists());
  // The toolkit failing to erase the file is reported, not "deleted".
  StandInFailCall(MProDLLHandle(), "EraseAndRemoveFile", 175);
  EXPECT_EQ(B.DeleteSelfKey(kFarDeadline, nullptr, nullptr, 0), 175);
  EXPECT_TRUE(Exists());
  // No log line may say "deleted" when the erase failed.
  for (const std::wstring& L : Log.Lines()) EXPECT_EQ(L.find(L"deleted"), std::wstring::npos) << Narrow(L);
  StandInFailCall(MProDLLHandle(), nullptr, 0);
  std::wstring Asked;
  EXPECT_EQ(B.DeleteSelfKey(kFarDeadline, &Answer::Agree, &Asked, 0), 0);
  EXPECT_EQ(Asked, Key);
  EXPECT_FALSE(Exists());
  // Gone: -10.
  EXPECT_EQ(B.DeleteSelfKey(kFarDeadline, nullptr, nullptr, 0), -10);
  Touch();
  EXPECT_EQ(B.DeleteSelfKey(kFarDeadline, nullptr, nullptr, 0), 0);
  EXPECT_FALSE(Exists());
}

TEST_F(KeyGen, AlgorithmCompatibilityTable) {
  auto B = Alice();
  struct Case {
    const wchar_t* Engine;
    bool Want;
  } Cases[] = {{L"Message-PRO", true}, {L"Ms Crypto API 2.0", false}, {L"ARD Token GOST", true},
               {L"Other", false}};
  for (const Case& C : Cases) {
    // Compatible starts as the opposite of the expected value, so a call that never sets it fails
    // the check.
    bool Compatible = !C.Want;
    EXPECT_EQ(B->CheckSignAlgCompatible(kFarDeadline, C.Engine, L"Carol", Compatible), 0) << Narrow(C.Engine);
    EXPECT_EQ(Compatible, C.Want) << Narrow(C.Engine);
  }
  // "OpenSSL" reads no certificate at all.
  const int32_t Before = StandInCallCount("GetCertPublicKeyAlgorithmBuffer");
  bool Compatible = true;
  EXPECT_EQ(B->CheckSignAlgCompatible(kFarDeadline, L"OpenSSL", L"nobody", Compatible), 0);
  EXPECT_FALSE(Compatible);
  EXPECT_EQ(StandInCallCount("GetCertPublicKeyAlgorithmBuffer"), Before);
  // An unknown UID is the store's code.
  EXPECT_NE(B->CheckSignAlgCompatible(kFarDeadline, L"Message-PRO", L"nobody", Compatible), 0);
}

TEST_F(KeyGen, KeyGenParametersOfACertificate) {
  const Bytes Cert = K.Read("pub/alice.cer");
  // The 49 names cover indexes 0 to 48, the range of ParamIndexOfOID. Info holds "name=value\r\n"
  // lines, so country is P10, organization P13 and common name P15.
  std::vector<std::wstring> Names(49);
  for (size_t I = 0; I < Names.size(); ++I) Names[I] = L"P" + std::to_wstring(I);
  for (const wchar_t* Type : {L"CN", L"SN"}) {
    TMProSecKeysParams Params = AliceParams();
    Params.UIDType = Type;
    TMProDLL B(Params);
    std::string Info;
    ASSERT_EQ(B.GetCertKeyGenParams(Cert.data(), static_cast<int32_t>(Cert.size()), Names, Info), 0);
    EXPECT_NE(Info.find("P10=RU\r\n"), std::string::npos) << Info;
    EXPECT_NE(Info.find("P13=Test Org\r\n"), std::string::npos) << Info;
    // With SN the name is plain; with CN it carries the date suffix, so only the "Alice (" prefix
    // is checked.
    if (std::wstring(Type) == L"SN")
      EXPECT_NE(Info.find("P15=Alice\r\n"), std::string::npos) << Info;
    else
      EXPECT_NE(Info.find("P15=Alice ("), std::string::npos) << Info;
  }
}

TEST_F(KeyGen, SubjectMatchOfTheOwnCertificateAndOfARequest) {
  auto B = Alice();
  TMProKeyGenParams Want;
  Want.CommonName = L"alice";
  Want.Organization = L"TEST ORG";
  bool EKUOk = false;
  // Matching ignores case: alice and TEST ORG match the certificate's Alice and Test Org.
  EXPECT_TRUE(B->IntProMatchParams(Want, EKUOk));
  EXPECT_TRUE(EKUOk);
  Want.Organization = L"Other";
  EXPECT_FALSE(B->IntProMatchParams(Want, EKUOk));
  const Bytes Req = K.Read("alice.req");
  // The request file is PEM; the toolkit reads it from the buffer as it is.
  EXPECT_TRUE(B->IntProMatchRequest(Req.data(), static_cast<int32_t>(Req.size()), EKUOk)) << Narrow(Log.Joined());
  // Bytes that are not a request give false rather than an error code.
  EXPECT_FALSE(B->IntProMatchRequest("junk", 4, EKUOk));
}

}  // namespace
