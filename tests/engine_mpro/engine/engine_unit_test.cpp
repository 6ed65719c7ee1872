// The engine object's own steps, linked into this program: the parameter
// table turned into the binding's records, the key deadline, the criteria of
// the binding-object cache and the failure texts of caught exceptions.
#include <gtest/gtest.h>

#include <functional>

#include "SysUtils.h"
#include "ce_mpro.h"

namespace {

// Reaches the guarded frame of the engine with a body of the test's choice.
class TProbeEngine : public TMPro2xCryptoEngine {
 public:
  // Run hands Body to the engine's guarded frame under the name Method, so a test can throw inside
  // it and read back the result code and the stored failure text that the frame leaves behind.
  int32_t Run(const wchar_t* Method, const std::function<int32_t()>& Body) {
    return Guarded(Method, Body);
  }
  // Set stores a parameter by its number; each later Keys or BuildKeyGenParams call reads what was
  // set up to that point.
  void Set(int32_t Number, const std::wstring& Value) { SetCryptoParamValue(Number, Value.c_str()); }
  // Keys fills a new record on every call, so each result shows only the parameters set so far on
  // this engine.
  TMProSecKeysParams Keys() {
    TMProSecKeysParams P;
    BuildKeysParams(P);
    return P;
  }
};

// Paths that hold the root macro get the root path in its place, come out upper-cased, and folders
// gain a trailing backslash; with no CA or CRL folder set, both default to subfolders of the key
// folder, for example C:\BANK\KEYS\A\CA\.
TEST(MproEngineParams, KeyLocationAndFolders) {
  TProbeEngine E;
  E.SetRootPath(L"C:\\Bank\\");
  E.Set(kMpCurrentCert, L"%NorvikRoot%Keys\\self.cer");
  E.Set(kMpCertDir, L"%NorvikRoot%pub");
  E.Set(kMpPrivateDir, L"%NorvikRoot%keys\\a");
  TMProSecKeysParams P = E.Keys();
  EXPECT_EQ(P.SelfCert, L"C:\\BANK\\KEYS\\SELF.CER");
  EXPECT_EQ(P.PubDir, L"C:\\BANK\\PUB\\");
  EXPECT_FALSE(P.UseRealSecKey);
  EXPECT_EQ(P.RealSecKey, L"");
  EXPECT_EQ(P.IniSecDir, L"C:\\BANK\\KEYS\\A\\");
  EXPECT_EQ(P.CADir, L"C:\\BANK\\KEYS\\A\\CA\\") << "CA and CRL below the key folder";
  EXPECT_EQ(P.CRLDir, L"C:\\BANK\\KEYS\\A\\CRL\\");
  EXPECT_EQ(P.TokenSlot, -1);
  EXPECT_EQ(P.CipherAlg, L"RUS-GAMMAR");
  EXPECT_EQ(P.DigestAlg, L"R3410-R3411");

  // A key file: the path unchanged, its container folder gives CA and CRL.
  E.Set(kMpPrivateKeyMode, L" 1 ");
  // The key-file mode was set just above as " 1 ", so the spaces around the number are accepted;
  // the directory parameter is then the key file itself and is kept as written.
  E.Set(kMpPrivateDir, L"D:\\keys\\a\\secret.key");
  P = E.Keys();
  EXPECT_TRUE(P.UseRealSecKey);
  EXPECT_EQ(P.RealSecKey, L"D:\\keys\\a\\secret.key");
  EXPECT_EQ(P.IniSecDir, L"D:\\keys\\a\\secret.key");
  // Traced: the key file D:\keys\a\secret.key lies in D:\keys\a, the folder above that is D:\keys,
  // and the CA folder becomes D:\keys\CA\.
  EXPECT_EQ(P.CADir, L"D:\\keys\\CA\\") << "the container folder holds the key's folder";

  // A token: no CA or CRL defaults; set folders are kept.
  E.Set(kMpPrivateKeyMode, L"0");
  // A pkcs11 location comes out with the prefix PKCS11:\JCPKCS11 whatever library name was
  // written, and the rest is upper-cased; a token gets no default CA or CRL folder.
  E.Set(kMpPrivateDir, L"pkcs11:\\etpkcs11g\\slot1");
  P = E.Keys();
  EXPECT_EQ(P.TokenPrefix, L"PKCS11:\\JCPKCS11");
  EXPECT_EQ(P.IniSecDir, L"PKCS11:\\JCPKCS11\\SLOT1");
  EXPECT_EQ(P.CADir, L"");
  EXPECT_EQ(P.CRLDir, L"");
  // Back to a plain folder: an explicit CA folder is kept with its own letters plus a trailing
  // backslash, while CRL still defaults below the key folder.
  E.Set(kMpPrivateDir, L"C:\\k");
  E.Set(kMpCADir, L"C:\\myca");
  P = E.Keys();
  EXPECT_EQ(P.CADir, L"C:\\myca\\") << "a path without the root macro keeps its letters";
  EXPECT_EQ(P.CRLDir, L"C:\\k\\CRL\\");
}

// Each case pairs a raw parameter text with a check on the built record; What names the case in
// any failure.
TEST(MproEngineParams, FlagsAndNumbers) {
  const struct {
    int32_t Number;
    const wchar_t* Value;
    std::function<bool(const TMProSecKeysParams&)> Holds;
    const char* What;
  } kCases[] = {
      {kMpVerifyFlag, L"abc", [](auto& P) { return P.CertificateVerifyFlagOnSign == 0x80000000u; }, "not a number"},
      {kMpVerifyFlag, L"4294967295", [](auto& P) { return P.CertificateVerifyFlagOnSign == 0xFFFFFFFFu; }, "max"},
      {kMpVerifyFlag, L"4294967298", [](auto& P) { return P.CertificateVerifyFlagOnSign == 2u; }, "low 32 bits"},
      {kMpVerifyFlag, L"-1", [](auto& P) { return P.CertificateVerifyFlagOnSign == 0xFFFFFFFFu; }, "negative"},
      {kMpVerifyFlag, L"", [](auto& P) { return P.CertificateVerifyFlagOnSign == 0x80000000u; }, "empty"},
      {kMpKeysTimeout, L"-1", [](auto& P) { return !P.CheckKeyTimeOut; }, "timeout -1"},
      {kMpKeysTimeout, L"60", [](auto& P) { return P.CheckKeyTimeOut; }, "timeout 60"},
      {kMpKeysTimeout, L"x", [](auto& P) { return P.CheckKeyTimeOut; }, "timeout text"},
      {kMpHardwareDigest, L" 0 ", [](auto& P) { return !P.UseHardwareDigest; }, "hardware 0"},
      {kMpHardwareDigest, L"2", [](auto& P) { return P.UseHardwareDigest; }, "hardware 2"},
      {kMpIncludeCert, L" 1", [](auto& P) { return P.IncludeCertInSign; }, "include 1"},
      {kMpIncludeCert, L"yes", [](auto& P) { return !P.IncludeCertInSign; }, "include yes"},
      {kMpTokenID, L"  0A1B  ", [](auto& P) { return P.TokenID == "0A1B"; }, "token id trimmed"},
      {kMpSignEKU, L" 1.2.3;1.2.4", [](auto& P) { return P.Sign_EKU_restriction == L" 1.2.3;1.2.4"; }, "eku as is"},
  };
  // Each case uses a new engine, so a value set by an earlier case cannot leak into a later one.
  for (const auto& C : kCases) {
    TProbeEngine E;
    E.Set(C.Number, C.Value);
    EXPECT_TRUE(C.Holds(E.Keys())) << C.What;
  }
}

// Only the exact YES/True/yes spellings and the lower-case Cyrillic word turn the password flag
// on; the upper-case Cyrillic form, a leading space, No and 1 leave it off.
TEST(MproEngineParams, KeyGenerationRecord) {
  const struct {
    const wchar_t* Value;
    bool Yes;
  } kPasswords[] = {{L"YES", true}, {L"True", true}, {L"yes", true}, {L"\u0434\u0430", true},
                    {L"\u0414\u0410", false}, {L" yes", false}, {L"No", false}, {L"1", false}};
  for (const auto& C : kPasswords) {
    TProbeEngine E;
    E.Set(kMpSetKeysPassword, C.Value);
    TMProKeyGenParams G;
    E.BuildKeyGenParams(G);
    EXPECT_EQ(G.SetKeyPassword, C.Yes) << testing::PrintToString(std::wstring(C.Value));
  }
  // With a root path, the request file and the new-key folder are expanded and upper-cased, and
  // the folder gains a trailing backslash; Country defaults to RU.
  TProbeEngine E;
  E.SetRootPath(L"C:\\R\\");
  E.Set(kMpRequestFile, L"%NorvikRoot%new.req");
  E.Set(kMpNewKeysPath, L"%NorvikRoot%new");
  E.Set(kMpRequestType, L"2");
  E.Set(kMpSubjectSignTool, L"x");
  TMProKeyGenParams G;
  E.BuildKeyGenParams(G);
  EXPECT_EQ(G.ReqPath, L"C:\\R\\NEW.REQ");
  EXPECT_EQ(G.NewKeysPath, L"C:\\R\\NEW\\");
  EXPECT_EQ(G.RequestType, 0) << "no key location: request type 0";
  EXPECT_EQ(G.SetSubjectSignTool, 0);
  EXPECT_EQ(G.Country, L"RU");
  E.Set(kMpPrivateDir, L"C:\\k");
  // With a key location now set, the request type 2 given earlier is kept, where before it was
  // forced to 0.
  E.BuildKeyGenParams(G);
  EXPECT_EQ(G.RequestType, 2);
}

// A fixed clock value makes KeyDeadline reproducible.
TDateTime gNow = 46000.5;
TDateTime FixedNow() { return gNow; }

// The deadline is now plus the timeout in seconds times 1.1574E-5 days: for 60, gNow + 6.9444E-4.
// Text that does not parse adds nothing. The null clock puts the default back before ReportMode,
// which trims its number and reads text as 0.
TEST(MproEngineParams, KeyDeadlineAndReportMode) {
  SetMProClock(&FixedNow);
  TProbeEngine E;
  EXPECT_DOUBLE_EQ(E.KeyDeadline(), gNow) << "no timeout: now";
  E.Set(kMpKeysTimeout, L"60");
  EXPECT_DOUBLE_EQ(E.KeyDeadline(), gNow + 60 * 1.1574E-5);
  E.Set(kMpKeysTimeout, L"soon");
  EXPECT_DOUBLE_EQ(E.KeyDeadline(), gNow);
  SetMProClock(nullptr);
  EXPECT_EQ(E.ReportMode(), 0);
  E.Set(kMpReportMode, L" 1 ");
  EXPECT_EQ(E.ReportMode(), 1);
  E.Set(kMpReportMode, L"one");
  EXPECT_EQ(E.ReportMode(), 0);
}

// The criteria string joins SelfCert, PubDir, IniSecDir, CADir, CRLDir and UIDType, then the
// hardware-digest and real-key flags as 0 or -1, then RealSecKey. Fake mode gives one fixed text,
// and algorithms, token, EKU and verify flags do not take part.
TEST(MproEngineCache, CriteriaHoldTheKeyAndCertificateSettingsOnly) {
  TMProSecKeysParams Base;
  Base.SelfCert = L"a.cer";
  Base.PubDir = L"P\\";
  Base.IniSecDir = L"K\\";
  Base.CADir = L"CA\\";
  Base.CRLDir = L"CRL\\";
  Base.UIDType = L"CN";
  EXPECT_EQ(MProCriteria(Base, false), L"a.cerP\\K\\CA\\CRL\\CN00");
  EXPECT_EQ(MProCriteria(Base, true), L"Fake Crypto Engine");
  TMProSecKeysParams P = Base;
  P.UseHardwareDigest = true;
  P.UseRealSecKey = true;
  P.RealSecKey = L"k.key";
  EXPECT_EQ(MProCriteria(P, false), L"a.cerP\\K\\CA\\CRL\\CN-1-1k.key");
  P = Base;
  P.CipherAlg = L"DES-EDE3-CBC";
  P.DigestAlg = L"SHA1";
  P.TokenID = "1";
  P.IncludeCertInSign = true;
  P.CertificateVerifyFlagOnSign = 7;
  P.Sign_EKU_restriction = L"1.2";
  EXPECT_EQ(MProCriteria(P, false), MProCriteria(Base, false));
}

// A caught exception gives -102 and stores "Class: message" after the qualified method name; the
// -100 text reuses the same stored detail after its own prefix.
TEST(MproEngineErrors, ExceptionTextsAreStoredAndCut) {
  TProbeEngine E;
  EXPECT_EQ(E.Run(L"SignData", [] () -> int32_t { throw EOutOfMemory("no room"); }), -102);
  wchar_t Text[261];
  E.GetCryptoErrorString(-102, Text);
  EXPECT_STREQ(Text, L"An exception in the function - TMPro2xCryptoEngine.SignData: EOutOfMemory: no room");
  E.GetCryptoErrorString(-100, Text);
  EXPECT_STREQ(Text, L"Library not initialized TMPro2xCryptoEngine.SignData: EOutOfMemory: no room");
  EXPECT_EQ(E.Run(L"VerifyData", [] () -> int32_t { throw Exception(std::string(400, 'm')); }), -102);
  // The buffer is filled with '#' so the test can see that writing stops at 260 characters plus
  // the terminator at index 260.
  std::vector<wchar_t> Long(300, L'#');
  E.GetCryptoErrorString(-102, Long.data());
  EXPECT_EQ(std::wstring(Long.data()).size(), 260u);
  EXPECT_EQ(Long[260], L'\0');
  EXPECT_EQ(Long[261], L'#') << "260 characters and the terminator";
}

}  // namespace
