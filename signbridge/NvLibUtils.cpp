/*
 * Loads libraries once per process and fills caller-supplied function pointer variables from them.
 * A process-wide owning manager keeps the loaded libraries, reference-counted and keyed by file
 * name. Managers made by Create share that list and pass errors and messages to it unless they
 * have their own handlers. Each library records every table it filled and nulls those variables
 * before it is freed. Loading, binding and unloading all run under one process-wide critical
 * section.
 */
#include "NvLibUtils.h"

#include <algorithm>

#include "NvSysTools.h"
#include "NvText.h"
#include "NvWinUtils.h"

namespace {

// Serializes every load and unload of the process; made on first use.
class TLibLock {
 public:
  // A Windows critical section can be entered again by the thread that holds it, so LibManager and
  // GetLibraries can be called while the guard is held.
  TLibLock() { InitializeCriticalSection(&FCs); }
  ~TLibLock() { DeleteCriticalSection(&FCs); }
  void Enter() { EnterCriticalSection(&FCs); }
  void Leave() { LeaveCriticalSection(&FCs); }

 private:
  CRITICAL_SECTION FCs;
};

TLibLock& LibLock() {
  static TLibLock Lock;
  return Lock;
}

struct TLibLockGuard {
  TLibLockGuard() { LibLock().Enter(); }
  ~TLibLockGuard() { LibLock().Leave(); }
};

// The process-wide manager. When the program ends, the callers' variables may
// be gone already: the libraries still loaded are freed without writing them.
struct TLibManagerHolder {
  std::unique_ptr<TNvLibManager> Manager;
  ~TLibManagerHolder() {
    // Clearing the recorded tables first stops the library destructors from writing to variables
    // that may be gone; reset then frees the libraries.
    if (Manager) Manager->ForgetProcTables();
    Manager.reset();
  }
};

TLibManagerHolder& Holder() {
  // Function-local statics are destroyed in reverse order of construction, so calling LibLock
  // first keeps the lock alive while the manager frees its libraries.
  LibLock();  // made before the manager, so it outlives it
  static TLibManagerHolder H;
  return H;
}

}  // namespace

std::string LastErrorText(DWORD Code) { return "(" + std::to_string(Code) + ") " + SysErrorMessage(Code); }

// ---- TNvDynLibrary ---------------------------------------------------------

TNvDynLibrary::TNvDynLibrary(const std::string& Name, const TPathList* Paths) : LibName(ExpandEnvVars(Name)) {
  Loaded = DoLoadLibrary(Paths);
}

TNvDynLibrary::~TNvDynLibrary() {
  // A library that never loaded has no handle and nothing to clear.
  if (!Handle) return;
  for (const TProcPoints& Table : Points)
    for (void** P : Table) *P = nullptr;
  FreeLibrary(Handle);
  Handle = nullptr;
}

std::string TNvDynLibrary::FileName() const { return ExtractFileName(LibName); }

void TNvDynLibrary::TryLoad(const std::string& Path) {
  try {
    // A failed load keeps the last error in LoadError, and a later attempt overwrites it.
    Handle = LoadLibraryW(Utf8ToWide(Path).c_str());
    if (Handle)
      FullPath = Path;
    else
      LoadError = GetLastError();
  } catch (const std::exception& E) {
    // An exception, for example from the name conversion, is reported as information to the global
    // manager and counts as a failed try.
    DWORD Err = GetLastError();
    LibManager()->DoInfo("TNvDynLibrary.DoLoadLibrary: Exception!",
                         std::string("ClassName=") + ExceptionClassName(E) + "\r\nMessage=" + E.what() +
                             "\r\nError=" + LastErrorText(Err),
                         this);
    Handle = nullptr;
  }
}

bool TNvDynLibrary::DoLoadLibrary(const TPathList* Paths) {
  Handle = nullptr;
  FullPath.clear();
  const std::string Name = FileName();
  if (Name.empty()) {
    LibManager()->DoError("Empty library name!", "", this);
    return false;
  }
  // Tries in this order: the name as given when it includes a folder, then each folder of Paths
  // with only the file name, then the system search below. The first handle found stops the
  // search.
  if (!ExtractFilePath(LibName).empty()) TryLoad(LibName);
  if (!Handle && Paths) {
    for (const std::string& Folder : Paths->Items()) {
      if (Handle) break;
      TryLoad(IncludeTrailingBackslash(Folder) + Name);
    }
  }
  if (!Handle) {
    // The system's search order without the current folder: the program's
    // folder first, and a library planted in the current folder is never
    // loaded. Quirk: Wine searches the current folder even after
    // SetDllDirectory(""), so the search is made here and the library loaded
    // by its full path; its own dependencies come from its folder first.
    const std::string Path = SearchLibraryPath(Name);
    if (Path.empty()) {
      LoadError = ERROR_MOD_NOT_FOUND;
    } else {
      Handle = LoadLibraryExW(Utf8ToWide(Path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (Handle)
        FullPath = GetModuleName(Handle);
      else
        LoadError = GetLastError();
    }
  }
  return Handle != nullptr;
}

bool TNvDynLibrary::GetProcs(const TProcPoints& Table, const TProcNames& Names) {
  if (!Handle) {
    LibManager()->DoError("Library " + FileName() + " not loaded!", "", this);
    return false;
  }
  if (Table.size() != Names.size()) {
    LibManager()->DoError(FileName() + ": Names and procedures count do not match!", "", this);
    return false;
  }
  // An empty table succeeds without being recorded.
  if (Table.empty()) return true;
  for (void** P : Table) *P = nullptr;
  bool All = true;
  // Every name is looked up even after a miss. Found procedures stay set, and the table is
  // recorded even when some are missing, so it is still cleared on unload.
  for (size_t i = 0; i < Table.size(); ++i) {
    *Table[i] = reinterpret_cast<void*>(GetProcAddress(Handle, Names[i].c_str()));
    if (!*Table[i]) All = false;
  }
  Points.push_back(Table);
  return All;
}

// ---- TNvLibManager ---------------------------------------------------------

TNvLibManager::TNvLibManager(bool OwnList) {
  if (OwnList) FLibraries = std::make_unique<TNvLibList>();
}

std::unique_ptr<TNvLibManager> TNvLibManager::CreateOwner() {
  return std::unique_ptr<TNvLibManager>(new TNvLibManager(true));
}

std::unique_ptr<TNvLibManager> TNvLibManager::Create() {
  return std::unique_ptr<TNvLibManager>(new TNvLibManager(false));
}

TNvLibManager::~TNvLibManager() {
  FDestroying = true;
  // A manager without its own list removes the table of its latest successful bind from each
  // shared library, comparing whole tables, so the library no longer writes to it.
  if (!FLibraries && !FBoundPoints.empty()) {
    TLibLockGuard G;
    for (auto& Lib : GetLibraries()) {
      auto& P = Lib->Points;
      P.erase(std::remove(P.begin(), P.end(), FBoundPoints), P.end());
    }
  }
  // Libraries go in reverse order of loading.
  if (FLibraries)
    while (!FLibraries->empty()) FLibraries->pop_back();
}

void TNvLibManager::ForgetProcTables() {
  if (FLibraries)
    for (auto& Lib : *FLibraries) Lib->Points.clear();
}

TNvLibList& TNvLibManager::GetLibraries() { return FLibraries ? *FLibraries : LibManager()->GetLibraries(); }

TPathList& TNvLibManager::Paths() {
  if (!FPaths) FPaths = std::make_unique<TPathList>();
  return *FPaths;
}

TNvDynLibrary* TNvLibManager::FindLibrary(TNvLibList& List, const std::string& LibName) {
  // Lookup compares file names only, so libraries with one name from different folders share one
  // entry.
  const std::string Name = ExtractFileName(LibName);
  for (auto& Lib : List)
    if (Lib->FileName() == Name) return Lib.get();
  return nullptr;
}

void TNvLibManager::DoError(const std::string& Msg, const std::string& Details, const TObject* Sender) {
  if (!Sender) Sender = this;
  // Without its own handler, a non-owning manager falls back to the global manager's OnError; an
  // owning one only reports through its own.
  if (OnError)
    OnError(Sender, Msg, Details);
  else if (!FLibraries && LibManager()->OnError)
    LibManager()->OnError(Sender, Msg, Details);
  // No exception is raised once destruction has begun.
  if (RaiseOnError && !FDestroying)
    throw ELibException(std::string(Sender->ClassName()) + ": " + Msg + " (" + Details + ")");
}

void TNvLibManager::DoInfo(const std::string& Msg, const std::string& Details, const TObject* Sender) {
  if (!Sender) Sender = this;
  if (OnInfo)
    OnInfo(Sender, Msg, Details);
  else if (!FLibraries)
    LibManager()->DoInfo(Msg, Details, Sender);
}

bool TNvLibManager::LoadLibraryProcs(const std::string& LibName, const TProcPoints& Points,
                                     const TProcNames& Names, const TPathList* Paths) {
  // The guard spans lookup, loading and binding, so two threads asking for the same library do not
  // load it twice.
  TLibLockGuard G;
  TNvDynLibrary* Lib = GetLibrary(LibName, Paths);
  return LoadProcedures(Lib, Points, Names);
}

TNvDynLibrary* TNvLibManager::GetLibrary(const std::string& LibName, const TPathList* Paths) {
  TNvDynLibrary* Lib = FindLibrary(GetLibraries(), LibName);
  if (!Lib) Lib = LoadNewLibrary(LibName, Paths);
  // Each successful call adds one, the first load included. Two LoadLibraryProcs calls for "a.dll"
  // leave a count of 2, and only the second UnloadLibrary frees the library.
  if (Lib) ++Lib->RefCount;
  return Lib;
}

TNvDynLibrary* TNvLibManager::LoadNewLibrary(const std::string& LibName, const TPathList* Paths) {
  if (!Paths) Paths = &this->Paths();
  auto Lib = std::make_unique<TNvDynLibrary>(LibName, Paths);
  if (Lib->Loaded) {
    TNvDynLibrary* P = Lib.get();
    GetLibraries().push_back(std::move(Lib));
    DoInfo("Library loaded: " + P->FileName(), P->FullPath);
    return P;
  }
  // The error code is read before reset destroys the object.
  const DWORD Err = Lib->LoadError;
  Lib.reset();
  DoError("Failed to load library " + LibName, LastErrorText(Err));
  return nullptr;
}

bool TNvLibManager::LoadProcedures(TNvDynLibrary* Lib, const TProcPoints& Points, const TProcNames& Names) {
  // A null library was already reported by LoadNewLibrary.
  if (!Lib) return false;
  const bool Result = Lib->GetProcs(Points, Names);
  // Only non-owning managers remember the table, for removal in their destructor.
  if (Result && !FLibraries) FBoundPoints = Points;
  if (!Result) DoError("Failed to load procedures from " + Lib->FileName(), "");
  return Result;
}

bool TNvLibManager::UnloadLibrary(const std::string& LibName) {
  TLibLockGuard G;
  return ReleaseLibrary(FindLibrary(GetLibraries(), LibName));
}

bool TNvLibManager::ReleaseLibrary(TNvDynLibrary* Lib) {
  if (!Lib) return false;
  if (--Lib->RefCount > 0) return true;
  return RemoveLibrary(Lib);
}

bool TNvLibManager::RemoveLibrary(TNvDynLibrary* Lib) {
  const std::string Name = Lib->FileName();
  TNvLibList& List = GetLibraries();
  auto It = std::find_if(List.begin(), List.end(), [Lib](const auto& P) { return P.get() == Lib; });
  // Not finding the library is reported with whatever last error the thread holds.
  if (It == List.end()) {
    DoError("Failed to unload " + Name, LastErrorText(GetLastError()));
    return false;
  }
  List.erase(It);
  DoInfo("Unloaded library " + Name, "");
  return true;
}

// ---- Unit-level access -----------------------------------------------------

TNvLibManager* LibManager() {
  TLibManagerHolder& H = Holder();
  TLibLockGuard G;
  // The global manager is made on first use, under the guard; Holder runs first and creates the
  // lock before the manager.
  if (!H.Manager) H.Manager = TNvLibManager::CreateOwner();
  return H.Manager.get();
}

bool LoadLibraryProcs(const std::string& LibName, const TProcPoints& Points, const TProcNames& Names,
                      const TPathList* Paths) {
  return LibManager()->LoadLibraryProcs(LibName, Points, Names, Paths);
}

bool UnloadLibrary(const std::string& LibName) { return LibManager()->UnloadLibrary(LibName); }

std::string LibraryFullPath(const std::string& LibName) {
  TLibLockGuard G;
  TNvDynLibrary* Lib = TNvLibManager::FindLibrary(LibManager()->GetLibraries(), LibName);
  // A library not loaded through the manager gives an empty string.
  return Lib ? Lib->FullPath : "";
}
