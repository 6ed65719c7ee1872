// Helpers of the mespro3 stand-in tests: file access, password callbacks that
// answer from a table and record their calls.
#pragma once
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mespro3.h"

namespace mp3test {

using Bytes = std::vector<unsigned char>;

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector.
inline Bytes ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
// Replaces the file's contents with exactly size bytes. The folder must already exist, since the
// stream does not create it.
inline void WriteFileBytes(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}
inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One password request or error report as the toolkit made it.
struct CallRecord {
  std::string kind;  // "key", "new", "pse", "token", "keyerror", "pseerror"
  int32_t mode = 0;  // password mode, or the error code
  std::string path;  // "" when the toolkit gave none
  // The id of the thread that made the call.
  DWORD thread = 0;
};

// One process-wide table is shared by every callback. The lock guards both members, because each
// callback records from whatever thread calls it.
struct Passwords {
  std::mutex lock;
  std::map<std::string, std::string> byPath;  // path (or key file) -> password
  std::vector<CallRecord> calls;
  static Passwords& Get() {
    static Passwords p;
    return p;
  }
  // Clears the answers and the call log together. StartToolkit calls this so each test starts with
  // neither.
  void Reset() {
    std::lock_guard<std::mutex> g(lock);
    byPath.clear();
    calls.clear();
  }
};

// Answer logs the call first, so a request that gets no password still shows up in calls. It then
// looks the password up by the given path, or by GetKeyFileNameForPassword when the toolkit named
// none. It returns the password's length after copying it with its terminating zero, or 0 for no
// password.
inline int Answer(const char* kind, char* buffer, int32_t size, int32_t mode, const char* path) {
  Passwords& p = Passwords::Get();
  std::lock_guard<std::mutex> g(p.lock);
  std::string where = path ? path : "";
  p.calls.push_back({kind, mode, where, GetCurrentThreadId()});
  if (where.empty()) where = GetKeyFileNameForPassword();
  auto it = p.byPath.find(where);
  if (it == p.byPath.end()) return 0;
  // The password and its terminating zero must fit in size. "alice-pw" has 8 characters, so it
  // needs a size of at least 9; a size of 8 gets 0.
  if (static_cast<int32_t>(it->second.size()) >= size) return 0;
  memcpy(buffer, it->second.c_str(), it->second.size() + 1);
  return static_cast<int>(it->second.size());
}
// These adapters share the __cdecl callback signature and differ only in the kind they record.
inline int __cdecl KeyPassword(char* b, int32_t s, int32_t m, const char* p) { return Answer("key", b, s, m, p); }
inline int __cdecl NewPassword(char* b, int32_t s, int32_t m, const char* p) { return Answer("new", b, s, m, p); }
inline int __cdecl PsePassword(char* b, int32_t s, int32_t m, const char* p) { return Answer("pse", b, s, m, p); }
inline int __cdecl TokenPassword(char* b, int32_t s, int32_t m, const char* p) { return Answer("token", b, s, m, p); }
// Records an error callback, with the error code stored in the mode field, and always returns 0.
inline int Report(const char* kind, int32_t code, const char* path) {
  Passwords& p = Passwords::Get();
  std::lock_guard<std::mutex> g(p.lock);
  p.calls.push_back({kind, code, path ? path : "", GetCurrentThreadId()});
  return 0;
}
inline int __cdecl KeyError(int32_t c, const char* p) { return Report("keyerror", c, p); }
inline int __cdecl PseError(int32_t c, const char* p) { return Report("pseerror", c, p); }

// The start-up a binding makes, with every callback registered.
inline void StartToolkit() {
  MP3Test_Reset();
  Passwords::Get().Reset();
  ClearLastTokenError();
  ClearBuffer("12345678");
  SetInputCodePage(5);
  SetOutputCodePage(5);
  PKCS7Init(0, 0);
  SetCipherAlgorithm("DES-EDE3-CBC");
  SetDigestAlgorithm("SHA256");
  SetPKCS7Flags(1);
  SetCertificateVerifyFlags(0x80000000u);
  SetKeysPasswordCallbackFun(KeyPassword);
  SetPrivateKeyErrorCallbackFun(KeyError);
  SetKeysNewPasswordCallbackFun(NewPassword);
  Set_eTokenPasswordCallbackFun(TokenPassword);
  Set_ruTokenPasswordCallbackFun(TokenPassword);
  Set_PKCS11TokenPasswordCallbackFun(TokenPassword);
  Set_iKeyPasswordCallbackFun(TokenPassword);
  SetPSEPasswordCallbackFun(PsePassword);
  SetPSEErrorCallbackFun(PseError);
}

// A subject for requests.
inline void SetSubject(const char* cn) {
  ResetDistinguishedName();
  SetCountry("RU");
  SetOrganization("Test Org");
  SetCommonName(cn);
}

// Signs in place or detached through the toolkit's calls; 0 or the code.
inline int32_t Sign(void* ctx, const Bytes& data, bool detach, Bytes& out) {
  // The output gets the data size plus 9216 bytes of room, so 100 bytes of data give a 9316-byte
  // buffer. SignBufferEx writes through p and sets n to the length it used. On failure the vector
  // is emptied.
  out.assign(data.size() + 9216, 0);
  void* p = out.data();
  auto n = static_cast<int32_t>(out.size());
  int32_t rc = SignBufferEx(ctx, data.data(), static_cast<int32_t>(data.size()), &p, &n, detach ? 1 : 0);
  out.resize(rc == 0 ? static_cast<size_t>(n) : 0);
  return rc;
}

// Returns the variable's value, or the empty text when it is unset, empty, or 1024 characters or
// longer. In the last case GetEnvironmentVariableA returns the needed size, which is not less than
// the buffer.
inline std::string Env(const char* name) {
  char b[1024];
  DWORD n = GetEnvironmentVariableA(name, b, sizeof b);
  return n && n < sizeof b ? std::string(b, n) : std::string();
}

}  // namespace mp3test
