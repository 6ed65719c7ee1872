/*
 * Exports a certificate-selection entry point that never shows a dialog and ignores every
 * argument. When CRYPTUI_DECOY_MARKER names a path, it creates or truncates an empty file there.
 * It always returns NULL, so the caller sees no certificate chosen.
 */
#include <windows.h>
#include <wincrypt.h>

__declspec(dllexport) PCCERT_CONTEXT WINAPI CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, HWND hwnd,
                                                                                 LPCWSTR pwszTitle,
                                                                                 LPCWSTR pwszDisplayString,
                                                                                 DWORD dwDontUseColumn, DWORD dwFlags,
                                                                                 void* pvReserved) {
  (void)hCertStore, (void)hwnd, (void)pwszTitle, (void)pwszDisplayString, (void)dwDontUseColumn, (void)dwFlags;
  (void)pvReserved;
  WCHAR Marker[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"CRYPTUI_DECOY_MARKER", Marker, MAX_PATH);
  /* A result of 0 means the variable is unset, and MAX_PATH or more means the buffer was too
     small; in both cases no file is made. */
  if (n > 0 && n < MAX_PATH) {
    HANDLE h = CreateFileW(Marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  return NULL;
}
