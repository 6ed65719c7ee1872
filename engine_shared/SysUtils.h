#pragma once
// Run-time basics of the engine units: the exception base that carries its
// class name, formatting of messages, and 8-bit/UTF-16 conversions in the
// system's ANSI code page.
#include <cstdarg>
#include <stdexcept>
#include <string>

// Root of the objects that lists may hold and own.
class TObject {
 public:
  virtual ~TObject() = default;
};

// Base of every exception raised inside the engines. ClassName() gives the
// name used in failure texts ("Class.Method: ExceptionClass: message"), so no
// one has to rely on typeid names.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& Message) : std::runtime_error(Message) {}
  virtual const char* ClassName() const { return "Exception"; }
  std::string Message() const { return what(); }
};

// Declares an exception class Name derived from Base with its own class name.
#define NV_DECLARE_EXCEPTION(Name, Base)                              \
  class Name : public Base {                                          \
   public:                                                            \
    explicit Name(const std::string& Message) : Base(Message) {}      \
    const char* ClassName() const override { return #Name; }          \
  }

NV_DECLARE_EXCEPTION(EArgumentOutOfRangeException, Exception);
NV_DECLARE_EXCEPTION(EOutOfMemory, Exception);

// printf-style formatting into an 8-bit string.
std::string FormatA(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatAV(const char* Fmt, va_list Args);
// printf-style formatting into a UTF-16 string (strings as %ls); an empty
// text when the format cannot be applied.
std::wstring FormatW(const wchar_t* Fmt, ...);

// True when the process runs under Wine (ntdll exports wine_get_version):
// the engines' quirks units switch on the workarounds Windows does not need.
bool IsWine();

// Conversions between UTF-16 and the system's ANSI code page (CP_ACP).
std::wstring AnsiToWide(const std::string& S);
std::string WideToAnsi(const std::wstring& S);
