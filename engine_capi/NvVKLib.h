#pragma once
// NvVKLib: binding of the outside dialog library "NvVK.DLL", which asks the
// user for a password on an on-screen keyboard. The library is loaded for
// each request and unloaded after it; its five exports are looked up by name
// at every call. Requests do not overlap: one process-wide lock is held from
// the new form to the unloading.
#include <windows.h>

#include <cstdint>
#include <string>

// Result codes of the wrappers and of RequestPassword.
inline constexpr int32_t NvVKNotLoadable = 1;
inline constexpr int32_t NvVKNoShow = 10;
inline constexpr int32_t NvVKNoSetParamData = 11;
inline constexpr int32_t NvVKNoExport = 13;  // NewForm, GetInputValue or Close missing

// Loads the library when it is not loaded yet: first from the folder of this
// module's own file, then by name from the system folders and the process
// search path, never from the current folder. True when loaded.
bool LoadNvVK();
// Frees the library when loaded.
void UnloadNvVK();

// Asks for a password: 0 when one was entered (Password then holds it), else
// the first nonzero code (Password unchanged). MaxLength -1 sends no length
// limit. The library is unloaded at the end in every case.
int32_t RequestPassword(const std::wstring& Title, const std::wstring& Prompt, const std::wstring& Hint,
                        std::wstring& Password, int32_t MaxLength, bool bNewPassword);
