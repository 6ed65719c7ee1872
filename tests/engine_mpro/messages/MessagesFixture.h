// The test PKI of the message tests, made once per program: a key container
// of the toolkit stand-in (Alice) whose request the openssl command certifies,
// openssl's own keys (Carol under the test CA, Eve under a CA the binding does
// not know), the folders of public and CA certificates, and messages that
// openssl signed and enveloped.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "../DebugLines.h"
#include "MProDLL.h"
#include "OpensslPeer.h"

namespace mprotest {

using Bytes = std::vector<uint8_t>;

struct TTestPki {
  std::unique_ptr<OpensslPeer> Peer;
  std::wstring Work;        // the peer's folder as a Windows path, with "\"
  std::wstring AliceDir;    // Alice's key container
  std::wstring AliceCert;   // her certificate file (DER)
  std::wstring PubDir;      // public certificates: Alice, Carol, Eve
  std::wstring CADir;       // the test CA
  std::string AlicePassword = "alice-pw";
  Bytes Data;               // the payload openssl signed and enveloped
  std::string Error;        // why the PKI could not be made

  // The whole work folder goes, key container and certificate folders too.
  ~TTestPki();
  std::wstring At(const std::string& Name) const { return Work + std::wstring(Name.begin(), Name.end()); }
  Bytes Read(const std::string& Name) const { return Peer->Read(Name); }
  // Runs openssl; true for exit code 0 (the output goes to Error otherwise).
  bool Openssl(const std::string& Args);
};

// Made on first use; Error tells why when it could not be made.
TTestPki& TestPki();

// Binding parameters of Alice's configuration.
TMProSecKeysParams AliceParams();

// Host password callback (the host's third kind): records each request and
// answers the current password (none when it is empty).
struct THostPasswords {
  struct TRequest {
    std::wstring Prompt;
    int32_t Size, Flags;
    DWORD Thread;
  };
  static void Install(TMProDLL& Binding, const std::string& Password);
  static void SetPassword(const std::string& Password);
  static std::vector<TRequest> Requests();
  static void Clear();
};

// The stand-in's call log and call counts.
std::string StandInCallLog();
int32_t StandInCallCount(const char* Name);
int32_t StandInDelayCall(const char* Name, int32_t Milliseconds);

}  // namespace mprotest
