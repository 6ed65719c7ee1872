// A token of the toolkit stand-in that holds Alice's key container:
// <MESPRO3_TOKENS>\PKCS11<slot>\token.ini (serial 00AB12) and the container
// under RTPKCS11ECP\alice. The token can be moved to another slot, as when
// the user puts it into another reader.
#pragma once
#include <windows.h>

#include <fstream>
#include <string>

#include "MessagesFixture.h"
#include "RGenUtil.h"

namespace locktest {

using mprotest::Narrow;
using mprotest::NewTempFolder;

class TokenKey {
 public:
  TokenKey(const mprotest::TTestPki& K, int Slot, const std::string& Reader)
      : Root(NewTempFolder(L"locks_tokens")), FSlot(Slot) {
    const std::wstring Token = SlotFolder(Slot);
    CreateDirectoryW(Token.c_str(), nullptr);
    std::ofstream(Narrow(Token + L"token.ini")) << "[token]\nserial=00AB12\nslot=" << Reader << "\nname=Test token\n";
    const std::wstring Container = Token + L"RTPKCS11ECP\\alice\\";
    CreateDirectoryW((Token + L"RTPKCS11ECP").c_str(), nullptr);
    CreateDirectoryW(Container.c_str(), nullptr);
    WIN32_FIND_DATAW F;
    const std::wstring From = K.AliceDir + L"\\";
    HANDLE H = FindFirstFileW((From + L"*").c_str(), &F);
    for (BOOL More = H != INVALID_HANDLE_VALUE; More; More = FindNextFileW(H, &F))
      if (!(F.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        Copied += CopyFileW((From + F.cFileName).c_str(), (Container + F.cFileName).c_str(), FALSE) ? 1 : 0;
    if (H != INVALID_HANDLE_VALUE) FindClose(H);
    SetEnvironmentVariableW(L"MESPRO3_TOKENS", Root.c_str());
  }
  ~TokenKey() {
    SetEnvironmentVariableW(L"MESPRO3_TOKENS", nullptr);
    DeleteDirectoryRecursive(Root, true);
  }
  TokenKey(const TokenKey&) = delete;
  TokenKey& operator=(const TokenKey&) = delete;

  // The key location as configured: the slot is left for the search.
  static const wchar_t* Configured() { return L"PKCS11:\\RTPKCS11ECP\\alice"; }
  TMProSecKeysParams Params() const {
    TMProSecKeysParams P = mprotest::AliceParams();
    P.IniSecDir = Configured();
    P.TokenPrefix = L"PKCS11:\\RTPKCS11ECP";
    P.TokenID = "ab12";
    return P;
  }
  // The location the slot search resolves now, as the toolkit is given it.
  std::wstring Location() const { return Location(FSlot); }
  static std::wstring Location(int Slot) { return L"PKCS11" + std::to_wstring(Slot) + L":\\RTPKCS11ECP\\alice"; }
  // The token folder leaves its slot for another one; false when it could not.
  bool MoveTo(int Slot) {
    if (!MoveFileW(WithoutSlash(SlotFolder(FSlot)).c_str(), WithoutSlash(SlotFolder(Slot)).c_str())) return false;
    FSlot = Slot;
    return true;
  }
  int Slot() const { return FSlot; }

  const std::wstring Root;
  int Copied = 0;

 private:
  std::wstring SlotFolder(int Slot) const { return Root + L"PKCS11" + std::to_wstring(Slot) + L"\\"; }
  static std::wstring WithoutSlash(const std::wstring& S) { return S.substr(0, S.size() - 1); }
  int FSlot;
};

}  // namespace locktest
