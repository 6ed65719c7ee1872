#pragma once
// Fixed-width types of the exported engine interface.
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define CO_STDCALL __stdcall
#else
#define CO_STDCALL
#endif
