// Import and ExportObject data types of engine_mpro.dll as a host calls them,
// over the toolkit stand-in and the test PKI (Alice's key container of the
// stand-in with a certificate of the openssl test CA; Carol's certificate by
// openssl): the size protocol of every output type, the Import types, the
// edge cases, the search for a bank client's signing context in fixture
// folders, and requests signed into CMS that openssl verifies.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../keygen_e2e/MproTransferHost.h"
#include "ce_mpro.h"

using namespace mprotest;

namespace {

using Engine = TEngineHost::Engine;

constexpr int32_t kBad = -101;

// Parameter numbers of the table, as the host numbers them.
constexpr int32_t kOrganization = 14;
constexpr int32_t kCommonName = 16;
constexpr int32_t kSignEKU = 48;

// The host's key-deletion consent: answers gDeleteAnswer, records the key.
int32_t gDeleteAnswer = 0;
std::wstring gDeleteKey;
std::string gDeleteData;
int32_t CO_STDCALL HostDeleteKey(const wchar_t* KeyName, void* Data, int32_t Size) {
  gDeleteKey = KeyName ? KeyName : L"";
  gDeleteData.assign(static_cast<const char*>(Data), Data ? static_cast<size_t>(Size) : 0);
  return gDeleteAnswer;
}

std::wstring Wide(const std::string& S) { return std::wstring(S.begin(), S.end()); }

void WriteText(const std::wstring& Path, const std::string& Text) {
  HANDLE H = CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(H, INVALID_HANDLE_VALUE) << Narrow(Path);
  DWORD W = 0;
  WriteFile(H, Text.data(), static_cast<DWORD>(Text.size()), &W, nullptr);
  CloseHandle(H);
}

// The transfer tests' fixture (Alice's engine object, the password every
// host callback answers) with the calls of the data types.
class MproTypes : public mprotransfer::MproTransferTest {
 protected:
  int32_t Export(Engine X, int32_t Type, const void* Param, int32_t ParamSize, int32_t Flags, void* Data,
                 int32_t& Size) {
    return Host.Call<int32_t>("ExportObject", X, Type, const_cast<void*>(Param), ParamSize, Flags, Data, &Size);
  }
  int32_t Import(Engine X, int32_t Type, int32_t Flags, const void* Data, int32_t Size) {
    return Host.Call<int32_t>("Import", X, Type, Flags, const_cast<void*>(Data), Size);
  }
  std::string Text(int32_t Code) { return ErrorText(Code); }
  static int32_t Len(const Bytes& B) { return static_cast<int32_t>(B.size()); }

  // The request of Alice's key as DER.
  Bytes AliceRequest() {
    EXPECT_TRUE(K.Openssl("req -in alice.req -outform DER -out alice_req.der")) << K.Error;
    return K.Read("alice_req.der");
  }
  // A bank client's folder (Inter-PRO) with one configuration of three
  // contexts: one without a key container, one with Carol's certificate, one
  // with Alice's key and certificate.
  std::wstring BankClientFolder() {
    const std::wstring Dir = NewTempFolder(L"types_bank");
    WriteText(Dir + L"intpro.exe", "MZ");
    WriteText(Dir + L"interpro.ini", "[General]\r\nSelectConfig=1\r\n");
    const std::string Alice = WideToAnsi(K.AliceDir), AliceCert = WideToAnsi(K.AliceCert);
    WriteText(Dir + L"bank.cnf", "[SSL]\r\nContextsNumber=3\r\n"
                                 "[SSLContext1]\r\nName=plain\r\nUsePSE=0\r\nPSeDir=" + Alice +
                                     "\r\nCertificate=" + AliceCert +
                                     "\r\n"
                                     "[SSLContext2]\r\nName=carol\r\nUsePSE=1\r\nPSeDir=" + Alice +
                                     "\r\nCertificate=" + WideToAnsi(K.PubDir) +
                                     "carol.cer\r\n"
                                     "[SSLContext3]\r\nName=alice\r\nUsePSE=1\r\nPSeDir=" + Alice +
                                     "\r\nCertificate=" + AliceCert + "\r\n");
    return Dir;
  }
};

// One row of the output table: a data type with its parameter data and
// flags; how big a unit of its sizes is (bytes, or UTF-16 characters); the
// code of a too-small buffer; what a size query answers when that is not the
// needed size; what the size is after a copy when it is not the needed size.
struct TOutputRow {
  int32_t Type;
  Bytes Param;
  int32_t Flags;
  int32_t Unit;
  int32_t TooSmall;
  int32_t QueryAnswer;  // -1: the needed size
  int32_t CopiedSize;   // -1: the needed size
  bool Copies = true;   // false: the copy is not made here (it makes a new key)
};

TEST_F(MproTypes, EveryOutputTypeAnswersItsSizeRefusesAShortBufferAndFillsAnExactOne) {
  const Bytes AliceCert = K.Read("pub/alice.cer");
  const Bytes Request = AliceRequest();
  ASSERT_FALSE(Request.empty());
  const std::wstring CertFile = K.AliceCert;
  const Bytes CertFileName(reinterpret_cast<const uint8_t*>(CertFile.data()),
                           reinterpret_cast<const uint8_t*>(CertFile.data() + CertFile.size()));
  const std::wstring Carol = L"Carol";
  const Bytes CarolUID(reinterpret_cast<const uint8_t*>(Carol.c_str()),
                       reinterpret_cast<const uint8_t*>(Carol.c_str() + Carol.size() + 1));
  // An envelope for Alice, made through the engine.
  Bytes Envelope(K.Data.size() + 1024);
  std::memcpy(Envelope.data(), K.Data.data(), K.Data.size());
  int32_t EnvSize = Len(K.Data);
  wchar_t AliceUID[] = L"Alice";
  ASSERT_EQ(Host.Call<int32_t>("EncodeData", E, static_cast<void*>(Envelope.data()), &EnvSize, AliceUID), 0);
  Envelope.resize(static_cast<size_t>(EnvSize));
  // ExportKeyGenParams's lines: the subject's attributes as parameters.
  const std::string Lines = "Country=RU\r\nOrganization=Test Org\r\nCommon name=Alice (";

  // A transfer of Carol's certificate, made through the engine.
  const Bytes CarolCert = K.Read("pub/carol.cer");
  Bytes Transfer(25096, 0);
  int32_t TransferSize = Len(Transfer);
  ASSERT_EQ(Export(E, 16, CarolCert.data(), Len(CarolCert), 0, Transfer.data(), TransferSize), 0);
  Transfer.resize(static_cast<size_t>(TransferSize) + 1);

  const TOutputRow Rows[] = {
      {1, CarolUID, 0, 1, kBad, -1, -1},
      {6, Transfer, 0, 1, kBad, -1, -1},
      {11, {}, 0, 1, -117, -1, -1, false},
      {16, CarolCert, 0, 1, kBad, -1, -3},  // the transfer text without its zero
      {8, {}, 0, 1, kBad, -1, -1},
      {12, {}, 0, 1, kBad, -1, -1},
      {13, {}, 0, 1, kBad, -1, -1},
      {14, AliceCert, 0, 1, kBad, -1, -1},
      {20, {}, 0, 1, kBad, -1, 10},  // "Alice" without its zero
      {21, {}, 0, 1, kBad, -1, -1},
      {22, Envelope, 100, 1, kBad, -1, Len(K.Data)},
      {25, CertFileName, 0, 2, kBad, -1, -1},
      {27, CarolUID, 9, 1, -1, -1, -1},  // index 10: "Message-PRO"
      {37, {}, 0, 1, kBad, -1, -1},
      {38, {}, 0, 1, kBad, 2048, -1},
      {39, AliceCert, 0, 1, kBad, 2048, -2},  // the lines without their zero
      {41, AliceCert, 0, 1, kBad, -1, -1},
      {59, Request, 0, 1, kBad, -1, -3},  // the CMS message's own size
  };
  for (const TOutputRow& Row : Rows) {
    SCOPED_TRACE("type " + std::to_string(Row.Type));
    const void* P = Row.Param.empty() ? nullptr : Row.Param.data();
    const int32_t PS = Row.Unit == 2 ? Len(Row.Param) / 2 : Len(Row.Param);
    // A buffer of capacity 0 learns the needed size.
    Bytes Probe(8, 0xEE);
    int32_t Needed = 0;
    ASSERT_EQ(Export(E, Row.Type, P, PS, Row.Flags, Probe.data(), Needed), Row.TooSmall);
    ASSERT_GT(Needed, 0);
    EXPECT_EQ(Probe, Bytes(8, 0xEE));
    // The size query.
    int32_t Query = 0;
    ASSERT_EQ(Export(E, Row.Type, P, PS, Row.Flags, nullptr, Query), 0);
    EXPECT_EQ(Query, Row.QueryAnswer == -1 ? Needed : Row.QueryAnswer);
    // One unit too small: the code and the needed size, nothing written.
    const size_t Bytes_ = static_cast<size_t>(Needed) * static_cast<size_t>(Row.Unit);
    Bytes Buf(Bytes_ + 16, 0xEE);
    int32_t Size = Needed - 1;
    ASSERT_EQ(Export(E, Row.Type, P, PS, Row.Flags, Buf.data(), Size), Row.TooSmall);
    EXPECT_EQ(Size, Needed);
    EXPECT_EQ(Buf, Bytes(Bytes_ + 16, 0xEE)) << "nothing written";
    if (!Row.Copies) continue;
    // The exact size: success, nothing written past it.
    Size = Needed;
    ASSERT_EQ(Export(E, Row.Type, P, PS, Row.Flags, Buf.data(), Size), 0) << Text(Size);
    EXPECT_EQ(Bytes(Buf.begin() + static_cast<ptrdiff_t>(Bytes_), Buf.end()), Bytes(16, 0xEE));
    if (Row.CopiedSize == -1) {
      EXPECT_EQ(Size, Needed);
    } else if (Row.CopiedSize == -2) {
      EXPECT_EQ(Size, Needed - 1);
    } else if (Row.CopiedSize == -3) {
      EXPECT_LT(Size, Needed);
    } else {
      EXPECT_EQ(Size, Row.CopiedSize);
    }
    Buf.resize(Row.CopiedSize == -1 ? Bytes_ : static_cast<size_t>(Size) * static_cast<size_t>(Row.Unit));
    // What the copies hold.
    const std::string AsText(Buf.begin(), Buf.end());
    std::wstring AsWide(Buf.size() / 2, L'\0');
    std::memcpy(&AsWide[0], Buf.data(), AsWide.size() * 2);
    switch (Row.Type) {
      case 1: case 6: EXPECT_EQ(Buf, CarolCert); break;
      case 16: EXPECT_EQ(AsText.find('\0'), std::string::npos) << "8-bit text, no zero"; break;
      case 8: case 12: case 13: case 27: EXPECT_EQ(Buf, (Bytes{1, 0, 0, 0})); break;
      case 14: EXPECT_NE(AsWide.find(L"Alice"), std::wstring::npos) << Narrow(AsWide); break;
      case 41: EXPECT_NE(AsWide.find(L"Alice"), std::wstring::npos) << Narrow(AsWide); break;
      case 20: EXPECT_EQ(AsWide, L"Alice"); break;
      case 21: EXPECT_EQ(AsWide, std::wstring(L"0;1", 4)); break;
      case 22: EXPECT_EQ(Buf, K.Data); break;
      case 25: EXPECT_EQ(AsWide, std::wstring(L"Alice", 6)); break;
      case 37: EXPECT_EQ(AsText.back(), '\0'); EXPECT_TRUE(mprotransfer::Exists(Wide(AsText.c_str()))) << AsText; break;
      case 38: EXPECT_NE(AsText.find("DISK"), std::string::npos) << AsText; break;
      case 39:  // the common name carries the date of the new key
        EXPECT_EQ(AsText.substr(0, Lines.size()), Lines);
        EXPECT_EQ(AsText.substr(AsText.size() - 3), ")\r\n") << AsText;
        break;
      case 59: {
        K.Peer->Write("table.p7", Buf);
        EXPECT_TRUE(K.Openssl("cms -verify -binary -inform DER -in table.p7 -CAfile ca.pem -out table_req.der"))
            << K.Error;
        EXPECT_EQ(K.Read("table_req.der"), Request);
        break;
      }
      default: break;
    }
  }
}

// The output types whose size is not a buffer's: the token's identifier of
// a key on disk is empty, the token list needs the PC/SC service.
TEST_F(MproTypes, TokenIdentifierAndTokenListOfAKeyOnDisk) {
  int32_t Size = 77;
  EXPECT_EQ(Export(E, 33, nullptr, 0, 0, nullptr, Size), 0);
  EXPECT_EQ(Size, 0) << "a key on disk has no token";
  Size = 0;
  EXPECT_EQ(Export(E, 36, nullptr, 0, 0, nullptr, Size), 0);
  EXPECT_EQ(Size, 2048);
  // docs/wine.md: winscard.dll is a stub without a PC/SC service here.
  Bytes Buf(2048);
  Size = 2048;
  EXPECT_EQ(Export(E, 36, nullptr, 0, 0, Buf.data(), Size), -129);
}

TEST_F(MproTypes, ImportTypesCheckTheirBuffersAndReachTheCaches) {
  const Bytes Carol = K.Read("pub/carol.cer"), CA = K.Read("ca.cer"), Alice = K.Read("pub/alice.cer");
  const Bytes Big(8193, 0x30), Largest(8192, 0x30);
  struct Row {
    int32_t Type;
    const Bytes* Data;
    int32_t Size;  // -1: the data's size
    int32_t Result;  // 1: any code but 0 and -101
  } Rows[] = {
      {11, &Carol, -1, 0}, {12, &CA, -1, 0},   {13, &Alice, -1, 0},
      {11, nullptr, 10, kBad}, {12, nullptr, 10, kBad}, {13, nullptr, 10, kBad},
      {11, &Carol, 0, kBad}, {12, &CA, 0, kBad}, {13, &Alice, 0, kBad},
      {11, &Big, -1, kBad}, {12, &Big, -1, kBad}, {13, &Big, -1, kBad},
      {11, &Largest, -1, 1}, {12, &Largest, -1, 1}, {13, &Largest, -1, 1},
      // The types of the certificate units: a file name or a transfer text.
      {2, nullptr, 0, kBad}, {4, nullptr, 0, kBad}, {7, nullptr, 0, kBad},
      {8, nullptr, 0, kBad}, {10, nullptr, 0, kBad},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE("type " + std::to_string(R.Type) + " size " + std::to_string(R.Size));
    const int32_t Size = R.Size == -1 ? Len(*R.Data) : R.Size;
    const int32_t Got = Import(E, R.Type, 0, R.Data ? R.Data->data() : nullptr, Size);
    if (R.Result == 1) {
      EXPECT_NE(Got, 0);
      EXPECT_NE(Got, kBad);
    } else {
      EXPECT_EQ(Got, R.Result);
    }
  }
  // Carol's certificate, handed to the cache of an engine whose public folder
  // is empty, is the certificate of her UID there.
  Engine X = AliceEngine();
  Host.SetParam(X, 2, L"");
  wchar_t CarolUID[] = L"Carol";
  int32_t Size = 0;
  EXPECT_NE(Export(X, 1, CarolUID, 0, 0, nullptr, Size), 0) << "not yet in the cache";
  ASSERT_EQ(Import(X, 11, 0, Carol.data(), Len(Carol)), 0);
  Size = 0;
  ASSERT_EQ(Export(X, 1, CarolUID, 0, 0, nullptr, Size), 0);
  EXPECT_EQ(Size, Len(Carol));
  // The same through a transfer (type 7) of an engine without a folder.
  Engine Y = AliceEngine();
  Host.SetParam(Y, 2, L"");
  Host.SetParam(Y, 26, K.At("crl_y\\"));  // a binding object of its own, with an empty cache
  std::string Transfer(25096, '\0');
  Size = 25096;
  ASSERT_EQ(Export(Y, 16, Carol.data(), Len(Carol), 0, &Transfer[0], Size), 0);
  Size = 0;
  EXPECT_NE(Export(Y, 1, CarolUID, 0, 0, nullptr, Size), 0) << "not yet in the cache";
  ASSERT_EQ(Import(Y, 7, 0, Transfer.c_str(), 0), 0);
  Size = 0;
  ASSERT_EQ(Export(Y, 1, CarolUID, 0, 0, nullptr, Size), 0);
  EXPECT_EQ(Size, Len(Carol));
  // Types 15 and 16 with every flag answer 0.
  for (int32_t Flags : {0, 1, 2, 3, 5}) {
    EXPECT_EQ(Import(E, 15, Flags, nullptr, 0), 0) << Flags;
    EXPECT_EQ(Import(E, 16, Flags, nullptr, 0), 0) << Flags;
  }
}

// Import 16: only aFlags 1 sets the need-thread flag; 2 clears it. Import 15:
// aFlags 3 changes neither callback.
TEST(MproTypesUnit, NeedThreadFlagAndExtraPasswordCallbacks) {
  ASSERT_TRUE(TestPki().Error.empty()) << TestPki().Error;
  class TProbe : public TMPro2xCryptoEngine {
   public:
    bool NeedThread() {
      TMProDLL* B = nullptr;
      EXPECT_EQ(GetBinding(B, false), 0);
      return B != nullptr && B->GetNeedThreadFlag();
    }
  } E;
  const TMProSecKeysParams P = AliceParams();
  E.SetCryptoParamValue(1, P.SelfCert.c_str());
  E.SetCryptoParamValue(3, P.IniSecDir.c_str());
  struct {
    int32_t Flags;
    bool After;
  } Steps[] = {{1, true}, {2, false}, {1, true}, {0, false}, {1, true}, {3, false}};
  for (const auto& S : Steps) {
    EXPECT_EQ(E.Import(16, S.Flags, nullptr, 0), 0);
    EXPECT_EQ(E.NeedThread(), S.After) << S.Flags;
  }
  auto Ex = reinterpret_cast<TPassRequestExFunc>(static_cast<uintptr_t>(0x1000));
  auto Ex2 = reinterpret_cast<TPassRequestEx2Func>(static_cast<uintptr_t>(0x2000));
  EXPECT_EQ(E.Import(15, 0, reinterpret_cast<void*>(Ex), 0), 0);
  EXPECT_EQ(E.Import(15, 5, reinterpret_cast<void*>(Ex2), 0), 0);
  EXPECT_EQ(E.Import(15, 3, nullptr, 0), 0);
  EXPECT_EQ(E.OnPasswordRequestEx(), Ex);
  EXPECT_EQ(E.OnPasswordRequestEx2(), Ex2);
}

TEST_F(MproTypes, EdgeCasesOfTheFlagAndDeviceTypes) {
  // Types 8 and 13: 4 bytes hold the answer, 3 do not.
  for (int32_t Type : {8, 13}) {
    int32_t Value = 0x55555555, Size = 4;
    EXPECT_EQ(Export(E, Type, nullptr, 0, 0, &Value, Size), 0);
    EXPECT_EQ(Value, 1);
    EXPECT_EQ(Size, 4);
    Value = 0x55555555;
    Size = 3;
    EXPECT_EQ(Export(E, Type, nullptr, 0, 0, &Value, Size), kBad);
    EXPECT_EQ(Size, 4);
    EXPECT_EQ(Value, 0x55555555);
  }
  // Type 12: no own certificate configured or loaded gives 0.
  Engine None = NewEngine();
  Host.SetParam(None, 3, K.AliceDir);
  int32_t Value = 7, Size = 4;
  EXPECT_EQ(Export(None, 12, nullptr, 0, 0, &Value, Size), 0);
  EXPECT_EQ(Value, 0);
  // Type 22: only aFlags 100 decrypts.
  Bytes Data(64), Out(64);
  Size = 64;
  EXPECT_EQ(Export(E, 22, Data.data(), 64, 0, Out.data(), Size), kBad);
  // Type 21 by the key location (aFlags 1) and the new keys' (aFlags 2).
  struct {
    int32_t Flags;
    int32_t Param;
    const wchar_t* Location;
    const wchar_t* List;
  } Rows[] = {
      {1, 3, L"pkcs11:\\rtpkcs11ecp\\slot0", L"0;1"},
      {1, 3, L"PKCS11:\\ETPKCS11G", L"0;1"},
      {1, 3, L"PKCS11:\\JCPKCS11\\x", L"0;1"},
      {1, 3, L"C:\\keys\\a", L"0"},
      {1, 3, L"ETOKEN:\\slot", L"0"},
      {2, 23, L"PKCS11:\\RTPKCS11ECP", L"0;1"},
      {2, 23, L"D:\\new", L"0"},
      {2, 3, L"PKCS11:\\RTPKCS11ECP", L"0"},  // aFlags 2 reads only the new keys' path
      {0, 3, L"D:\\new", L"0;1"},
      {7, 3, L"D:\\new", L"0;1"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(Narrow(R.Location) + " flags " + std::to_string(R.Flags));
    Engine X = NewEngine();
    Host.SetParam(X, R.Param, R.Location);
    wchar_t Out21[8];
    std::fill(std::begin(Out21), std::end(Out21), L'#');
    Size = 16;
    ASSERT_EQ(Export(X, 21, nullptr, 0, R.Flags, Out21, Size), 0);
    EXPECT_STREQ(Out21, R.List);
    EXPECT_EQ(Size, static_cast<int32_t>(std::wcslen(R.List) + 1) * 2);
  }
  // Type 25 and type 1 with a missing name: -101 before anything else.
  Size = 100;
  EXPECT_EQ(Export(E, 25, nullptr, 5, 0, Out.data(), Size), kBad);
  EXPECT_EQ(Export(E, 25, L"x", 0, 0, Out.data(), Size), kBad);
  EXPECT_EQ(Export(E, 1, nullptr, 0, 0, Out.data(), Size), kBad);
  EXPECT_EQ(Export(E, 14, nullptr, 0, 0, Out.data(), Size), kBad);
  EXPECT_EQ(Export(E, 41, Out.data(), 0, 0, Out.data(), Size), kBad);
  EXPECT_EQ(Export(E, 39, nullptr, 3, 0, Out.data(), Size), kBad);
  EXPECT_EQ(Export(E, 59, Out.data(), 0, 0, Out.data(), Size), kBad);
}

// Types 14 and 41 over certificates and requests, DER or PEM, in both
// report modes: each names the subject, without a terminating zero.
TEST_F(MproTypes, ReportsAndTextsOfCertificatesAndRequests) {
  const Bytes Request = AliceRequest();
  const Bytes Pem = K.Read("alice.req");
  const Bytes Cert = K.Read("pub/alice.cer");
  auto Get = [&](Engine X, int32_t Type, const Bytes& In, int32_t& R) {
    int32_t Size = 0;
    R = Export(X, Type, In.data(), Len(In), 0, nullptr, Size);
    if (R != 0) return std::wstring();
    std::wstring Out(static_cast<size_t>(Size) / 2, L'\0');
    R = Export(X, Type, In.data(), Len(In), 0, &Out[0], Size);
    return Out;
  };
  Engine Mode1 = AliceEngine();
  Host.SetParam(Mode1, 47, L"1");
  std::wstring ByMode[2];
  for (Engine X : {E, Mode1}) {
    for (int32_t Type : {14, 41}) {
      for (const Bytes* In : {&Cert, &Request, &Pem}) {
        SCOPED_TRACE("type " + std::to_string(Type) + " input " + std::to_string(In->size()));
        int32_t R = -1;
        const std::wstring Text = Get(X, Type, *In, R);
        EXPECT_EQ(R, 0);
        EXPECT_NE(Text.find(L"Alice"), std::wstring::npos) << Narrow(Text);
        EXPECT_EQ(Text.find(L'\0'), std::wstring::npos) << "no terminating zero";
        if (Type == 14 && In == &Cert) ByMode[X == E ? 0 : 1] = Text;
      }
    }
  }
  EXPECT_NE(ByMode[0], ByMode[1]) << "the report mode chooses the builder";
  // Not a certificate or request: the binding's code.
  const Bytes Junk(100, 0x41);
  for (int32_t Type : {14, 41}) {
    int32_t R = 0;
    Get(E, Type, Junk, R);
    EXPECT_NE(R, 0) << Type;
  }
}

// A CMC message (signed PKIData) whose request sequence is empty: in report
// mode 1 the certificate reader refuses it, the request reader finds no
// tagged request, and the host gets the parser's -26 with nothing written.
TEST_F(MproTypes, ReportOfCmcDataWithoutATaggedRequestIsRefusedWithMinus26) {
  const uint8_t EmptyPkiData[] = {0x30, 0x08, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00};
  const std::string Name = "cmc_none" + std::to_string(GetCurrentProcessId());
  K.Peer->Write(Name + ".in", Bytes(std::begin(EmptyPkiData), std::end(EmptyPkiData)));
  ASSERT_TRUE(K.Openssl("cms -sign -nodetach -binary -noattr -econtent_type 1.3.6.1.5.5.7.12.2 -in " + Name +
                        ".in -signer ca.pem -inkey ca.key -outform DER -out " + Name + ".der"))
      << K.Error;
  const Bytes Cmc = K.Read(Name + ".der");
  ASSERT_FALSE(Cmc.empty());
  Engine Mode1 = AliceEngine();
  Host.SetParam(Mode1, 47, L"1");
  std::vector<uint8_t> Out(8192, 0xEE);
  int32_t Size = static_cast<int32_t>(Out.size());
  EXPECT_EQ(Export(Mode1, 14, Cmc.data(), Len(Cmc), 0, Out.data(), Size), -26);
  EXPECT_EQ(Size, 8192) << "no size for a refusal";
  EXPECT_EQ(Out[0], 0xEE) << "nothing written";
}

std::vector<std::wstring> gLines;
void CO_STDCALL CollectLine(const wchar_t* Text) {
  if (Text != nullptr) gLines.push_back(Text);
}

// Type 20 tells the host's debug callback where it is, on every way out.
TEST_F(MproTypes, CheckedUIDReportsItsStepsAlsoWhenTheKeyIsMissing) {
  const std::vector<std::wstring> Steps = {L"ExportCheckedUID: Start", L"ExportCheckedUID: beg-FCryptoAPI.GetCheckedUID",
                                           L"ExportCheckedUID: end-FCryptoAPI.GetCheckedUID",
                                           L"ExportCheckedUID: Finish"};
  auto Seen = [&] {
    std::vector<std::wstring> Mine;
    for (const std::wstring& L : gLines)
      if (L.compare(0, 17, L"ExportCheckedUID:") == 0) Mine.push_back(L);
    gLines.clear();
    return Mine;
  };
  Host.CallOrdinal<void>(2, &CollectLine);
  std::vector<wchar_t> UID(778, L'#');
  int32_t Size = 1556;
  EXPECT_EQ(Export(E, 20, nullptr, 0, 0, UID.data(), Size), 0);
  EXPECT_EQ(Seen(), Steps);
  // A size query and a short buffer: no binding object, start and finish.
  Size = 0;
  EXPECT_EQ(Export(E, 20, nullptr, 0, 0, nullptr, Size), 0);
  EXPECT_EQ(Seen(), (std::vector<std::wstring>{Steps.front(), Steps.back()}));
  // No key in the key folder: the binding's code, every step reported.
  Engine X = AliceEngine();
  Host.SetParam(X, 3, NewTempFolder(L"types_nokey"));
  Size = 1556;
  EXPECT_NE(Export(X, 20, nullptr, 0, 0, UID.data(), Size), 0);
  EXPECT_EQ(Seen(), Steps);
  Host.CallOrdinal<void>(2, static_cast<void*>(nullptr));
}

// Type 25 reads the name's aParamDataSize characters and no more: a name
// cut short names another file, a name followed by junk is still found.
TEST_F(MproTypes, FileNameOfType25IsReadToItsSizeOnly) {
  std::wstring Name = K.AliceCert + L"#junk-past-the-name";
  std::vector<wchar_t> UID(40, L'#');
  int32_t Size = 40;
  ASSERT_EQ(Export(E, 25, Name.data(), static_cast<int32_t>(K.AliceCert.size()), 0, UID.data(), Size), 0);
  EXPECT_STREQ(UID.data(), L"Alice");
  Size = 40;
  EXPECT_NE(Export(E, 25, Name.data(), static_cast<int32_t>(K.AliceCert.size()) - 1, 0, UID.data(), Size), 0);
  // The name placed at the very end of a page: nothing past it is read.
  SYSTEM_INFO SI;
  GetSystemInfo(&SI);
  const size_t Page = SI.dwPageSize;
  char* Two = static_cast<char*>(VirtualAlloc(nullptr, Page * 2, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(Two, nullptr);
  DWORD Old = 0;
  ASSERT_TRUE(VirtualProtect(Two + Page, Page, PAGE_NOACCESS, &Old));
  const size_t Bytes_ = K.AliceCert.size() * sizeof(wchar_t);
  wchar_t* AtEnd = reinterpret_cast<wchar_t*>(Two + Page - Bytes_);
  std::memcpy(AtEnd, K.AliceCert.data(), Bytes_);
  Size = 40;
  EXPECT_EQ(Export(E, 25, AtEnd, static_cast<int32_t>(K.AliceCert.size()), 0, UID.data(), Size), 0);
  EXPECT_STREQ(UID.data(), L"Alice");
  VirtualFree(Two, 0, MEM_RELEASE);
}

// Import 21: old password, U+0001, new password, U+0001, container path.
TEST_F(MproTypes, ContainerPasswordChange) {
  const std::wstring Change = Wide(K.AlicePassword) + L"\x0001new-pw\x0001" + K.AliceDir;
  const int32_t Bytes_ = static_cast<int32_t>(Change.size() * 2);
  // An odd size is refused before anything else, and so are no data and 0.
  EXPECT_EQ(Import(E, 21, 1, Change.data(), Bytes_ - 1), kBad);
  EXPECT_EQ(Import(E, 21, 1, nullptr, Bytes_), kBad);
  EXPECT_EQ(Import(E, 21, 1, Change.data(), 0), kBad);
  // A wrong old password: the toolkit's code; the password stays.
  const std::wstring Wrong = L"nope\x0001new-pw\x0001" + K.AliceDir;
  EXPECT_NE(Import(E, 21, 1, Wrong.data(), static_cast<int32_t>(Wrong.size() * 2)), 0);
  ASSERT_EQ(Import(E, 21, 1, Change.data(), Bytes_), 0);
  // The key now opens with the new password only.
  Engine X = AliceEngine();
  Host.SetParam(X, 22, L"0");
  Host.Call<void>("ClearCash", X);
  HostPassword() = "new-pw";
  Bytes Sig(9216);
  int32_t SigSize = 0;
  Bytes Data = K.Data;
  EXPECT_EQ(Host.Call<int32_t>("SignData", X, static_cast<void*>(Data.data()), Len(Data),
                               static_cast<void*>(Sig.data()), &SigSize, static_cast<wchar_t*>(nullptr)),
            0);
  // No path: the key location of the table (aFlags 1) is used; back again.
  const std::wstring Back = L"new-pw\x0001" + Wide(K.AlicePassword);
  EXPECT_EQ(Import(E, 21, 1, Back.data(), static_cast<int32_t>(Back.size() * 2)), 0);
}

// Import 17: the host's consent decides; its data reaches the callback.
TEST_F(MproTypes, OwnKeyDeletedOnlyWithTheHostsConsent) {
  ASSERT_EQ(Import(E, 18, 0, reinterpret_cast<void*>(&HostDeleteKey), 0), 0);
  std::vector<char> Path(1100, '\0');
  int32_t Size = 1100;
  ASSERT_EQ(Export(E, 37, nullptr, 0, 0, Path.data(), Size), 0);
  const std::wstring KeyFile = Wide(Path.data());
  ASSERT_TRUE(mprotransfer::Exists(KeyFile)) << Path.data();
  gDeleteAnswer = 0;
  const char Note[] = "why";
  EXPECT_EQ(Import(E, 17, 0, Note, 3), 0);
  EXPECT_EQ(gDeleteKey, KeyFile);
  EXPECT_EQ(gDeleteData, "why");
  EXPECT_TRUE(mprotransfer::Exists(KeyFile)) << "refused: the key stays";
  gDeleteAnswer = 1;
  EXPECT_EQ(Import(E, 17, 0, Note, 3), 0);
  EXPECT_FALSE(mprotransfer::Exists(KeyFile));
  EXPECT_NE(Import(E, 17, 0, Note, 3), 0) << "no key any more";
}

// Types 59 (aFlags 1) and 60 look for a bank client's signing context.
TEST_F(MproTypes, BankClientContextsAreFoundByTheSubject) {
  // Nothing installed, nothing running: -140.
  const Bytes Request = AliceRequest();
  Bytes Cms(Request.size() + 17740);
  int32_t Size = Len(Cms);
  EXPECT_EQ(Export(E, 59, Request.data(), Len(Request), 1, Cms.data(), Size), -140);
  const std::wstring Empty = NewTempFolder(L"types_none");
  Size = 0;
  EXPECT_EQ(Export(E, 60, Empty.c_str(), static_cast<int32_t>(Empty.size() * 2), 0, nullptr, Size), -140);
  // The program without its configuration: -141.
  WriteText(Empty + L"intpro.exe", "MZ");
  EXPECT_EQ(Export(E, 60, Empty.c_str(), static_cast<int32_t>(Empty.size() * 2), 0, nullptr, Size), -141);

  const std::wstring Dir = BankClientFolder();
  const int32_t DirSize = static_cast<int32_t>(Dir.size() * 2);
  struct {
    const wchar_t* CommonName;
    const wchar_t* Organization;
    const wchar_t* SignEKU;
    int32_t Flags;
    int32_t Result;  // 1: any code but 0 and -142
  } Rows[] = {
      {L"Alice", L"Test Org", L"", 0, 0},
      {L"alice", L"TEST ORG", L"", 1, 0},  // letter case aside; the key signs
      {L"Alice", L"Other Org", L"", 0, -142},
      {L"Carol", L"", L"", 0, 0},     // the context of Carol's certificate is found,
      {L"Carol", L"", L"", 1, 1},     // but it holds no key of hers: it cannot sign
      {L"Alice", L"Test Org", L"1.3.6.1.5.5.7.3.4", 1, -132},
      {L"Alice", L"Test Org", L"1.2.3.4", 1, 0},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(Narrow(R.CommonName) + "/" + Narrow(R.Organization) + "/" + Narrow(R.SignEKU));
    Engine X = AliceEngine();
    Host.SetParam(X, kCommonName, R.CommonName);
    Host.SetParam(X, kOrganization, R.Organization);
    Host.SetParam(X, kSignEKU, R.SignEKU);
    int32_t Unused = 0;
    const int32_t Got = Export(X, 60, Dir.c_str(), DirSize, R.Flags, nullptr, Unused);
    if (R.Result == 1) {
      EXPECT_NE(Got, 0);
      EXPECT_NE(Got, -142);
    } else {
      EXPECT_EQ(Got, R.Result) << Text(Got);
    }
  }
  // The folder found is remembered: the request is signed by Alice's context
  // although the engine's own key settings name no key at all.
  Engine X = NewEngine();
  Host.SetParam(X, 40, L"1");
  Host.Call<void>("SetPasswordRequestFunc", X, &AnswerPassword);
  Size = Len(Cms);
  ASSERT_EQ(Export(X, 59, Request.data(), Len(Request), 1, Cms.data(), Size), 0) << Text(Size);
  Cms.resize(static_cast<size_t>(Size));
  K.Peer->Write("bank.p7", Cms);
  EXPECT_TRUE(K.Openssl("cms -verify -binary -inform DER -in bank.p7 -CAfile ca.pem -out bank_req.der "
                        "-certsout bank_signer.pem && openssl x509 -in bank_signer.pem -noout -subject "
                        "-out bank_subject.txt"))
      << K.Error;
  EXPECT_EQ(K.Read("bank_req.der"), Request);
  const Bytes Subject = K.Read("bank_subject.txt");
  EXPECT_NE(std::string(Subject.begin(), Subject.end()).find("CN = Alice"), std::string::npos);
  // Carol's request finds the context of her certificate, whose key is not
  // hers: the binding's code. Eve's finds none.
  ASSERT_TRUE(K.Openssl("req -in carol.csr -outform DER -out carol_req.der && openssl req -in eve.csr "
                        "-outform DER -out eve_req.der"))
      << K.Error;
  for (const char* Name : {"carol_req.der", "eve_req.der"}) {
    const Bytes Other = K.Read(Name);
    Cms.assign(Other.size() + 17740, 0);
    Size = Len(Cms);
    const int32_t R = Export(X, 59, Other.data(), Len(Other), 1, Cms.data(), Size);
    if (std::string(Name) == "eve_req.der") {
      EXPECT_EQ(R, -142);
    } else {
      EXPECT_EQ(R, 1008) << "the certificate does not belong to the key";
    }
  }
}

// Outside buffers (certificates, requests, envelopes) damaged at random never
// crash the types that parse them.
TEST_F(MproTypes, DamagedCertificatesRequestsAndEnvelopesAreRefusedSafely) {
  const Bytes Cert = K.Read("pub/alice.cer");
  const Bytes Request = AliceRequest();
  const Bytes Envelope = K.Read("openssl_env.p7");
  std::mt19937 Rng(20261215);
  struct {
    int32_t Type;
    const Bytes* Source;
    int32_t Flags;
  } Targets[] = {{14, &Cert, 0}, {41, &Cert, 0}, {39, &Cert, 0}, {13, &Cert, 0},
                 {59, &Request, 0}, {41, &Request, 0}, {22, &Envelope, 100}};
  for (const auto& T : Targets) {
    for (int Round = 0; Round < 40; ++Round) {
      Bytes Copy = *T.Source;
      const int Changes = 1 + static_cast<int>(Rng() % 4);
      for (int C = 0; C < Changes; ++C) Copy[Rng() % Copy.size()] = static_cast<uint8_t>(Rng());
      if (Round % 5 == 0) Copy.resize(Rng() % Copy.size() + 1);
      Bytes Out(Copy.size() + 20000, 0);
      int32_t Size = Len(Out);
      if (T.Type == 13) {
        Import(E, 13, 0, Copy.data(), Len(Copy));
        continue;
      }
      const int32_t R = Export(E, T.Type, Copy.data(), Len(Copy), T.Flags, Out.data(), Size);
      if (R == 0) {
        EXPECT_LE(Size, Len(Out)) << T.Type;
      }
    }
  }
}

}  // namespace
