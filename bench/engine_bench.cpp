// The engine benchmark: a host program that loads engine_capi.dll through its
// exported interface and times SignData, VerifyData, EncodeData and
// DecodeData, and the same work done directly with CryptoAPI on the same key,
// certificate and data in the same process, side by side (the two are run
// alternately, one call each, and the median is taken).
//
//   engine_bench.exe [--smoke] ENGINE_DLL
//
// The key and certificates are the test PKI's (an RSA key in an rsaenh
// container, certificate in the MY store with its key link). Both sides do
// the same work, in two settings, each its own table:
//   checks   the engine's defaults ("Verify certificate on sign" Yes, no
//            "CRL dir"): the engine checks the chain of the signer's
//            certificate before signing and after verifying, and of each
//            recipient's before encrypting, with a chain engine whose only
//            trusted roots are those of its "CA certificates dir"; the
//            CryptoAPI side checks the same certificates with such an engine,
//            made once at start-up as a careful host does (the test PKI's
//            root as the only trusted root, its intermediate CA beside it)
//   no checks  "Verify certificate on sign" No: signing checks nothing on
//            either side; verification and encryption, which the engine's
//            parameters do not let go unchecked, check the chain on both
//            sides
// Direct CryptoAPI:
//   sign    CryptSignMessage, detached, SHA-1, signer certificate included
//   verify  CryptVerifyDetachedMessageSignature; under Wine, which leaves the
//           signed message digest unchecked, the content's hash compared with
//           it as the engine does there
//   encrypt CryptEncryptMessage, 3DES, to the user's certificate
//   decrypt CryptMsgOpenToDecode + CMSG_CTRL_DECRYPT with the user's key
// Signing and encryption on the CryptoAPI side are timed two ways: one call
// into a buffer sized once before the timing (as a careful host does; the
// engine makes each message once too, and the targets are judged against
// this side), and a size query before each call, as CryptoAPI documents it
// (under Wine the query does the whole work once more).
// Cold against warm: the engine's first SignData after loading (binding
// object, stores and key not yet made) against the following ones.
// Threads: SignData and VerifyData of 1 KiB on two threads at once, each with
// an engine object of its own of equal settings (the engine's defaults), so
// one binding object serves both, against the same work on one thread; in
// operations a second.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "TestPki.h"

namespace {

using namespace bench;
using Engine = void*;

const char* const kHashOid = szOID_OIWSEC_sha1;      // "1.3.14.3.2.26"
const char* const kCipherOid = szOID_RSA_DES_EDE3_CBC;  // "1.2.840.113549.3.7"
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool IsWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// One setting of the comparison: what the engine's parameters ask for and
// what the CryptoAPI side therefore does too.
struct TChecks {
  const char* Name;
  bool SignerOnSign;  // the signer's certificate checked before signing
};
const TChecks kSettings[] = {
    {"checks: the engine's defaults (certificate chains checked)", true},
    {"no checks: \"Verify certificate on sign\" No (verification and encryption still check)", false},
};

// ---- Direct CryptoAPI ---------------------------------------------------------

class TBareCapi {
 public:
  // The user's certificate in MY; the trust objects of a careful host, made
  // once: a chain engine that trusts the test PKI's root alone, with the
  // intermediate CA in an issuer store; a verify context for the digest check.
  bool Open() {
    FStore = CertOpenSystemStoreW(0, L"MY");
    if (FStore == nullptr) return false;
    const TBytes& der = TestPki().UserDer;
    PCCERT_CONTEXT probe = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    if (probe == nullptr) return false;
    FCert = CertFindCertificateInStore(FStore, kEncoding, 0, CERT_FIND_EXISTING, probe, nullptr);
    CertFreeCertificateContext(probe);
    if (FCert == nullptr) return false;
    FRoot = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    FIssuers = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (FRoot == nullptr || FIssuers == nullptr) return false;
    const TTestPki& pki = TestPki();
    bool ok = CertAddEncodedCertificateToStore(FRoot, kEncoding, pki.RootDer.data(),
                                               static_cast<DWORD>(pki.RootDer.size()), CERT_STORE_ADD_ALWAYS, nullptr) &&
              CertAddEncodedCertificateToStore(FIssuers, kEncoding, pki.InterDer.data(),
                                               static_cast<DWORD>(pki.InterDer.size()), CERT_STORE_ADD_ALWAYS, nullptr);
    if (!ok) return false;
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The older size: Wine refuses the one of the current headers.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot);
    config.hRestrictedRoot = FRoot;
    config.cAdditionalStore = 1;
    config.rghAdditionalStore = &FIssuers;
    if (!CertCreateCertificateChainEngine(&config, &FChainEngine)) return false;
    FWine = IsWine();
    return CryptAcquireContextW(&FVerifyProv, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) != 0;
  }
  ~TBareCapi() {
    if (FChainEngine) CertFreeCertificateChainEngine(FChainEngine);
    if (FVerifyProv) CryptReleaseContext(FVerifyProv, 0);
    if (FCert) CertFreeCertificateContext(FCert);
    if (FIssuers) CertCloseStore(FIssuers, 0);
    if (FRoot) CertCloseStore(FRoot, 0);
    if (FStore) CertCloseStore(FStore, 0);
  }
  void Use(const TChecks& Checks) { FChecks = Checks; }

  // The certificate's chain to a trusted root, judged as the engine judges it.
  bool CheckCert(PCCERT_CONTEXT Cert) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(DWORD) + sizeof(CERT_USAGE_MATCH);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(FChainEngine, Cert, nullptr, nullptr, &para, CERT_CHAIN_CACHE_END_CERT, nullptr,
                                 &chain))
      return false;
    const DWORD status = chain->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_OFFLINE_REVOCATION);
    CertFreeCertificateChain(chain);
    return status == 0 || status == CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
  }

  // Sign and Encrypt: with SizeFirst a size query before the call, as
  // CryptoAPI documents it; without, one call into Out as it is sized (made
  // large enough by a size query before the timing) and Len the length made.
  bool Sign(const TBytes& Data, TBytes& Sig) {
    DWORD n = 0;
    if (FChecks.SignerOnSign && !CheckCert(FCert)) return false;
    return SignCall(Data, nullptr, n) && (Sig.resize(n), SignCall(Data, Sig.data(), n)) && (Sig.resize(n), true);
  }
  bool SignOnce(const TBytes& Data, TBytes& Out, DWORD& Len) {
    Len = static_cast<DWORD>(Out.size());
    if (FChecks.SignerOnSign && !CheckCert(FCert)) return false;
    return SignCall(Data, Out.data(), Len);
  }
  bool SignCall(const TBytes& Data, BYTE* Out, DWORD& Len) {
    CRYPT_SIGN_MESSAGE_PARA p{};
    // The size without the CMS fields (they stay empty).
    p.cbSize = offsetof(CRYPT_SIGN_MESSAGE_PARA, dwInnerContentType) + sizeof(DWORD);
    p.dwMsgEncodingType = kEncoding;
    p.pSigningCert = FCert;
    p.HashAlgorithm.pszObjId = const_cast<char*>(kHashOid);
    p.cMsgCert = 1;
    p.rgpMsgCert = &FCert;
    const BYTE* parts[] = {Data.data()};
    DWORD sizes[] = {static_cast<DWORD>(Data.size())};
    return CryptSignMessage(&p, TRUE, 1, parts, sizes, Out, &Len) != 0;
  }

  bool Verify(const TBytes& Data, const TBytes& Sig) {
    CRYPT_VERIFY_MESSAGE_PARA p{};
    p.cbSize = sizeof p;
    p.dwMsgAndCertEncodingType = kEncoding;
    const BYTE* parts[] = {Data.data()};
    DWORD sizes[] = {static_cast<DWORD>(Data.size())};
    PCCERT_CONTEXT signer = nullptr;
    if (!CryptVerifyDetachedMessageSignature(&p, 0, Sig.data(), static_cast<DWORD>(Sig.size()), 1, parts, sizes,
                                             &signer)) {
      return false;
    }
    // The signer's certificate is checked as well, as the engine does. (Not
    // with the signer's own hCertStore: under Wine that is the message's
    // store, freed when the call returns.)
    bool ok = (!FWine || DigestMatches(Data, Sig)) && CheckCert(signer);
    CertFreeCertificateContext(signer);
    return ok;
  }

  bool Encrypt(const TBytes& Data, TBytes& Out) {
    DWORD n = 0;
    if (!CheckCert(FCert)) return false;
    return EncryptCall(Data, nullptr, n) && (Out.resize(n), EncryptCall(Data, Out.data(), n)) && (Out.resize(n), true);
  }
  bool EncryptOnce(const TBytes& Data, TBytes& Out, DWORD& Len) {
    Len = static_cast<DWORD>(Out.size());
    return CheckCert(FCert) && EncryptCall(Data, Out.data(), Len);
  }
  bool EncryptCall(const TBytes& Data, BYTE* Out, DWORD& Len) {
    CRYPT_ENCRYPT_MESSAGE_PARA p{};
    p.cbSize = sizeof p;
    p.dwMsgEncodingType = kEncoding;
    p.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(kCipherOid);
    PCCERT_CONTEXT to[] = {FCert};
    return CryptEncryptMessage(&p, 1, to, Data.data(), static_cast<DWORD>(Data.size()), Out, &Len) != 0;
  }

  // CryptDecryptMessage is not there under Wine: the low-level messages.
  bool Decrypt(const TBytes& In, TBytes& Out) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(FCert, 0, nullptr, &key, &spec, &mustFree)) return false;
    bool ok = false;
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (msg != nullptr && CryptMsgUpdate(msg, In.data(), static_cast<DWORD>(In.size()), TRUE)) {
      CMSG_CTRL_DECRYPT_PARA d{};
      d.cbSize = sizeof d;
      d.hCryptProv = key;
      d.dwKeySpec = spec;
      d.dwRecipientIndex = 0;
      DWORD n = 0;
      if (CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &d) &&
          CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &n)) {
        Out.resize(n);
        ok = CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, Out.data(), &n) != 0;
        Out.resize(n);
      }
    }
    if (msg) CryptMsgClose(msg);
    if (mustFree) CryptReleaseContext(key, 0);
    return ok;
  }

 private:
  // The SHA-1 of Data against the signed messageDigest attribute of Sig;
  // without signed attributes the signature itself covers the content's hash.
  bool DigestMatches(const TBytes& Data, const TBytes& Sig) {
    bool ok = false;
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    DWORD n = 0;
    std::vector<uint64_t> attrs;
    if (msg != nullptr && CryptMsgUpdate(msg, Sig.data(), static_cast<DWORD>(Sig.size()), TRUE)) {
      ok = !CryptMsgGetParam(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &n) || n == 0;
      attrs.assign(n / sizeof(uint64_t) + 1, 0);
      if (!ok && CryptMsgGetParam(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, attrs.data(), &n)) {
        const auto* list = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
        ok = list->cAttr == 0;
        for (DWORD i = 0; i < list->cAttr; i++) {
          const CRYPT_ATTRIBUTE& a = list->rgAttr[i];
          if (strcmp(a.pszObjId, szOID_RSA_messageDigest) != 0 || a.cValue != 1) continue;
          // The value: an OCTET STRING of the 20 bytes.
          const CRYPT_ATTR_BLOB& v = a.rgValue[0];
          BYTE hash[20];
          DWORD hashLen = sizeof hash;
          HCRYPTHASH h = 0;
          ok = v.cbData == 22 && v.pbData[0] == 4 && v.pbData[1] == 20 &&
               CryptCreateHash(FVerifyProv, CALG_SHA1, 0, 0, &h) &&
               CryptHashData(h, Data.data(), static_cast<DWORD>(Data.size()), 0) &&
               CryptGetHashParam(h, HP_HASHVAL, hash, &hashLen, 0) && memcmp(hash, v.pbData + 2, 20) == 0;
          if (h) CryptDestroyHash(h);
        }
      }
    }
    if (msg) CryptMsgClose(msg);
    return ok;
  }

  HCERTSTORE FStore = nullptr, FRoot = nullptr, FIssuers = nullptr;
  HCERTCHAINENGINE FChainEngine = nullptr;
  HCRYPTPROV FVerifyProv = 0;
  PCCERT_CONTEXT FCert = nullptr;
  TChecks FChecks = kSettings[0];
  bool FWine = false;
};

// ---- engine_capi.dll through its exports -------------------------------------------

class TEngineLib : public TBenchEngineLib {
 public:
  explicit TEngineLib(const wchar_t* Path) : TBenchEngineLib(Path, "engine_capi.dll") {}
  bool Create() { return TBenchEngineLib::Create(L"Ms Crypto API 2.0"); }

  // Sets a parameter by its name; false when the engine has no such name.
  bool SetParam(const std::wstring& Name, const std::wstring& Value) {
    int32_t count = Call<int32_t>("GetCryptoParamNumber", FEngine);
    std::vector<wchar_t> name(static_cast<size_t>(std::max(Call<int32_t>("GetMaxCryptoParamNameLength", FEngine), 0)) + 2);
    for (int32_t i = 1; i <= count; i++) {
      std::fill(name.begin(), name.end(), L'\0');
      Call<void>("GetCryptoParamName", FEngine, i, name.data());
      if (Name == name.data()) return Call<int32_t>("SetCryptoParamValue", FEngine, i, Value.c_str()) == 0;
    }
    return false;
  }
};

std::wstring Widen(const std::string& S) {
  std::wstring w(S.size() + 1, L'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, S.c_str(), -1, w.data(), static_cast<int>(w.size()));
  w.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return w;
}

// Parameters of the engine for the test PKI's user, with RSA in rsaenh.
bool ConfigureEngine(TEngineLib& E, const TChecks& Checks) {
  const TTestPki& pki = TestPki();
  const std::pair<const wchar_t*, std::wstring> params[] = {
      {L"Crypto Provider", MS_ENHANCED_PROV_W},
      {L"User UID (Common name)", pki.UserUID},
      {L"User UID Location", pki.UidLocation},
      {L"User certificate file", pki.Dir + L"user.cer"},
      {L"CA certificates dir", pki.Dir},
      {L"Abonents cerificates dir", pki.Dir},
      {L"Hash Algorithm", L"SHA1"},
      {L"Encrypt Algorithm", Widen(kCipherOid)},
      {L"Encrypt for UID", pki.UserUID},
      {L"Verify certificate on sign", Checks.SignerOnSign ? L"Yes" : L"No"},
  };
  bool ok = true;
  for (const auto& [name, value] : params) {
    if (!E.SetParam(name, value)) {
      char n[256];
      WideCharToMultiByte(CP_UTF8, 0, name, -1, n, sizeof n, nullptr, nullptr);
      Fail(std::string("engine parameter not set: ") + n);
      ok = false;
    }
  }
  return ok;
}

// ---- The run -------------------------------------------------------------------------

// The second line of SignData and EncodeData: the bare side with a size query.
const char kSizeQueryRow[] = "  bare with size query";

// One setting's table: every operation and size, both sides by turns.
std::vector<TRow> MeasureSetting(TEngineLib& lib, bool haveEngine, TBareCapi& bare) {
  std::vector<TRow> rows;
  for (size_t size : RunSizes()) {
    const TBytes data = MakeData(size);
    const int rounds = RoundsOf(size);
    fprintf(stderr, "   measuring %s ...\n", SizeText(size).c_str());
    TBytes bareSig, engSig, bareEnc, engEnc, out, once;
    double b = 0, e = 0, q = 0;
    DWORD len = 0;
    std::function<bool()> eng;
    // The one-call side's buffer, sized before the timing.
    auto sizeOnce = [&](bool (TBareCapi::*Call)(const TBytes&, BYTE*, DWORD&)) {
      DWORD n = 0;
      if (!(bare.*Call)(data, nullptr, n)) return false;
      once.assign(n, 0);
      return true;
    };

    // Sign: the one-call side gives the signature the verification uses.
    if (haveEngine) eng = [&] { return lib.Sign(data, engSig) == 0; };
    if (!sizeOnce(&TBareCapi::SignCall) ||
        !TimePair("sign", rounds, [&] { return bare.SignOnce(data, once, len); }, eng, b, e,
                  [&] { return bare.Sign(data, bareSig); }, &q)) {
      Fail("sign " + SizeText(size));
      continue;
    }
    bareSig.assign(once.begin(), once.begin() + len);
    rows.push_back({"SignData", size, b, e});
    rows.push_back({kSizeQueryRow, size, q, e});

    // Verify (each side its own signature; each accepts the other's too).
    if (haveEngine && (lib.Verify(data, bareSig) != 0 || !bare.Verify(data, engSig))) {
      Fail("the engine's and CryptoAPI's signatures are not accepted by the other side (" + SizeText(size) + ")");
    }
    if (haveEngine) eng = [&] { return lib.Verify(data, engSig) == 0; };
    if (!TimePair("verify", rounds, [&] { return bare.Verify(data, bareSig); }, eng, b, e)) {
      Fail("verify " + SizeText(size));
      continue;
    }
    rows.push_back({"VerifyData", size, b, e});

    // Encrypt; the engine works in place in a buffer with room for the envelope.
    TBytes buf;
    if (haveEngine) {
      eng = [&] {
        buf.assign(data.size() + lib.EncodeAddition(), 0);
        memcpy(buf.data(), data.data(), data.size());
        if (lib.Encode(buf, data.size()) != 0) return false;
        engEnc = buf;
        return true;
      };
    }
    if (!sizeOnce(&TBareCapi::EncryptCall) ||
        !TimePair("encrypt", rounds, [&] { return bare.EncryptOnce(data, once, len); }, eng, b, e,
                  [&] { return bare.Encrypt(data, bareEnc); }, &q)) {
      Fail("encrypt " + SizeText(size));
      continue;
    }
    bareEnc.assign(once.begin(), once.begin() + len);
    rows.push_back({"EncodeData", size, b, e});
    rows.push_back({kSizeQueryRow, size, q, e});

    // Decrypt.
    if (haveEngine) {
      eng = [&] {
        buf = engEnc;
        return lib.Decode(buf) == 0 && buf == data;
      };
    }
    if (!TimePair("decrypt", rounds, [&] { return bare.Decrypt(bareEnc, out) && out == data; }, eng, b, e)) {
      Fail("decrypt " + SizeText(size));
      continue;
    }
    rows.push_back({"DecodeData", size, b, e});
  }
  return rows;
}

// The targets of one setting's table.
void PrintTargets(const std::vector<TRow>& rows) {
  auto find = [&](const std::string& op, size_t size) { return FindRow(rows, op, size); };
  printf("   cost against size (time of 10 MiB / time of 1 MiB; 10 is linear):\n");
  bool linear = true, within = true, small = true;
  std::string slower, slowerSmall;
  auto note = [](std::string& list, const char* op, double ratio) {
    char part[64];
    snprintf(part, sizeof part, "%s%s %.2f", list.empty() ? "" : ", ", op, ratio);
    list += part;
  };
  for (const char* op : {"SignData", "VerifyData", "EncodeData", "DecodeData"}) {
    const TRow* k = find(op, 1024);
    if (k != nullptr && k->Engine >= 0 && k->Engine > k->Bare * 1.5) {
      small = false;
      note(slowerSmall, op, k->Engine / k->Bare);
    }
    const TRow* m = find(op, 1024 * 1024);
    const TRow* t = find(op, 10 * 1024 * 1024);
    if (m == nullptr || t == nullptr) continue;
    double lb = t->Bare / m->Bare;
    if (t->Engine >= 0) {
      double le = t->Engine / m->Engine;
      printf("     %-11s bare %5.2f  engine %5.2f\n", op, lb, le);
      if (le > 11.5) linear = false;
      if (t->Engine > t->Bare * 1.05) {
        within = false;
        note(slower, op, t->Engine / t->Bare);
      }
    } else {
      printf("     %-11s bare %5.2f\n", op, lb);
    }
  }
  printf("   targets:\n");
  printf("     %s: at most 1.5 times bare CryptoAPI (one call) for 1 KiB%s%s%s\n", small ? "holds " : "missed",
         small ? "" : " (", slowerSmall.c_str(), small ? "" : ")");
  printf("     %s: at most 5%% slower than bare CryptoAPI (one call) for 10 MiB%s%s%s\n", within ? "holds " : "missed",
         within ? "" : " (", slower.c_str(), within ? "" : ")");
  printf("     %s: cost linear in data size\n", linear ? "holds " : "missed");
}

// SignData then VerifyData of Data, Rounds times, on each engine object
// given, each on a thread of its own; operations (calls) a second, or -1
// after a failure.
double SignVerifyRate(const std::vector<TEngineLib*>& Libs, const TBytes& Data, int Rounds) {
  std::vector<char> Ok(Libs.size(), 1);
  std::vector<std::thread> Threads;
  const double t0 = NowMs();
  for (size_t i = 0; i < Libs.size(); i++) {
    Threads.emplace_back([&, i] {
      TBytes sig;
      for (int r = 0; r < Rounds && Ok[i]; r++)
        Ok[i] = Libs[i]->Sign(Data, sig) == 0 && Libs[i]->Verify(Data, sig) == 0;
    });
  }
  for (std::thread& t : Threads) t.join();
  const double ms = NowMs() - t0;
  for (char ok : Ok)
    if (!ok) return -1;
  return ms > 0 ? 2.0 * Rounds * static_cast<double>(Libs.size()) * 1000.0 / ms : -1;
}

// The threads line: one thread and two threads by turns, medians.
void MeasureThreads(TEngineLib& First, TEngineLib& Second) {
  const TBytes data = MakeData(1024);
  const int rounds = gSmoke ? 2 : 40;
  std::vector<double> one, two;
  fprintf(stderr, "   measuring two threads ...\n");
  for (int turn = 0; turn < (gSmoke ? 1 : 5); turn++) {
    const double a = SignVerifyRate({&First}, data, rounds);
    const double b = SignVerifyRate({&First, &Second}, data, rounds);
    if (a < 0 || b < 0) {
      Fail("SignData or VerifyData on two threads");
      return;
    }
    one.push_back(a);
    two.push_back(b);
  }
  const double a = Median(one), b = Median(two);
  printf("-- threads: SignData and VerifyData of 1 KiB, two engine objects of equal settings (one binding object)\n");
  printf("   two threads %.0f operations/s against one thread %.0f operations/s (%.2f times)\n", b, a,
         a > 0 ? b / a : 0.0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* dllPath = EngineDllArg(argc, argv, "engine_bench");
  if (dllPath == nullptr) return 2;
  setvbuf(stdout, nullptr, _IONBF, 0);

  // The engine is loaded and makes its first signature before anything else
  // touches the key: that is the cold signature.
  TEngineLib lib(dllPath);
  if (!lib.Loaded()) {
    Fail("engine_capi.dll does not load");
    return 1;
  }
  bool haveEngine = lib.Create();
  if (!haveEngine) {
    printf("   engine columns skipped: GetCryptObj(\"Ms Crypto API 2.0\") answers no engine object\n");
  }

  const TTestPki& pki = TestPki();
  if (!pki.Ok) {
    Fail("test PKI: " + pki.Error);
    return 1;
  }
  InstallUserCertInMyStore();

  const TBytes small = MakeData(1024);
  double coldMs = -1;
  std::vector<double> warm;
  TBytes sig;
  if (haveEngine) {
    lib.ReadLimits();
    if (!ConfigureEngine(lib, kSettings[0])) haveEngine = false;
  }
  if (haveEngine) {
    double t0 = NowMs();
    int32_t r = lib.Sign(small, sig);
    coldMs = NowMs() - t0;
    if (r != 0) {
      printf("   engine columns skipped: the first SignData answers %d (%s)\n", r, lib.ErrorText(r).c_str());
      haveEngine = false;
    }
  }
  if (haveEngine) warm = TimeWarmSignatures([&] { return lib.Sign(small, sig) == 0; });

  TBareCapi bare;
  if (!bare.Open()) {
    Fail("the user's certificate is not in the MY store, or the CryptoAPI side's chain engine was not made");
    return 1;
  }

  for (const TChecks& checks : kSettings) {
    printf("-- %s\n", checks.Name);
    bare.Use(checks);
    bool engineHere = haveEngine && ConfigureEngine(lib, checks);
    // The first calls of a setting (its binding object, stores, key) are not timed.
    TBytes warmSig, warmBuf(small.size() + lib.EncodeAddition());
    memcpy(warmBuf.data(), small.data(), small.size());
    if (engineHere && (lib.Sign(small, warmSig) != 0 || lib.Verify(small, warmSig) != 0 ||
                       lib.Encode(warmBuf, small.size()) != 0 || lib.Decode(warmBuf) != 0)) {
      Fail(std::string("the engine's first calls with ") + checks.Name);
      engineHere = false;
    }
    const std::vector<TRow> rows = MeasureSetting(lib, engineHere, bare);
    PrintRows(rows);
    printf("   (\"%s\": the line above's bare side asking CryptoAPI for the size before each call)\n",
           kSizeQueryRow);
    if (!gSmoke && engineHere) PrintTargets(rows);
  }
  if (haveEngine) {
    TEngineLib second(dllPath);
    if (!second.Create() || !second.ReadLimits() || !ConfigureEngine(second, kSettings[0]) ||
        !ConfigureEngine(lib, kSettings[0])) {
      Fail("a second engine object for the threads line");
    } else {
      MeasureThreads(lib, second);
    }
  }
  if (gSmoke) return gStatus;
  if (haveEngine) {
    const double w = PrintColdWarm(coldMs, warm);
    printf("     %s: a warm signature at least 10 times faster than a cold one\n",
           (w > 0 && coldMs / w >= 10) ? "holds " : "missed");
  }
  return gStatus;
}
