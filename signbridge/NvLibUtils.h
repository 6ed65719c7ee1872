// Libraries loaded by name at run time, with tables of their procedures bound
// into the callers' procedure variables. One process-wide manager keeps each
// loaded library once with a use count, reports every load, failure and
// unload through its events, and on unload sets every variable it filled back
// to null.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NvObject.h"
#include "NvStringList.h"

class ELibException : public Exception {
 public:
  using Exception::Exception;
  NV_CLASS_NAME(ELibException)
};

using TProcNames = std::vector<std::string>;
// Addresses of the caller's procedure variables (one pointer-sized variable each).
using TProcPoints = std::vector<void**>;
// The address of a procedure variable of any function-pointer type.
template <class F>
void** ProcPoint(F*& Variable) {
  static_assert(sizeof(F*) == sizeof(void*));
  return reinterpret_cast<void**>(&Variable);
}
using TPathList = TStringList;

class TNvDynLibrary : public TObject {
 public:
  NV_CLASS_NAME(TNvDynLibrary)
  // Expands environment variables in LibName and loads the library.
  TNvDynLibrary(const std::string& LibName, const TPathList* Paths);
  // Sets every bound variable to null, then unloads.
  ~TNvDynLibrary() override;

  HMODULE Handle = nullptr;
  bool Loaded = false;
  std::string FullPath;
  std::string LibName;
  int32_t RefCount = 0;
  std::vector<TProcPoints> Points;
  DWORD LoadError = 0;  // the system's code when loading failed

  std::string FileName() const;
  // Binds Names[i] into *Points[i]; true only when every name resolved.
  bool GetProcs(const TProcPoints& Points, const TProcNames& Names);

 private:
  bool DoLoadLibrary(const TPathList* Paths);
  void TryLoad(const std::string& Path);
};

using TNvLibList = std::vector<std::unique_ptr<TNvDynLibrary>>;

class TNvLibManager : public TObject {
 public:
  NV_CLASS_NAME(TNvLibManager)
  using TLibEvent = std::function<void(const TObject* Sender, const std::string& Msg, const std::string& Details)>;

  // A manager with a library list of its own (the process-wide one is such),
  // or one that works on the process-wide manager's list and events.
  static std::unique_ptr<TNvLibManager> CreateOwner();
  static std::unique_ptr<TNvLibManager> Create();
  ~TNvLibManager() override;

  TLibEvent OnError;  // failures
  TLibEvent OnInfo;   // loads and unloads
  bool RaiseOnError = false;

  bool LoadLibraryProcs(const std::string& LibName, const TProcPoints& Points, const TProcNames& Names,
                        const TPathList* Paths);
  bool UnloadLibrary(const std::string& LibName);
  TNvLibList& GetLibraries();
  TPathList& Paths();
  static TNvDynLibrary* FindLibrary(TNvLibList& List, const std::string& LibName);

  void DoError(const std::string& Msg, const std::string& Details, const TObject* Sender = nullptr);
  void DoInfo(const std::string& Msg, const std::string& Details, const TObject* Sender = nullptr);
  // Forgets the callers' variable tables (their owners may be gone) so that
  // freeing the libraries writes nothing into them.
  void ForgetProcTables();

 private:
  explicit TNvLibManager(bool OwnList);
  TNvDynLibrary* GetLibrary(const std::string& LibName, const TPathList* Paths);
  TNvDynLibrary* LoadNewLibrary(const std::string& LibName, const TPathList* Paths);
  bool LoadProcedures(TNvDynLibrary* Lib, const TProcPoints& Points, const TProcNames& Names);
  bool ReleaseLibrary(TNvDynLibrary* Lib);
  bool RemoveLibrary(TNvDynLibrary* Lib);

  std::unique_ptr<TPathList> FPaths;
  std::unique_ptr<TNvLibList> FLibraries;  // null: the process-wide list is used
  TProcPoints FBoundPoints;
  bool FDestroying = false;
};

// The process-wide manager (made on first use, freed when the program ends).
TNvLibManager* LibManager();
bool LoadLibraryProcs(const std::string& LibName, const TProcPoints& Points, const TProcNames& Names,
                      const TPathList* Paths = nullptr);
bool UnloadLibrary(const std::string& LibName);
// The path a loaded library came from; empty when it is not loaded. Safe
// against a concurrent load or unload.
std::string LibraryFullPath(const std::string& LibName);
// "(" + code + ") " + the system's message for the code.
std::string LastErrorText(DWORD Code);
