// Import and ExportObject pick one operation by the data-type code and hand
// it the generic arguments in the form that operation takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_engines.h"

namespace {

// An operation name and its arguments as integers, in the order the operation received them.
struct TCall {
  std::string Op;
  std::vector<intptr_t> Args;
};

// Turns a pointer into an integer, so pointers and integer arguments compare in one vector.
intptr_t A(const void* P) { return reinterpret_cast<intptr_t>(P); }

// Records every operation that the dispatch can reach, with its arguments in
// the order it receives them (a size variable by its address).
class TRecordingEngine : public TPlainEngine {
 public:
  std::vector<TCall> Calls;
  // A distinctive value that proves Import and ExportObject return the operation's result
  // unchanged.
  static constexpr int32_t kResult = 77;

// Records the call under the local Op and returns kResult. Each expansion site must declare Op
// first.
#define REC(...)                       \
  Calls.push_back(TCall{Op, {__VA_ARGS__}}); \
  return kResult
// Form K receives flags, data and the size by value.
#define FORM_K(N) \
  int32_t N(int32_t f, void* d, int32_t s) override { const char* Op = #N; REC(f, A(d), s); }
// Form L receives flags and data only.
#define FORM_L(N) \
  int32_t N(int32_t f, void* d) override { const char* Op = #N; REC(f, A(d)); }
// Form A receives flags, parameter data, data and the size by reference. The size is recorded by
// its address, so a test can tell whether the caller's variable was passed.
#define FORM_A(N)                                                 \
  int32_t N(int32_t f, void* p, void* d, int32_t& s) override {   \
    const char* Op = #N;                                          \
    REC(f, A(p), A(d), A(&s));                                    \
  }
// Form B receives flags, data and the size by reference.
#define FORM_B(N) \
  int32_t N(int32_t f, void* d, int32_t& s) override { const char* Op = #N; REC(f, A(d), A(&s)); }
// Form C receives flags, parameter data and its size, then data and the size by reference.
#define FORM_C(N)                                                          \
  int32_t N(int32_t f, void* p, int32_t ps, void* d, int32_t& s) override { \
    const char* Op = #N;                                                   \
    REC(f, A(p), ps, A(d), A(&s));                                         \
  }
// Form D receives the data-type code first, then parameter data and its size, flags, data and the
// size by reference.
#define FORM_D(N)                                                                    \
  int32_t N(int32_t t, void* p, int32_t ps, int32_t f, void* d, int32_t& s) override { \
    const char* Op = #N;                                                             \
    REC(t, A(p), ps, f, A(d), A(&s));                                                \
  }
// Form E is form D without the leading code: parameter data, its size, flags, data and the size by
// reference.
#define FORM_E(N)                                                          \
  int32_t N(void* p, int32_t ps, int32_t f, void* d, int32_t& s) override { \
    const char* Op = #N;                                                   \
    REC(A(p), ps, f, A(d), A(&s));                                         \
  }
// Form W receives only the data pointer, already cast to the type that operation takes.
#define FORM_W(N, T) \
  int32_t N(T d) override { const char* Op = #N; REC(A(d)); }

  // Every expansion is an override, so a form whose signature differs from the base declaration
  // fails to compile.
  FORM_K(IncludeCRLBuffer) FORM_K(IncludeCRLCaсheOnly) FORM_K(IncludePKBuffer)
  FORM_K(IncludeCABuffer) FORM_L(IncludeCAFile) FORM_K(IncludePKBufferCashOnly)
  FORM_K(IncludeSelfPKBufferCashOnly) FORM_K(IncludeCAKeyBufferCashOnly)
  FORM_L(ImportPasswordRequestFunc) FORM_K(DeleteSelfKey) FORM_L(ImportDelKeyRequestFunc)
  FORM_L(ImportWindowHandle) FORM_L(SetShowInfoCallBackFunction) FORM_K(PSEChangePassword)
  FORM_K(InstallCert) FORM_K(IncludeCertPkcs7Start) FORM_K(IncludeCACertPkcs7Start)
  int32_t ImportNeedThreadFlag(bool v) override { const char* Op = "ImportNeedThreadFlag"; REC(v); }
  // Receives only the flags, and no data.
  int32_t ImportINNLESwitch(int32_t f) override { const char* Op = "ImportINNLESwitch"; REC(f); }
  FORM_W(IncludePublicKey, const wchar_t*) FORM_W(IncludePublicEncodeKey, const wchar_t*)
  FORM_W(IncludePublicKeyTransfer, char*) FORM_W(IncludeCACertificateFromTransfer, char*)
  FORM_W(IncludeCRL, const wchar_t*)

  FORM_B(ExportCrlsReport) FORM_A(ExportCrlReportByFile) FORM_C(ExportCrlReportByBuffer)
  FORM_B(ExportSelfOpenKeyPresenFlag) FORM_B(ExportCashOpenKeySupport) FORM_A(ExportOpenKey)
  FORM_A(ExportTransferContent) FORM_C(ExportCertSNBySign) FORM_B(ExportRG_WO_dir_support)
  FORM_C(ExportSignReportByBuffer) FORM_C(ExportSignerDeviceName) FORM_B(ExportRequestForNewKey)
  FORM_C(ExportKeyReportByBuffer) FORM_C(ExportKeyTextByBuffer) FORM_C(ExportTransferByBuffer)
  FORM_B(ExportParamCheckRes) FORM_B(ExportCheckedUID) FORM_B(ExportCheckDeviceList)
  FORM_E(ExportUIDByFile) FORM_E(ExportCertificateFromSign) FORM_E(ExportDecryptedData)
  FORM_D(ExportTokensInfo) FORM_D(ExportKeyDeviceInfo) FORM_D(ExportSecKeyPath)
  FORM_D(ExportKeyGenParams) FORM_E(PureSignData) FORM_D(ExportContainerNamesList)
  FORM_D(ExportCertificatesFromContainer) FORM_D(SelectCertificate) FORM_D(ExportFromPFX)
  FORM_D(ExportKeyName) FORM_D(ExportProvVersion) FORM_D(ExportKeyNewPassword)
  FORM_D(GetPKeyAlgOID) FORM_E(ExportSignReader) FORM_E(InstallSelfCertAndKey)
  FORM_C(ExportCertIssuerName) FORM_C(ExportCertName) FORM_C(ExportPKCS7Content)
  FORM_C(ExportAlgSupport) FORM_C(ExportPKCS10ToCMS) FORM_C(ExportIntProExist)
  FORM_C(ExportSignData) FORM_C(FindContainer) FORM_C(ExportVerifySign)
  FORM_C(ExportVerifyPureSign) FORM_C(ExportPkcs7Start) FORM_C(ExportPkcs7Finish)
  int32_t ExportRandomBuffer(void* d, int32_t s) override {
    // This operation gets data and the size by value, so it records the size itself and not its
    // address.
    const char* Op = "ExportRandomBuffer";
    REC(A(d), s);
  }
#undef REC
};

// Recognisable generic arguments.
void* const kParamData = reinterpret_cast<void*>(0x1000);
// Each generic argument has its own value, so an argument that reaches the wrong position shows up
// in the comparison.
const int32_t kParamDataSize = 11;
const int32_t kFlags = 22;
void* const kData = reinterpret_cast<void*>(0x2000);
const int32_t kDataSize = 33;

// Codes 1 and 3 both reach IncludePKBuffer. Form W operations get only the data pointer, and code
// 24 gets only the flags.
TEST(ImportDispatch, EveryCodeReachesItsOperationWithItsArguments) {
  const intptr_t d = A(kData);
  struct Case {
    int32_t Code;
    const char* Op;
    std::vector<intptr_t> Args;
  };
  const std::vector<Case> Cases = {
      {1, "IncludePKBuffer", {kFlags, d, kDataSize}},
      {2, "IncludePublicKey", {d}},
      {3, "IncludePKBuffer", {kFlags, d, kDataSize}},
      {4, "IncludePublicEncodeKey", {d}},
      {5, "IncludeCABuffer", {kFlags, d, kDataSize}},
      {6, "IncludeCAFile", {kFlags, d}},
      {7, "IncludePublicKeyTransfer", {d}},
      {8, "IncludeCACertificateFromTransfer", {d}},
      {9, "IncludeCRLBuffer", {kFlags, d, kDataSize}},
      {10, "IncludeCRL", {d}},
      {11, "IncludePKBufferCashOnly", {kFlags, d, kDataSize}},
      {12, "IncludeCAKeyBufferCashOnly", {kFlags, d, kDataSize}},
      {13, "IncludeSelfPKBufferCashOnly", {kFlags, d, kDataSize}},
      {15, "ImportPasswordRequestFunc", {kFlags, d}},
      {16, "ImportNeedThreadFlag", {0}},  // flags 22 is not 1
      {17, "DeleteSelfKey", {kFlags, d, kDataSize}},
      {18, "ImportDelKeyRequestFunc", {kFlags, d}},
      {19, "ImportWindowHandle", {kFlags, d}},
      {20, "SetShowInfoCallBackFunction", {kFlags, d}},
      {21, "PSEChangePassword", {kFlags, d, kDataSize}},
      {22, "InstallCert", {kFlags, d, kDataSize}},
      {23, "IncludeCRLCaсheOnly", {kFlags, d, kDataSize}},
      {24, "ImportINNLESwitch", {kFlags}},
      {25, "IncludeCertPkcs7Start", {kFlags, d, kDataSize}},
      {26, "IncludeCACertPkcs7Start", {kFlags, d, kDataSize}},
  };
  // A fresh engine for each code keeps exactly one call in Calls, which also proves a code never
  // calls two operations.
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Code);
    TRecordingEngine E;
    EXPECT_EQ(E.Import(C.Code, kFlags, kData, kDataSize), TRecordingEngine::kResult);
    ASSERT_EQ(E.Calls.size(), 1u);
    EXPECT_EQ(E.Calls[0].Op, C.Op);
    EXPECT_EQ(E.Calls[0].Args, C.Args);
  }
}

TEST(ImportDispatch, NeedThreadFlagIsTrueOnlyForFlagsOne) {
  for (int32_t Flags : {1, 2, 0, -1}) {
    TRecordingEngine E;
    E.Import(16, Flags, nullptr, 0);
    ASSERT_EQ(E.Calls.size(), 1u);
    // The flags become a bool that is true only for 1: for 2, 0 and -1 the recorded value is 0.
    EXPECT_EQ(E.Calls[0].Args, std::vector<intptr_t>{Flags == 1 ? 1 : 0}) << Flags;
  }
}

TEST(ImportDispatch, UnknownCodesCallNothingAndAnswerMinusOne) {
  // 14 and 27 fall inside the known range but are not mapped, and the extremes check that no range
  // test overflows.
  for (int32_t Code : {0, -1, 14, 27, 100, INT32_MIN, INT32_MAX}) {
    TRecordingEngine E;
    EXPECT_EQ(E.Import(Code, kFlags, kData, kDataSize), -1) << Code;
    EXPECT_TRUE(E.Calls.empty()) << Code;
  }
}

TEST(ExportObjectDispatch, EveryCodeReachesItsOperationWithItsArguments) {
  const intptr_t p = A(kParamData), d = A(kData);
  const int32_t ps = kParamDataSize, f = kFlags;
  int32_t Size = kDataSize;
  // The recorded size address must equal &Size, so the operation writes the caller's own variable
  // and not a copy.
  const intptr_t s = A(&Size);  // the caller's size variable itself
  struct Case {
    int32_t Code;
    const char* Op;
    std::vector<intptr_t> Args;
  };
  auto FormA = [&](int32_t c, const char* op) { return Case{c, op, {f, p, d, s}}; };
  auto FormB = [&](int32_t c, const char* op) { return Case{c, op, {f, d, s}}; };
  auto FormC = [&](int32_t c, const char* op) { return Case{c, op, {f, p, ps, d, s}}; };
  // Form D passes the code itself as its first argument.
  auto FormD = [&](int32_t c, const char* op) { return Case{c, op, {c, p, ps, f, d, s}}; };
  auto FormE = [&](int32_t c, const char* op) { return Case{c, op, {p, ps, f, d, s}}; };
  // Code 26 passes data and the current value of Size, 33, not its address.
  const std::vector<Case> Cases = {
      FormA(1, "ExportOpenKey"),
      FormB(4, "ExportCrlsReport"),
      FormA(5, "ExportCrlReportByFile"),
      FormA(6, "ExportTransferContent"),
      FormC(7, "ExportCertSNBySign"),
      FormB(8, "ExportRG_WO_dir_support"),
      FormC(10, "ExportSignerDeviceName"),
      FormB(11, "ExportRequestForNewKey"),
      FormB(12, "ExportSelfOpenKeyPresenFlag"),
      FormB(13, "ExportCashOpenKeySupport"),
      FormC(14, "ExportKeyReportByBuffer"),
      FormC(15, "ExportSignReportByBuffer"),
      FormC(16, "ExportTransferByBuffer"),
      FormB(17, "ExportParamCheckRes"),
      FormE(19, "ExportCertificateFromSign"),
      FormB(20, "ExportCheckedUID"),
      FormB(21, "ExportCheckDeviceList"),
      FormE(22, "ExportDecryptedData"),
      FormE(25, "ExportUIDByFile"),
      Case{26, "ExportRandomBuffer", {d, kDataSize}},
      FormD(36, "ExportTokensInfo"),
      FormD(37, "ExportSecKeyPath"),
      FormD(38, "ExportKeyDeviceInfo"),
      FormD(39, "ExportKeyGenParams"),
      FormC(41, "ExportKeyTextByBuffer"),
      FormE(42, "PureSignData"),
      FormD(43, "ExportContainerNamesList"),
      FormD(44, "ExportCertificatesFromContainer"),
      FormD(45, "SelectCertificate"),
      FormD(46, "ExportFromPFX"),
      FormD(47, "ExportKeyName"),
      FormD(48, "ExportProvVersion"),
      FormD(49, "ExportKeyNewPassword"),
      FormD(50, "GetPKeyAlgOID"),
      FormE(52, "ExportSignReader"),
      FormE(53, "InstallSelfCertAndKey"),
      FormC(54, "ExportCertIssuerName"),
      FormC(55, "ExportCertName"),
      FormC(56, "ExportCrlReportByBuffer"),
      FormC(57, "ExportPKCS7Content"),
      FormC(58, "ExportAlgSupport"),
      FormC(59, "ExportPKCS10ToCMS"),
      FormC(60, "ExportIntProExist"),
      FormC(61, "ExportSignData"),
      FormC(62, "FindContainer"),
      FormC(63, "ExportVerifySign"),
      FormC(64, "ExportVerifyPureSign"),
      FormC(65, "ExportPkcs7Start"),
      FormC(66, "ExportPkcs7Finish"),
  };
  // A fresh engine for each code keeps exactly one call in Calls.
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Code);
    TRecordingEngine E;
    EXPECT_EQ(E.ExportObject(C.Code, kParamData, kParamDataSize, kFlags, kData, Size),
              TRecordingEngine::kResult);
    ASSERT_EQ(E.Calls.size(), 1u);
    EXPECT_EQ(E.Calls[0].Op, C.Op);
    EXPECT_EQ(E.Calls[0].Args, C.Args);
  }
}

TEST(ExportObjectDispatch, ReservedAndUnknownCodesCallNothingAndAnswerMinusOne) {
  // None of these codes is in the table above.
  for (int32_t Code : {18, 28, 29, 30, 35, 40, 51, 101, 102, 103, 201, 0, -1, 2, 3, 9, 23, 24,
                       31, 32, 34, 67, 1000}) {
    TRecordingEngine E;
    int32_t Size = kDataSize;
    EXPECT_EQ(E.ExportObject(Code, kParamData, kParamDataSize, kFlags, kData, Size), -1) << Code;
    EXPECT_TRUE(E.Calls.empty()) << Code;
    // A code that calls nothing must leave the caller's size as it was.
    EXPECT_EQ(Size, kDataSize) << Code;
  }
}

}  // namespace
