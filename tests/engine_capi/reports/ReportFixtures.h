#pragma once
// The certificates and requests that the build made for the report tests
// (fixtures/make_fixtures.sh) and the golden report texts.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

using TBytes = std::vector<uint8_t>;

// The bytes of a fixture file; empty (with a test failure) when it is
// missing: a fixture that cannot be made fails the test.
TBytes ReportFixture(const std::string& Name);

// Compares Report (UTF-8 encoded) with golden/<Name> byte for byte. A report
// that differs is kept in the build tree (golden-got/), where
// scripts/update-golden takes it as the new golden text; a test never writes
// golden/.
void ExpectGolden(const std::string& Name, const std::wstring& Report);

std::string ToUtf8(const std::wstring& S);
std::wstring FromUtf8(const std::string& S);
