#pragma once
// Quirk: Wine's RSA providers store a private key imported into a
// CRYPT_VERIFYCONTEXT context in the registry as the key pair of a container
// with an empty name: the values of HKCU\Software\Wine\Crypto\RSA itself,
// which every later import overwrites and nothing removes (docs/wine.md). A
// test program, or the toolkit stand-in, that imports one removes them right
// after. Windows keeps no such key; there none is found.
#include <windows.h>

inline void ForgetEphemeralImports() {
  HKEY Key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Crypto\\RSA", 0, KEY_SET_VALUE, &Key) != ERROR_SUCCESS)
    return;
  for (const wchar_t* Value : {L"KeyExchangeKeyPair", L"KeyExchangePermissions", L"SignatureKeyPair",
                               L"SignaturePermissions"})
    RegDeleteValueW(Key, Value);
  RegCloseKey(Key);
}
