#pragma once
#include <cstdint>

// Names of engines that the interface recognises as compatible.
bool IsCompatibleEngineName(const wchar_t* name);
