#pragma once
// What the transfer and remote-generation tests of engine_mpro.dll share: an
// engine object of the test PKI's Alice (or of another user of the same
// toolkit stand-in) reached through the exports, transfers as texts, and
// blocks signed by openssl as a peer builds them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../HostPassword.h"
#include "../engine/MproHost.h"
#include "MIMECODE.h"
#include "MessagesFixture.h"
#include "PubKeyTransfer.h"
#include "RGenUtil.h"
#include "../../common/TempFolders.h"

namespace mprotransfer {

using mprotest::Bytes;
using Engine = TEngineHost::Engine;

// Host numbers of the parameters these tests set.
enum : int32_t {
  pCurrentCert = 1,
  pCertDir = 2,
  pPrivateDir = 3,
  pCipher = 4,
  pDigest = 5,
  pRequestFile = 9,
  pCountry = 11,
  pOrganization = 14,
  pCommonName = 16,
  pDetailErrors = 18,
  pUIDType = 20,
  pNewKeysPath = 23,
  pCADir = 25,
  pHardwareDigest = 29,
  pIncludeCert = 40,
  pTokenID = 45,
};

constexpr int32_t kTransferSize = 25096;

inline std::string Base64(const Bytes& Data) {
  void* Out = nullptr;
  int32_t Len = 0;
  MimeEncodeBufferQuiet(Data.data(), static_cast<int32_t>(Data.size()), Out, Len);
  std::string S(Out ? static_cast<const char*>(Out) : "", Out ? static_cast<size_t>(Len) : 0);
  std::free(Out);
  return S;
}

inline Bytes Unbase64(const std::string& Text) {
  void* Out = nullptr;
  int32_t Len = 0;
  MimeDecodeBufferQuiet(Text.data(), static_cast<int32_t>(Text.size()), Out, Len);
  Bytes B;
  if (Out) B.assign(static_cast<uint8_t*>(Out), static_cast<uint8_t*>(Out) + Len);
  std::free(Out);
  return B;
}

inline Bytes FileBytes(const std::wstring& Name) {
  Bytes B;
  ReadFileToBytes(Name, B);
  return B;
}

inline bool Exists(const std::wstring& Path) { return GetFileAttributesW(Path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// PEM text without the line break after its end line (whether a PEM section
// keeps it is not what these tests check).
inline Bytes NoTrailingBreaks(Bytes B) {
  while (!B.empty() && (B.back() == '\r' || B.back() == '\n')) B.pop_back();
  return B;
}

inline std::string Text(const Bytes& B) { return std::string(B.begin(), B.end()); }
inline Bytes BytesOf(const std::string& S) { return Bytes(S.begin(), S.end()); }

template <typename T>
Bytes BlockBytes(const T& Block) {
  const auto* P = reinterpret_cast<const uint8_t*>(&Block);
  return Bytes(P, P + sizeof(T));
}

using testtemp::FileNames;

class MproTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(K.Error.empty()) << K.Error;
    ASSERT_NE(Host.Module(), nullptr);
    HostPassword() = K.AlicePassword;
    E = AliceEngine();
    ASSERT_NE(E, nullptr);
  }
  void TearDown() override {
    for (Engine X : Made) Host.Done(X);
  }
  Engine NewEngine() {
    Engine X = Host.Create();
    if (X != nullptr) Made.push_back(X);
    return X;
  }
  // An engine object with Alice's settings.
  Engine AliceEngine() {
    Engine X = NewEngine();
    if (X == nullptr) return X;
    Host.SetParam(X, pCurrentCert, K.AliceCert);
    Host.SetParam(X, pCertDir, K.PubDir);
    Host.SetParam(X, pPrivateDir, K.AliceDir);
    Host.SetParam(X, pCipher, L"DES-EDE3-CBC");
    Host.SetParam(X, pDigest, L"SHA256");
    Host.SetParam(X, pUIDType, L"CN");
    Host.SetParam(X, pCADir, K.CADir);
    Host.SetParam(X, pIncludeCert, L"1");
    Host.Call<void>("SetPasswordRequestFunc", X, &AnswerPassword);
    return X;
  }
  std::string ErrorText(int32_t Code) { return mprotest::Narrow(Host.ErrorText(E, Code)); }

  // ---- Transfers through the exports ----
  std::string TransferOf(Engine X, const wchar_t* UID, int32_t& R) {
    std::string T(kTransferSize, '\0');
    R = Host.Call<int32_t>("GetPublicKeyTransfer", X, UID, T.data());
    T.resize(std::strlen(T.c_str()));
    return T;
  }
  std::string TransferOfFile(Engine X, const std::wstring& File, int32_t& R) {
    std::string T(kTransferSize, '\0');
    R = Host.Call<int32_t>("GetPublicKeyTransferByFile", X, T.data(), File.c_str());
    T.resize(std::strlen(T.c_str()));
    return T;
  }
  // ExportObject type 16 of Data.
  std::string TransferOfBuffer(Engine X, Bytes Data, int32_t& R) {
    std::string T(kTransferSize + 8, '#');
    int32_t Size = kTransferSize;
    R = Host.Call<int32_t>("ExportObject", X, 16, static_cast<void*>(Data.data()),
                           static_cast<int32_t>(Data.size()), 0, static_cast<void*>(T.data()), &Size);
    if (R != 0) return std::string();
    EXPECT_EQ(Size, static_cast<int32_t>(std::strlen(T.c_str()))) << "the text's length without its zero";
    T.resize(static_cast<size_t>(Size));
    return T;
  }
  std::wstring UIDOf(Engine X, std::string Transfer, int32_t& R) {
    std::vector<wchar_t> UID(779 + 8, L'#');
    R = Host.Call<int32_t>("GetUIDByPublicKeyTransfer", X, Transfer.data(), UID.data());
    EXPECT_EQ(UID[779 + 1], L'#') << "nothing past the UID buffer";
    return R == 0 ? std::wstring(UID.data()) : std::wstring();
  }
  // ExportObject type 6: the transfer's content.
  Bytes ContentOf(Engine X, std::string Transfer, int32_t& R) {
    int32_t Size = 0;
    R = Host.Call<int32_t>("ExportObject", X, 6, static_cast<void*>(Transfer.data()), 0, 0,
                           static_cast<void*>(nullptr), &Size);
    if (R != 0) return Bytes();
    Bytes Data(static_cast<size_t>(Size) + 4, 0xEE);
    R = Host.Call<int32_t>("ExportObject", X, 6, static_cast<void*>(Transfer.data()), 0, 0,
                           static_cast<void*>(Data.data()), &Size);
    EXPECT_EQ(Data[Data.size() - 4], 0xEE) << "nothing past the content";
    Data.resize(R == 0 ? static_cast<size_t>(Size) : 0);
    return Data;
  }
  // The signed content of a transfer (the block), as openssl reads it.
  Bytes SignedContent(const std::string& Transfer, const std::string& Tag) {
    K.Peer->Write(Tag + ".p7", Unbase64(Transfer));
    if (!K.Openssl("cms -verify -binary -inform DER -in " + Tag + ".p7 -CAfile ca.pem -out " + Tag + ".bin"))
      return Bytes();
    return K.Read(Tag + ".bin");
  }
  // A transfer that openssl makes: Content signed by Carol (whom the
  // engine's certificate folder knows).
  std::string PeerTransfer(const Bytes& Content, const std::string& Tag) {
    K.Peer->Write(Tag + ".bin", Content);
    if (!K.Openssl("cms -sign -binary -nodetach -in " + Tag + ".bin -signer carol.pem -inkey carol.key -outform DER -out " +
                   Tag + ".p7"))
      return std::string();
    return Base64(K.Read(Tag + ".p7"));
  }

  mprotest::TTestPki& K = mprotest::TestPki();
  TMproHost Host;
  Engine E = nullptr;
  std::vector<Engine> Made;
};

}  // namespace mprotransfer
