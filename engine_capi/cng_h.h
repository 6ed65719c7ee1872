#pragma once
// cng_h: the two CNG (NCrypt) functions that the CryptoAPI binding binds at run
// time from Ncrypt.dll, and helpers for their status codes. CNG serves only to
// turn a legacy key handle into a CNG key handle for keys of a CNG key storage
// provider, and to free such handles.
#include <windows.h>
#include <bcrypt.h>
#include <ncrypt.h>

#include <cstdint>
#include <string>

using TNCryptTranslateHandle = decltype(&::NCryptTranslateHandle);
using TNCryptFreeObject = decltype(&::NCryptFreeObject);

// True for a failure status (negative); 0 and positive values are success.
bool NCryptFailed(int32_t Status);

// Sends "Error %d: %s. %s" with Status, Where and the system text for Status
// to the debug sink, and answers Status unchanged.
int32_t LogNCryptError(const std::wstring& Where, int32_t Status);

// "Error %d: %s. %s": the failure line of the CryptoAPI and CNG bindings, with
// the system's message text for Code (empty when the system has none).
std::wstring FormatErrorLine(int32_t Code, const std::wstring& Where);
