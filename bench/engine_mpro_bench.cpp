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

class TEngineLib : public TBenchEngineLib {
 public:
  explicit TEngineLib(const wchar_t* Path) : TBenchEngineLib(Path, "engine_mpro.dll") {}
  bool Create() { return TBenchEngineLib::Create(L"Message-PRO"); }
  bool Configure() {
    const mprotest::TTestPki& K = mprotest::TestPki();
    const std::pair<int32_t, std::wstring> Params[] = {
        {1, K.AliceCert}, {2, K.PubDir}, {3, K.AliceDir}, {4, L"DES-EDE3-CBC"}, {5, L"SHA256"},
        {19, L"Alice"},   {20, L"CN"},   {22, L"3600"},   {25, K.CADir},        {40, L"1"},
    };
    for (const auto& [Number, Value] : Params)
      if (Call<int32_t>("SetCryptoParamValue", FEngine, Number, Value.c_str()) != 0) return false;
    Call<void>("SetPasswordRequestFunc", FEngine, &HostPassword);
    return ReadLimits();
  }
  int32_t Decode(Bytes& Buf) {
    wchar_t UID[4] = L"";
    return TBenchEngineLib::Decode(Buf, UID);
  }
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
