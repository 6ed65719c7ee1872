#pragma once
// U_PKCS11: the serial number of the token in one PKCS#11 slot, read through
// the eToken PKCS#11 library "eTPKCS11.dll". The library is loaded for each
// query and unloaded again; no session is opened and no login takes place.
#include <cstdint>
#include <string>

// The PKCS#11 result (0 = CKR_OK) or -1 when the library could not be used.
// sID: the token's serial, blanks and control characters trimmed and leading
// zeros removed; empty on failure.
int32_t GetTokenSerialBySlot(uint32_t SlotNumber, std::string& sID);

// The library's file name; the default is "eTPKCS11.dll".
extern const wchar_t kPkcs11LibraryName[];

// The 16 characters of a token's serial-number field as the serial:
// blanks and control characters trimmed at both ends, then leading "0"
// characters removed.
std::string SerialFromTokenField(const char* Field, size_t Length);
