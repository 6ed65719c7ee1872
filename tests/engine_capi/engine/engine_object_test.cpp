// The engine object: its error texts that depend on its state, the guard of
// its operations and the argument and parameter checks of the message
// operations (the binding's own work is tested end to end by the host test).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ce_capi2.h"

namespace {

// Exposes the engine's protected members. Set uses the same one-based offset as the other tests,
// and Get reads by the zero-based index.
struct TEngine : TCryptoAPI20Engine {
  TEngine() { SetRootPath(L"C:\\Root"); }
  void Set(int32_t Index, const std::wstring& Value) { SetCryptoParamValue(Index + 1, Value.c_str()); }
  std::wstring Get(int32_t Index) {
    std::wstring V;
    GetParam(Index, V);
    return V;
  }
  // Stores the value that the text for code 84 reports.
  void SetTokenError(int32_t Code) { FLastTokenError = Code; }
  std::wstring ErrorText(int32_t Code) {
    // The buffer is pre-filled with '#' at the engine's maximum error length; returning through
    // c_str keeps only what was written before the terminator.
    std::wstring Buf(GetMaxErrorStringLength(), L'#');
    GetCryptoErrorString(Code, Buf.data());
    return Buf.c_str();
  }
};

// An engine whose "Hash Algorithm" cannot be read: the exception reaches the
// guard of the operation that reads it.
struct TThrowingEngine : TEngine {
  void GetParam(int32_t index, std::wstring& Value) override {
    // Fails only on this parameter, so the exception is raised inside any operation that reads the
    // hash algorithm.
    if (index == kParHashAlgorithm) throw Exception("no hash parameter");
    TEngine::GetParam(index, Value);
  }
};

// Every text for code 3 begins with this prefix.
const std::wstring kExceptionPrefix = L"Исключительная ситуация при вызове библиотечной функции ";

TEST(CapiEngineObject, TokenSerialTextCarriesTheLastTokenError) {
  TEngine E;
  // With no token error stored, the text carries no number. Once a code is set it is inserted, and
  // a negative code is printed signed.
  EXPECT_EQ(E.ErrorText(84), L"Ошибка чтения серийного номера USB-токена.");
  E.SetTokenError(6);
  EXPECT_EQ(E.ErrorText(84), L"Ошибка 6 чтения серийного номера USB-токена.");
  E.SetTokenError(-2146893802);
  EXPECT_EQ(E.ErrorText(84), L"Ошибка -2146893802 чтения серийного номера USB-токена.");
}

TEST(CapiEngineObject, AnExceptionInAnOperationIsCode3WithItsText) {
  TThrowingEngine E;
  std::vector<unsigned char> Data(16, 1), Sign(E.GetMaxSignatureLength());
  int32_t SignSize = static_cast<int32_t>(Sign.size());
  EXPECT_EQ(E.ErrorText(3), kExceptionPrefix);  // nothing stored yet
  EXPECT_EQ(E.SignData(Data.data(), 16, Sign.data(), SignSize, nullptr), 3);
  // The stored text is the prefix, the class and operation names, "Exception: " and the message.
  // Code -1 returns the same stored text.
  const std::wstring Text = kExceptionPrefix + L"TCryptoAPI20Engine.SignData: Exception: no hash parameter";
  EXPECT_EQ(E.ErrorText(3), Text);
  EXPECT_EQ(E.ErrorText(-1), Text);
  int32_t Size = 16;
  EXPECT_EQ(E.AddSign(Data.data(), Size, nullptr), 3);
  // AddSign reports the name of the internal operation it delegates to.
  EXPECT_EQ(E.ErrorText(3), kExceptionPrefix + L"TCryptoAPI20Engine.InternalAddSign: Exception: no hash parameter");
}

TEST(CapiEngineObject, LongFailureTextsAreCutTo254Characters) {
  struct TLongEngine : TEngine {
    void GetParam(int32_t index, std::wstring& Value) override {
      if (index == kParHashAlgorithm) throw Exception(std::string(400, 'x'));
      TEngine::GetParam(index, Value);
    }
  } E;
  std::vector<unsigned char> Data(4, 1), Sign(E.GetMaxSignatureLength());
  int32_t SignSize = 0;
  // A zero signature size does not stop the call before the hash parameter is read, so code 3
  // results.
  ASSERT_EQ(E.SignData(Data.data(), 4, Sign.data(), SignSize, nullptr), 3);
  std::wstring Buf(300, L'#');
  E.GetCryptoErrorString(3, Buf.data());
  // A 400-character message is cut to 254 characters, with the terminator at index 254.
  EXPECT_EQ(Buf[254], L'\0');
  EXPECT_EQ(Buf[255], L'#');  // nothing written past the host's 255 characters
  const std::wstring Full = kExceptionPrefix + L"TCryptoAPI20Engine.SignData: Exception: " + std::wstring(400, L'x');
  EXPECT_EQ(std::wstring(Buf.c_str()), Full.substr(0, 254));
}

TEST(CapiEngineObject, OperationsWithoutUidLocationGive20) {
  TEngine E;
  // An empty UID location makes every message operation, and GetCurrentUID, answer 20.
  E.Set(kParUIDLocation, L"");
  std::vector<unsigned char> Data(32, 1), Sign(E.GetMaxSignatureLength());
  wchar_t UID[256] = L"";
  int32_t Size = 32, SignSize = 0;
  EXPECT_EQ(E.SignData(Data.data(), 32, Sign.data(), SignSize, UID), 20);
  EXPECT_EQ(E.VerifyData(Data.data(), 32, Sign.data(), 10, UID), 20);
  EXPECT_EQ(E.EncodeData(Data.data(), Size, UID), 20);
  EXPECT_EQ(E.DecodeData(Data.data(), Size, UID), 20);
  EXPECT_EQ(E.AddSign(Data.data(), Size, UID), 20);
  EXPECT_EQ(E.RemoveSignature(Data.data(), Size, UID), 20);
  EXPECT_EQ(E.GetCurrentUID(UID), 20);
  E.Set(kParUIDLocation, L"   ");
  const int32_t Before = CapiObjectsCount();
  // Blanks count as empty. The unchanged object count shows that no binding object was created for
  // the call.
  EXPECT_EQ(E.GetCurrentUID(UID), 20);  // blanks: no binding object reached
  EXPECT_EQ(CapiObjectsCount(), Before);
}

TEST(CapiEngineObject, NullBuffersAndImpossibleSizesGive23) {
  TEngine E;
  std::vector<unsigned char> Data(32, 1), Sign(E.GetMaxSignatureLength());
  wchar_t UID[256] = L"";
  int32_t Size = 32, Negative = -1, SignSize = 0;
  // Saved so the test can confirm that a refused call leaves this parameter as it was.
  const std::wstring Include = E.Get(kParIncludeSignerCert);
  // Zero or negative sizes and null data, signature, UID or output pointers all answer 23.
  EXPECT_EQ(E.VerifyData(Data.data(), 0, Sign.data(), 10, UID), 23);
  EXPECT_EQ(E.VerifyData(nullptr, 32, Sign.data(), 10, UID), 23);
  EXPECT_EQ(E.VerifyData(Data.data(), 32, nullptr, 10, UID), 23);
  EXPECT_EQ(E.VerifyData(Data.data(), 32, Sign.data(), 10, nullptr), 23);
  EXPECT_EQ(E.Get(kParIncludeSignerCert), Include);  // a refused call rewrites nothing
  EXPECT_EQ(E.SignData(Data.data(), 32, nullptr, SignSize, UID), 23);
  EXPECT_EQ(E.EncodeData(nullptr, Size, UID), 23);
  EXPECT_EQ(E.DecodeData(Data.data(), Negative, UID), 23);
  EXPECT_EQ(E.AddSign(nullptr, Size, UID), 23);
  EXPECT_EQ(E.RemoveSignature(nullptr, Size, UID), 23);
  wchar_t Out[256];
  EXPECT_EQ(E.GetEncodeUIDBySignUID(UID, nullptr), 23);
  EXPECT_EQ(E.GetEncodeUIDBySignUID(nullptr, Out), 23);
}

TEST(CapiEngineObject, EncodeDataChecksAlgorithmBeforeRecipients) {
  TEngine E;
  std::vector<unsigned char> Data(32, 1);
  int32_t Size = 32;
  wchar_t Empty[1] = L"";
  E.Set(kParEncryptAlgorithm, L"");
  E.Set(kParEncryptForUID, L"");
  // With no algorithm set, the answer is 12 before recipients are checked. With an algorithm but
  // no recipient, the answer is 29 whether the UID is empty or null, and Size is left at 32.
  EXPECT_EQ(E.EncodeData(Data.data(), Size, Empty), 12);
  E.Set(kParEncryptAlgorithm, L"RC2CBC");
  EXPECT_EQ(E.EncodeData(Data.data(), Size, Empty), 29);
  EXPECT_EQ(E.EncodeData(Data.data(), Size, nullptr), 29);
  EXPECT_EQ(Size, 32);
}

TEST(CapiEngineObject, AFailedVerificationSetsIncludeSignerCertToYes) {
  TEngine E;
  E.Set(kParIncludeSignerCert, L"NO");
  std::vector<unsigned char> Data(32, 1), Sign(64, 2);
  wchar_t UID[256] = L"";
  // Verifying random bytes fails, and the failure rewrites IncludeSignerCert from "NO" to "YES".
  EXPECT_NE(E.VerifyData(Data.data(), 32, Sign.data(), 64, UID), 0);
  EXPECT_EQ(E.Get(kParIncludeSignerCert), L"YES");
}

TEST(CapiEngineObject, VerifyOutTypeIsReadExactly) {
  const std::pair<const wchar_t*, int32_t> Cases[] = {
      {L"ShowCertificate_OnSuccess", 1}, {L"GetCertificateProperties_OnSuccess", 2},
      {L"GetCertificate_OnSuccess", 3},  {L"getcertificate_onsuccess", 0},
      {L"GetCertificate_OnSuccess ", 0}, {L"", 0}, {nullptr, 0}};
  // The match is exact and case-sensitive: another case, a trailing blank, an empty text or null
  // all give 0.
  for (const auto& [Text, Type] : Cases) EXPECT_EQ(GetVerifyOutType(Text), Type);
}

TEST(CapiEngineObject, GetEncodeUIDBySignUIDCopiesAtMostTheUidLength) {
  TEngine E;
  wchar_t Out[300];
  wchar_t Sign[] = L"Ivanov";
  EXPECT_EQ(E.GetEncodeUIDBySignUID(Sign, Out), 0);
  EXPECT_STREQ(Out, L"Ivanov");
  std::wstring Long(400, L'u');
  std::fill(std::begin(Out), std::end(Out), L'#');
  EXPECT_EQ(E.GetEncodeUIDBySignUID(Long.data(), Out), 0);
  // A 400-character UID is copied as its first 254 characters plus a terminator; index 255 keeps
  // its '#'.
  EXPECT_EQ(std::wstring(Out, 254), std::wstring(254, L'u'));
  EXPECT_EQ(Out[254], L'\0');
  EXPECT_EQ(Out[255], L'#');
}

}  // namespace
