#pragma once
// Keywords of the container-name and UID locations, provider types and
// request OIDs that several units of the CryptoAPI binding test for.
#include <windows.h>

namespace CapiKeywords {

inline constexpr wchar_t kFixedName[] = L"FIXED_NAME:";
inline constexpr wchar_t kZuxName[] = L"ZUX_NAME";
inline constexpr wchar_t kDisk[] = L"DISK:";
inline constexpr wchar_t kCcert[] = L"CCERT";
inline constexpr wchar_t kTitle[] = L"TITLE";
inline constexpr wchar_t kQorSn[] = L"QOR_SN";

inline constexpr char kTitleOID[] = "2.5.4.12";
inline constexpr char kExtensionRequestOID[] = "1.2.840.113549.1.9.14";
inline constexpr char kEnrollExtensionsOID[] = "1.3.6.1.4.1.311.2.1.14";

// Tumar's profile provider: keys in "profile://" containers.
inline constexpr DWORD kProfileProviderType = 25;

inline constexpr LONGLONG kFileTimePerMs = 10000;
inline constexpr LONGLONG kMsPerDay = 86400000;

}  // namespace CapiKeywords
