// ExportObject type 46 through the exports: an openssl-made PFX imported into
// a "DISK:" key folder, the user's certificate file and the chain folder, the
// provider's name handed back; the path and input checks come first.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "CapiHost.h"
#include "EngineTestUtil.h"
#include "RGenUtil.h"
#include "TestPki.h"

namespace {

using namespace engine_test;

// The host's password answers: the PFX password, then the disk key's twice.
int GCalls = 0;
// Answers the engine's password requests: the first call after GCalls is reset gets the PFX
// password, and every later call gets "disk key". It returns FALSE on a null buffer or when Size,
// counted in characters, leaves no room for the terminator, so "disk key" (8 characters) needs
// Size of at least 9.
BOOL WINAPI PasswordAnswer(wchar_t* Buff, int32_t Size) {
  const std::wstring Pfx(TestPki().P12Password.begin(), TestPki().P12Password.end());
  const std::wstring Answer = GCalls++ == 0 ? Pfx : L"disk key";
  if (Buff == nullptr || Size <= static_cast<int32_t>(Answer.size())) return FALSE;
  std::wmemcpy(Buff, Answer.c_str(), Answer.size() + 1);
  return TRUE;
}

TEST(CapiExportPfx, ImportWritesKeyCertificateAndChainAndNamesTheProvider) {
  const TTestPki& P = TestPki();
  ASSERT_TRUE(P.Ok) << P.Error;
  TCapiHost Host;
  ASSERT_NE(Host.Module(), nullptr);
  TBuf Pfx;
  ASSERT_TRUE(ReadFileToBytes(P.Dir + L"user.p12", Pfx));
  ASSERT_FALSE(Pfx.empty());
  // The process id in the folder name keeps test processes that run at once apart, and TCleanup
  // removes the whole tree even when an ASSERT ends the test early.
  const std::wstring Root = P.Dir + L"export_pfx_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
  const std::wstring Keys = Root + L"keys\\", Chain = Root + L"chain\\", Cert = Root + L"user.cer";
  for (const std::wstring& D : {Root, Keys, Chain}) CreateDirectoryW(D.c_str(), nullptr);
  struct TCleanup {
    std::wstring Dir;
    ~TCleanup() { RemoveTree(Dir); }
  } Cleanup{Root};

  TCapiHost::Engine E = Host.Create();
  ASSERT_NE(E, nullptr);
  Host.SetParam(E, kProvider, P.ProvName);
  Host.SetParam(E, kCADir, Chain);
  Host.Call<void>("SetPasswordRequestFunc", E, &PasswordAnswer);
  // An empty blob goes in as a null pointer with size 0, which is what the "no PFX" case sends.
  auto Export = [&](const TBuf& Blob, void* Out, int32_t& Size) {
    return Host.Call<int32_t>("ExportObject", E, 46, Blob.empty() ? nullptr : const_cast<uint8_t*>(Blob.data()),
                              static_cast<int32_t>(Blob.size()), 0, Out, &Size);
  };
  std::vector<wchar_t> Name(512, L'#');
  int32_t Size = -1;
  // With no output buffer the call is expected to succeed and report 1024 as the size.
  ASSERT_EQ(Export(Pfx, nullptr, Size), 0);
  EXPECT_EQ(Size, 1024);

  // The checks before any import: 2 and nothing written.
  struct {
    const char* Case;
    std::wstring KeyPath, CertPath;
    bool WithBlob;
  } Refused[] = {{"no key path", L"", Cert, true},
                 {"no certificate path", L"DISK:" + Keys, L"", true},
                 {"key path not on disk", Keys, Cert, true},
                 {"no PFX", L"disk:" + Keys, Cert, false}};
  // Size is reset to 1024 for each case, since a call may change it, and Name[0] staying '#' shows
  // that nothing was written back.
  for (const auto& R : Refused) {
    Host.SetParam(E, kContainerLocation, R.KeyPath);
    Host.SetParam(E, kUserCertFile, R.CertPath);
    Size = 1024;
    EXPECT_EQ(Export(R.WithBlob ? Pfx : TBuf(), Name.data(), Size), 2) << R.Case;
    EXPECT_EQ(Name[0], L'#') << R.Case;
  }
  EXPECT_EQ(FileNames(Keys).size(), 0u);
  EXPECT_FALSE(Exists(Cert));

  Host.SetParam(E, kContainerLocation, L"DISK:" + Keys);
  Host.SetParam(E, kUserCertFile, Cert);
  // Resetting the counter makes the PFX password the first answer of this import.
  GCalls = 0;
  // Size is in bytes: 512 wchar_t of 2 bytes give 1024, and on success it becomes the name's
  // length plus its terminator, times 2.
  Size = static_cast<int32_t>(Name.size() * sizeof(wchar_t));
  const int32_t r = Export(Pfx, Name.data(), Size);
  ASSERT_EQ(r, 0) << testing::PrintToString(Host.ErrorText(E, r));
  const std::wstring Provider = Name.data();
  EXPECT_FALSE(Provider.empty());
  EXPECT_EQ(Size, static_cast<int32_t>((Provider.size() + 1) * sizeof(wchar_t)));
  EXPECT_TRUE(Exists(Cert));
  EXPECT_GT(FileNames(Keys).size(), 0u);
  EXPECT_GT(FileNames(Chain).size(), 0u);

  // The provider's name one character short: 23 with the needed size (a
  // second import, into folders of its own).
  const std::wstring Keys2 = Root + L"keys2\\";
  CreateDirectoryW(Keys2.c_str(), nullptr);
  Host.SetParam(E, kContainerLocation, L"DISK:" + Keys2);
  Host.SetParam(E, kUserCertFile, Root + L"user2.cer");
  // The buffer is one character short: a 40-character name gives Size 80 against the 82 needed, so
  // the call answers 23, sets Size to 82 and leaves every character '#'.
  std::vector<wchar_t> Small(Provider.size(), L'#');
  GCalls = 0;
  Size = static_cast<int32_t>(Small.size() * sizeof(wchar_t));
  EXPECT_EQ(Export(Pfx, Small.data(), Size), 23);
  EXPECT_EQ(Size, static_cast<int32_t>((Provider.size() + 1) * sizeof(wchar_t)));
  EXPECT_TRUE(std::all_of(Small.begin(), Small.end(), [](wchar_t C) { return C == L'#'; }));
  Host.Done(E);
}

}  // namespace
