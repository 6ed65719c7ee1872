// The Message-PRO engine benchmark: a host program that loads engine_mpro.dll
// through its exported interface and times SignData, VerifyData, EncodeData
// and DecodeData, and the same work done with the toolkit's own calls (the
// mespro3.dll stand-in) on the same key, certificate and data in the same
// process, side by side (the two are run alternately, one call each, and the
// median is taken).
//
//   engine_mpro_bench.exe [--smoke] ENGINE_DLL
//
// The key container and certificates are the message tests' PKI (made with
// the toolkit and the openssl command). The toolkit's own calls:
//   sign    GetSignCTX, AddSigner (the certificate), SignBufferEx detached
//           with the certificate inserted
//   verify  GetSignCTX, CheckBufferSignEx of the detached signature
//   encrypt GetCipherCTX, AddRecipient (the certificate), EncryptBuffer
//   decrypt DecryptBuffer
// into buffers sized once before the timing. The private key is the one the
// engine loaded into the toolkit (the toolkit holds loaded keys process-wide).
// Cold against warm: the engine's first SignData after loading (binding
// object, stores and key not yet made) against the following ones.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "MessagesFixture.h"
#include "mpro_h.h"

namespace {

using namespace bench;
using Engine = void*;

const char kDigest[] = "SHA256";
const char kCipher[] = "DES-EDE3-CBC";

LongBool __stdcall HostPassword(wchar_t* Buff, int32_t Size) {
  const std::string& P = mprotest::TestPki().AlicePassword;
  if (static_cast<int32_t>(P.size()) > Size) return 0;
  for (size_t I = 0; I < P.size(); ++I) Buff[I] = static_cast<wchar_t>(P[I]);
  Buff[P.size()] = 0;
  return 1;
}

// ---- The toolkit's own calls ---------------------------------------------------------

class TBareToolkit {
 public:
  explicit TBareToolkit(const Bytes& Cert) : FCert(Cert) {}

  bool Sign(const Bytes& Data, Bytes& Out, int32_t& Len) {
    MPro.FSetDigestAlgorithm(kDigest);
    void* Ctx = MPro.FGetSignCTX();
    if (Ctx == nullptr) return false;
    int32_t CertLen = static_cast<int32_t>(FCert.size());
    MPro.FInsertCertificateToSign(1);
    bool Ok = MPro.FAddSigner(Ctx, 4, FCert.data(), &CertLen) == 0;
    void* P = Out.data();
    Len = static_cast<int32_t>(Out.size());
    Ok = Ok && MPro.FSignBufferEx(Ctx, Data.data(), static_cast<int32_t>(Data.size()), &P, &Len, 1) == 0;
    MPro.FInsertCertificateToSign(0);
    MPro.FFreeSignCTX(Ctx);
    return Ok;
  }
  bool Verify(const Bytes& Data, const Bytes& Sig) {
    MPro.FSetDigestAlgorithm(kDigest);
    void* Ctx = MPro.FGetSignCTX();
    if (Ctx == nullptr) return false;
    void* Content = nullptr;
    int32_t ContentLen = 0;
    const bool Ok = MPro.FCheckBufferSignEx(Ctx, Sig.data(), static_cast<int32_t>(Sig.size()), &Content,
                                            &ContentLen, 0, Data.data(), static_cast<int32_t>(Data.size())) == 0;
    if (Content != nullptr) MPro.FFreeBuffer(Content);
    MPro.FFreeSignCTX(Ctx);
    return Ok;
  }
  bool Encrypt(const Bytes& Data, Bytes& Out, int32_t& Len) {
    MPro.FSetCipherAlgorithm(kCipher);
    void* Ctx = MPro.FGetCipherCTX();
    if (Ctx == nullptr) return false;
    int32_t CertLen = static_cast<int32_t>(FCert.size());
    bool Ok = MPro.FAddRecipient(Ctx, 4, FCert.data(), &CertLen) == 0;
    void* P = Out.data();
    Len = static_cast<int32_t>(Out.size());
    Ok = Ok && MPro.FEncryptBuffer(Ctx, Data.data(), static_cast<int32_t>(Data.size()), &P, &Len) == 0;
    MPro.FFreeCipherCTX(Ctx);
    return Ok;
  }
  bool Decrypt(const Bytes& In, Bytes& Out, int32_t& Len) {
    void* P = Out.data();
    Len = static_cast<int32_t>(Out.size());
    return MPro.FDecryptBuffer(In.data(), static_cast<int32_t>(In.size()), &P, &Len) == 0;
  }

 private:
  Bytes FCert;
};

// ---- engine_mpro.dll through its exports -----------------------------------------------

class TEngineLib {
 public:
  explicit TEngineLib(const wchar_t* Path) : FModule(LoadLibraryExW(Path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {}
  ~TEngineLib() {
    if (FEngine) Call<void>("DoneEngine", FEngine);
    if (FModule) FreeLibrary(FModule);
  }
  bool Loaded() const { return FModule != nullptr; }

  template <class R, class... Args>
  R Call(const char* Name, Args... A) {
    using Fn = R(WINAPI*)(Args...);
    auto F = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(FModule, Name)));
    if (F == nullptr) {
      Fail(std::string("engine_mpro.dll lacks the export ") + Name);
      if constexpr (std::is_void_v<R>) return; else return R(-1);
    }
    return F(A...);
  }

  bool Create() {
    FEngine = Call<Engine>("GetCryptObj", static_cast<const wchar_t*>(L"Message-PRO"));
    return FEngine != nullptr;
  }
  bool Configure() {
    const mprotest::TTestPki& K = mprotest::TestPki();
    const std::pair<int32_t, std::wstring> Params[] = {
        {1, K.AliceCert}, {2, K.PubDir}, {3, K.AliceDir}, {4, L"DES-EDE3-CBC"}, {5, L"SHA256"},
        {19, L"Alice"},   {20, L"CN"},   {22, L"3600"},   {25, K.CADir},        {40, L"1"},
    };
    for (const auto& [Number, Value] : Params)
      if (Call<int32_t>("SetCryptoParamValue", FEngine, Number, Value.c_str()) != 0) return false;
    Call<void>("SetPasswordRequestFunc", FEngine, &HostPassword);
    FMaxSig = Call<int32_t>("GetMaxSignatureLength", FEngine);
    FMaxEncodeAddition = Call<int32_t>("GetMaxEncodeAddition", FEngine);
    return FMaxSig > 0 && FMaxEncodeAddition > 0;
  }
  std::string ErrorText(int32_t Code) {
    std::vector<wchar_t> Text(300, L'\0');
    Call<void>("GetCryptoErrorString", FEngine, Code, Text.data());
    char Out[1024] = {};
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), -1, Out, sizeof Out - 1, nullptr, nullptr);
    return Out;
  }
  int32_t Sign(const Bytes& Data, Bytes& Sig) {
    Sig.resize(static_cast<size_t>(FMaxSig));
    int32_t Size = 0;
    const int32_t R = Call<int32_t>("SignData", FEngine, static_cast<void*>(const_cast<uint8_t*>(Data.data())),
                                    static_cast<int32_t>(Data.size()), static_cast<void*>(Sig.data()), &Size,
                                    static_cast<wchar_t*>(nullptr));
    Sig.resize(R == 0 ? static_cast<size_t>(Size) : 0);
    return R;
  }
  int32_t Verify(const Bytes& Data, const Bytes& Sig) {
    std::vector<wchar_t> UID(800, L'\0');
    return Call<int32_t>("VerifyData", FEngine, static_cast<void*>(const_cast<uint8_t*>(Data.data())),
                         static_cast<int32_t>(Data.size()), static_cast<void*>(const_cast<uint8_t*>(Sig.data())),
                         static_cast<int32_t>(Sig.size()), UID.data());
  }
  // In place: Buf holds the input and room for the result.
  int32_t Encode(Bytes& Buf, size_t DataSize) {
    int32_t Size = static_cast<int32_t>(DataSize);
    const int32_t R = Call<int32_t>("EncodeData", FEngine, static_cast<void*>(Buf.data()), &Size,
                                    static_cast<wchar_t*>(nullptr));
    if (R == 0) Buf.resize(static_cast<size_t>(Size));
    return R;
  }
  int32_t Decode(Bytes& Buf) {
    int32_t Size = static_cast<int32_t>(Buf.size());
    wchar_t UID[4] = L"";
    const int32_t R = Call<int32_t>("DecodeData", FEngine, static_cast<void*>(Buf.data()), &Size, UID);
    if (R == 0) Buf.resize(static_cast<size_t>(Size));
    return R;
  }
  size_t EncodeAddition() const { return static_cast<size_t>(FMaxEncodeAddition); }

 private:
  HMODULE FModule;
  Engine FEngine = nullptr;
  int32_t FMaxSig = 0, FMaxEncodeAddition = 0;
};

Bytes ReadFileBytes(const std::wstring& Path) {
  Bytes Data;
  HANDLE H = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (H == INVALID_HANDLE_VALUE) return Data;
  Data.resize(GetFileSize(H, nullptr));
  DWORD Read = 0;
  if (!ReadFile(H, Data.data(), static_cast<DWORD>(Data.size()), &Read, nullptr)) Read = 0;
  Data.resize(Read);
  CloseHandle(H);
  return Data;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* dllPath = EngineDllArg(argc, argv, "engine_mpro_bench");
  if (dllPath == nullptr) return 2;
  setvbuf(stdout, nullptr, _IONBF, 0);

  const mprotest::TTestPki& K = mprotest::TestPki();
  if (!K.Error.empty()) {
    Fail("test PKI: " + K.Error);
    return 1;
  }
  TEngineLib lib(dllPath);
  if (!lib.Loaded() || !lib.Create() || !lib.Configure()) {
    Fail("engine_mpro.dll does not load or make a configured engine object");
    return 1;
  }

  // The first signature after loading is the cold one.
  const Bytes small = MakeData(1024);
  Bytes sig;
  const double t0 = NowMs();
  int32_t r = lib.Sign(small, sig);
  const double coldMs = NowMs() - t0;
  if (r != 0) {
    Fail("the first SignData answers " + std::to_string(r) + " (" + lib.ErrorText(r) + ")");
    return 1;
  }
  const std::vector<double> warm = TimeWarmSignatures([&] { return lib.Sign(small, sig) == 0; });

  TBareToolkit bare(ReadFileBytes(K.AliceCert));
  std::vector<TRow> rows;
  for (size_t size : RunSizes()) {
    const Bytes data = MakeData(size);
    const int rounds = RoundsOf(size);
    fprintf(stderr, "   measuring %s ...\n", SizeText(size).c_str());
    Bytes engSig, engEnc, buf;
    Bytes bareSig(9216), bareEnc(size + 1024), plain(size + 1024);
    int32_t sigLen = 0, encLen = 0, plainLen = 0;
    double b = 0, e = 0;

    if (!TimePair("sign", rounds, [&] { return bare.Sign(data, bareSig, sigLen); },
                  [&] { return lib.Sign(data, engSig) == 0; }, b, e)) {
      Fail("sign " + SizeText(size));
      continue;
    }
    rows.push_back({"SignData", size, b, e});
    const Bytes bareSignature(bareSig.begin(), bareSig.begin() + sigLen);

    // Each side its own signature; each accepts the other's too.
    if (lib.Verify(data, bareSignature) != 0 || !bare.Verify(data, engSig))
      Fail("the engine's and the toolkit's signatures are not accepted by the other side (" + SizeText(size) + ")");
    if (!TimePair("verify", rounds, [&] { return bare.Verify(data, bareSignature); },
                  [&] { return lib.Verify(data, engSig) == 0; }, b, e)) {
      Fail("verify " + SizeText(size));
      continue;
    }
    rows.push_back({"VerifyData", size, b, e});

    if (!TimePair("encrypt", rounds, [&] { return bare.Encrypt(data, bareEnc, encLen); },
                  [&] {
                    buf.assign(data.size() + lib.EncodeAddition(), 0);
                    memcpy(buf.data(), data.data(), data.size());
                    if (lib.Encode(buf, data.size()) != 0) return false;
                    engEnc = buf;
                    return true;
                  },
                  b, e)) {
      Fail("encrypt " + SizeText(size));
      continue;
    }
    rows.push_back({"EncodeData", size, b, e});
    const Bytes bareEnvelope(bareEnc.begin(), bareEnc.begin() + encLen);

    if (!TimePair("decrypt", rounds,
                  [&] {
                    return bare.Decrypt(bareEnvelope, plain, plainLen) && plainLen == static_cast<int32_t>(size) &&
                           memcmp(plain.data(), data.data(), size) == 0;
                  },
                  [&] {
                    buf = engEnc;
                    return lib.Decode(buf) == 0 && buf == data;
                  },
                  b, e)) {
      Fail("decrypt " + SizeText(size));
      continue;
    }
    rows.push_back({"DecodeData", size, b, e});
  }

  PrintRows(rows);
  PrintColdWarm(coldMs, warm);
  if (gSmoke) return gStatus;
  printf("   cost against size (time of 10 MiB / time of 1 MiB; 10 is linear):\n");
  for (const char* op : {"SignData", "VerifyData", "EncodeData", "DecodeData"}) {
    const TRow* m = FindRow(rows, op, 1024 * 1024);
    const TRow* t = FindRow(rows, op, 10 * 1024 * 1024);
    if (m == nullptr || t == nullptr) continue;
    printf("     %-11s bare %5.2f  engine %5.2f  (10 MiB engine/bare %.3f)\n", op, t->Bare / m->Bare,
           t->Engine / m->Engine, t->Engine / t->Bare);
  }
  return gStatus;
}
