#pragma once
// The fixture of the tests that drive engine objects of engine_capi.dll over
// the test PKI: the user's certificate is put in "MY" once per program, every
// test starts only with the PKI made and the library loaded, and the engine
// objects a test makes are done after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapiHost.h"
#include "EngineTestUtil.h"
#include "TestPki.h"

class TCapiPkiEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (TestPki().Ok) InstallUserCertInMyStore();
  }
  // A derived SetUp calls this first and returns when HasFatalFailure().
  void SetUp() override {
    const TTestPki& P = TestPki();
    ASSERT_TRUE(P.Ok) << P.Error;
    ASSERT_NE(Host.Module(), nullptr);
  }
  void TearDown() override {
    for (TCapiHost::Engine X : Engines) Host.Done(X);
    Engines.clear();
  }

  // A new engine object, done after the test; null when none was made.
  TCapiHost::Engine MakeEngine(const wchar_t* Name = L"Ms Crypto API 2.0") {
    TCapiHost::Engine X = Host.Create(Name);
    if (X != nullptr) Engines.push_back(X);
    return X;
  }
  // One set for UID with its certificate file, the CA and correspondents'
  // folders: the PKI's provider and UID location, SHA1, encryption for UID,
  // keys found by system reference.
  TCapiHost::Engine MakeUserEngine(const std::wstring& UID, const std::wstring& CertFile, const std::wstring& CADir,
                                   const std::wstring& AbonentsDir) {
    using namespace engine_test;
    const TTestPki& P = TestPki();
    TCapiHost::Engine X = MakeEngine();
    if (X == nullptr) return nullptr;
    Host.SetParam(X, kProvider, P.ProvName);
    Host.SetParam(X, kUserUID, UID);
    Host.SetParam(X, kUserCertFile, CertFile);
    Host.SetParam(X, kCADir, CADir);
    Host.SetParam(X, kAbonentsDir, AbonentsDir);
    Host.SetParam(X, kHash, L"SHA1");
    Host.SetParam(X, kEncryptFor, UID);
    Host.SetParam(X, kUIDLocation, P.UidLocation);
    Host.SetParam(X, kContainerLocation, L"SYS_REF");
    return X;
  }

  TCapiHost Host;
  std::vector<TCapiHost::Engine> Engines;
};
