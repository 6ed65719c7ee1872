// Roots of the bridge's classes: objects that name their class (log senders)
// and exceptions that name theirs (log and error texts).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
  virtual const char* ClassName() const { return "TObject"; }
};

// Declares ClassName() for a class derived from TObject or Exception.
#define NV_CLASS_NAME(Name) \
  const char* ClassName() const override { return #Name; }

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& Msg) : std::runtime_error(Msg) {}
  virtual const char* ClassName() const { return "Exception"; }
};

// Class name of any caught exception: ours name themselves, the rest are plain.
inline const char* ExceptionClassName(const std::exception& E) {
  if (auto* Own = dynamic_cast<const Exception*>(&E)) return Own->ClassName();
  if (dynamic_cast<const std::bad_alloc*>(&E)) return "EOutOfMemory";
  return "Exception";
}
