#pragma once
// NvVKCnst: the constants of the on-screen-keyboard password dialog library.
#include <cstdint>

// The file name of the dialog library.
inline constexpr wchar_t NvVKLibraryName[] = L"NvVK.DLL";

// Parameter ids of SetParamData.
inline constexpr int32_t NvVKParamField = 101;      // creates an input field with its prompt
inline constexpr int32_t NvVKParamTitle = 105;      // window title
inline constexpr int32_t NvVKParamHint = 106;       // explanatory text
inline constexpr int32_t NvVKParamMaxLength = 109;  // longest input accepted
inline constexpr int32_t NvVKParamNewPassword = 113;  // "TRUE" when a new password is chosen

// The input field of the password.
inline constexpr wchar_t NvVKPassField[] = L"Pass";
