/*
 * Windows helpers shared across the engine: folder walking, creation and recursive deletion;
 * whole-file reads and writes through TFileStream; FILETIME and TDateTime conversion; hex,
 * UTF-16BE and PEM handling; and key-container names with a date suffix. Change detection has two
 * steps: AddFileStamps or AddFileStamp records existence, size and write time for a path, all
 * taken at one moment, and FileStampsHold later checks those stamps against the disk. A path
 * written within two seconds of that moment also gets a hash of its content, which each recheck
 * compares until the window has passed. Read and write failures go to the debug callback when one
 * is set, and the caller gets false.
 */
#include "RGenUtil.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "DbugIntf.h"
#include "MIMECODE.h"
#include "NvStreams.h"

namespace {
// Both wide formats feed SendFileError: the first %ls takes the file name and the second takes the
// exception message after it is widened.
const wchar_t kReadFileError[] = L"Read file %ls error.\r\n%ls";
const wchar_t kWriteFileError[] = L"Write file %ls error.\r\n%ls";
// Narrow, because FormatA fills it with the ANSI form of the file name and the system message.
const char kCannotCreate[] = "Cannot create file \"%s\". %s";
// Indexed by a nibble from 0 to 15, so the hex output is always upper case.
const char kHexDigits[] = "0123456789ABCDEF";

// PEM armour pairs in the order in which they are searched.
const struct {
  const char* Begin;
  const char* End;
} kPemMarkers[] = {
    {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"},
    {"-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----"},
    {"-----BEGIN PKCS7-----", "-----END PKCS7-----"},
    {"-----BEGIN NEW CERTIFICATE REQUEST-----", "-----END NEW CERTIFICATE REQUEST-----"},
    {"-----BEGIN X509 CRL-----", "-----END X509 CRL-----"},
};

// Latin replacements of upper-case Cyrillic letters in key-container names, in
// the order in which the table is searched.
const struct {
  wchar_t Letter;
  const wchar_t* Text;
} kTransliteration[] = {
    {L'А', L"A"},  {L'Б', L"B"},  {L'В', L"V"},   {L'Г', L"G"},  {L'Д', L"D"},  {L'Е', L"E"},
    {L'Ё', L"E"},  {L'Ж', L"GH"}, {L'З', L"Z"},   {L'И', L"I"},  {L'Й', L"IY"}, {L'Ы', L"E"},
    {L'К', L"K"},  {L'Л', L"L"},  {L'М', L"M"},   {L'Н', L"N"},  {L'О', L"O"},  {L'П', L"P"},
    {L'Р', L"R"},  {L'С', L"S"},  {L'Т', L"T"},   {L'У', L"U"},  {L'Ф', L"F"},  {L'Х', L"H"},
    {L'Ш', L"SH"}, {L'Щ', L"SHC"}, {L'Ч', L"CH"}, {L'Ц', L"TC"}, {L'Ь', L"'"},  {L'Ъ', L"'"},
    {L'Э', L"EA"}, {L'Ю', L"U"},  {L'Я', L"YA"},
};

// Length of the date suffix " (dd-mm-yyyy hh-nn-ss)" and of its bracketed part.
const size_t kDateSuffixLen = 22;
// The bracket "(dd-mm-yyyy hh-nn-ss)" is 1+10+1+8+1 = 21 characters, and the leading blank makes
// 22; StripDateSuffix checks brackets with the first value and cuts with the second.
const size_t kDateBracketLen = 21;

// Returns 0..15 for a digit or a letter of either case, and -1 for anything else, so
// HexTextToBuffer can reject the pair.
int HexValue(wchar_t C) {
  if (C >= L'0' && C <= L'9') return C - L'0';
  if (C >= L'A' && C <= L'F') return C - L'A' + 10;
  if (C >= L'a' && C <= L'f') return C - L'a' + 10;
  return -1;
}
}  // namespace

// --- Paths and folders ------------------------------------------------------

namespace {

bool IsDirectory(const WIN32_FIND_DATAW& Fd) {
  return (Fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Only a..z are shifted; Cyrillic and other letters pass through unchanged, which is why
// MakeContainerBaseNameAt uses CharUpperBuffW instead.
wchar_t AsciiUpper(wchar_t C) { return (C >= L'a' && C <= L'z') ? C - L'a' + L'A' : C; }

}  // namespace

// Works on its by-value copy and returns it, so the caller's string is untouched.
std::wstring AsciiUpperCase(std::wstring S) {
  for (wchar_t& C : S) C = AsciiUpper(C);
  return S;
}

namespace {

// Case is ignored only for ASCII letters; strings of different lengths fail before any character
// is compared.
bool SameAsciiText(const std::wstring& A, const std::wstring& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (AsciiUpper(A[i]) != AsciiUpper(B[i])) return false;
  return true;
}

// Decimal integer with an optional sign, nothing else; false when out of range.
bool ReadInteger(const std::wstring& Text, int64_t& Value) {
  size_t i = 0;
  bool negative = false;
  // A lone "+" or "-" leaves i at the end, and the next check rejects it.
  if (i < Text.size() && (Text[i] == L'+' || Text[i] == L'-')) negative = Text[i++] == L'-';
  if (i == Text.size()) return false;
  int64_t v = 0;
  for (; i < Text.size(); ++i) {
    if (Text[i] < L'0' || Text[i] > L'9') return false;
    v = v * 10 + (Text[i] - L'0');
    // Checking after each digit keeps v from overflowing; the limit applies to the magnitude, so
    // "-2147483648" is rejected as well.
    if (v > INT32_MAX) return false;
  }
  // Value is written only on success; on false it keeps whatever the caller passed in.
  Value = negative ? -v : v;
  return true;
}

// Without a debug callback the message is dropped, and the caller only sees its false return.
void SendFileError(const wchar_t* Format, const std::wstring& FileName, const std::string& Message) {
  if (IsDebugCallBackSet()) SendDebugFmt(Format, FileName.c_str(), AnsiToWide(Message).c_str());
}

// Removes a file once the read-only attribute is out of the way.
bool DeleteFileForced(const std::wstring& Path, DWORD Attributes) {
  // DeleteFileW refuses a read-only file, so its attributes are first replaced with plain archive;
  // the delete's own result is what counts.
  if (Attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(Path.c_str(), FILE_ATTRIBUTE_ARCHIVE);
  return DeleteFileW(Path.c_str()) != FALSE;
}
}  // namespace

// INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled out
// before the bit test.
bool DirectoryExists(const std::wstring& Dir) {
  const DWORD attr = GetFileAttributesW(Dir.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsReparsePoint(DWORD Attributes) {
  return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Returns true only when every entry was visited, and a pattern matching nothing counts as that. A
// missing path or any other failure gives false, and an exception from Visit closes the handle and
// propagates.
bool EnumDirectory(const std::wstring& Pattern,
                   const std::function<void(const WIN32_FIND_DATAW&)>& Visit) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(Pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  bool ended = false;
  try {
    do {
      Visit(fd);
    } while (FindNextFileW(h, &fd));
    // FindNextFileW also stops on real errors; only ERROR_NO_MORE_FILES means the listing is
    // complete.
    ended = GetLastError() == ERROR_NO_MORE_FILES;
  } catch (...) {
    FindClose(h);
    throw;
  }
  FindClose(h);
  return ended;
}

// Examples: "dir" gives "dir\", "C:" gives "C:\", and a lone letter such as "x" is taken as a
// drive and gives "x:\". An empty path stays empty.
void AddSlash(const std::wstring& Path, std::wstring& Result) {
  if (Path.empty() || Path.back() == L'\\') {
    Result = Path;
  } else if (Path.size() == 1 && AsciiUpper(Path[0]) >= L'A' && AsciiUpper(Path[0]) <= L'Z') {
    Result = Path + L":\\";
  } else {
    Result = Path + L"\\";
  }
}

// Creates each missing ancestor first. For "C:\a\b" the parent is "C:\a\", whose parent "C:\"
// strips to "C:"; that is under three characters and stops the recursion, after which "C:\a" and
// then "C:\a\b" are created.
bool CreateDirectoryPath(const std::wstring& Path) {
  if (Path.empty()) return false;
  std::wstring dir = Path;
  if (dir.back() == L'\\') dir.pop_back();
  // Anything shorter than three characters after the backslash is stripped, such as a bare drive
  // "C:", is reported as present and never created.
  if (dir.size() < 3 || DirectoryExists(dir)) return true;
  const size_t cut = dir.find_last_of(L"\\:");
  const std::wstring parent = cut == std::wstring::npos ? std::wstring() : dir.substr(0, cut + 1);
  // A name ending in ':' is its own parent; returning here ends the recursion.
  if (parent == dir) return true;
  // A bare relative name has an empty parent and is created straight away.
  if (!parent.empty() && !CreateDirectoryPath(parent)) return false;
  if (CreateDirectoryW(dir.c_str(), nullptr)) return true;
  // Made meanwhile by someone else: it exists, which is what was asked.
  return GetLastError() == ERROR_ALREADY_EXISTS && DirectoryExists(dir);
}

namespace {

// Visits every file FindFilesByExtension lists, with its folder entry.
void VisitFilesByExtension(const std::wstring& Dir, const std::wstring& Ext, bool Recursive,
                           const std::function<void(const std::wstring&, const WIN32_FIND_DATAW&)>& Visit) {
  // A missing folder yields no visits at all.
  if (!DirectoryExists(Dir)) return;
  std::wstring base;
  AddSlash(Dir, base);
  EnumDirectory(base + L"*.*", [&](const WIN32_FIND_DATAW& fd) {
    const std::wstring name = fd.cFileName;
    // The leading-dot test drops "." and "..", and also any other name that starts with a dot.
    if (name.empty() || name[0] == L'.') return;
    if (IsDirectory(fd)) {
      // A link to a folder is not followed: it may lead out of the tree or
      // back into it.
      if (Recursive && !IsReparsePoint(fd.dwFileAttributes)) VisitFilesByExtension(base + name, Ext, true, Visit);
      return;
    }
    // Only the last three characters are compared, with no check for a dot before them, so Ext
    // "cer" matches "a.CER" and also "abcer". A name of three characters or fewer is compared
    // whole.
    const std::wstring tail = name.size() > 3 ? name.substr(name.size() - 3) : name;
    if (SameAsciiText(tail, Ext)) Visit(base + name, fd);
  });
}

uint64_t FileTimeValue(const FILETIME& T) {
  return (static_cast<uint64_t>(T.dwHighDateTime) << 32) | T.dwLowDateTime;
}

uint64_t SizeValue(DWORD High, DWORD Low) { return (static_cast<uint64_t>(High) << 32) | Low; }

// The path as the file system spells it (the case of each name): looking
// at it again is then quicker where names are matched ignoring case by
// reading the folders (Wine). The path itself when that cannot be had.
std::wstring PathAsStored(const std::wstring& Path) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened as well as a file. Attribute-only access
  // with full sharing does not get in the way of other users of the path.
  HANDLE h = CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Path;
  std::wstring Stored(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, Stored.data(), static_cast<DWORD>(Stored.size()), VOLUME_NAME_DOS);
  // When the buffer is too small, the call returns the size it needs, terminator included, and a
  // second call is made with that much room.
  if (n >= Stored.size()) {
    Stored.assign(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, Stored.data(), static_cast<DWORD>(Stored.size()), VOLUME_NAME_DOS);
  }
  CloseHandle(h);
  // A failure, or a second shortfall if the path grew between calls, falls back to the path as
  // given.
  if (n == 0 || n >= Stored.size()) return Path;
  Stored.resize(n);
  // "\\?\C:\..." as a plain path; a UNC form stays as it came.
  if (Stored.rfind(L"\\\\?\\", 0) == 0 && Stored.size() > 6 && Stored[5] == L':') Stored.erase(0, 4);
  return Stored;
}

// A file system keeps write times to a step (a few milliseconds on Linux, two
// seconds on FAT): a path written that close to its stamp may be written
// again without its time changing, so its content is compared as well.
constexpr uint64_t kRacyTicks = 2ull * 10000000ull;  // 2 s in FILETIME units

// 64-bit FNV-1a: each byte is XORed in and then multiplied by the prime. Passing the previous
// result as Hash continues one hash across several calls.
uint64_t Fnv1a(const void* Data, size_t Size, uint64_t Hash = 1469598103934665603ull) {
  for (size_t i = 0; i < Size; i++) Hash = (Hash ^ static_cast<const uint8_t*>(Data)[i]) * 1099511628211ull;
  return Hash;
}

// What a path holds: a file's bytes, a folder's names.
uint64_t ContentPrint(const std::wstring& Path, bool Folder) {
  // ReadFileToBytes leaves Data empty for an empty or unreadable file, so both hash to the
  // starting value.
  if (!Folder) {
    std::vector<uint8_t> Data;
    ReadFileToBytes(Path, Data);
    return Fnv1a(Data.data(), Data.size());
  }
  // Each entry name is hashed with its terminating null, so "ab","c" and "a","bc" differ. "." and
  // ".." are included, and entry times and file contents are not.
  uint64_t Hash = Fnv1a(nullptr, 0);
  std::wstring base;
  AddSlash(Path, base);
  EnumDirectory(base + L"*.*", [&](const WIN32_FIND_DATAW& fd) {
    Hash = Fnv1a(fd.cFileName, (wcslen(fd.cFileName) + 1) * sizeof(wchar_t), Hash);
  });
  return Hash;
}

// The stamp of a path as it is now; Exists false when it cannot be read.
// With Taken (the time the stamp is taken) a path written shortly before
// gets the print of its content.
TFileStamp StampOf(const std::wstring& Path, uint64_t Taken = 0) {
  // The stamp starts as "not existing", so a path that cannot be read still gets a stamp; it holds
  // later only while the path stays unreadable.
  TFileStamp S{Path, false, false, 0, 0, false, 0};
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (Path.empty() || !GetFileAttributesExW(Path.c_str(), GetFileExInfoStandard, &a)) return S;
  S.Exists = true;
  S.Folder = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A folder's size stays 0, so a change to a folder shows only through its write time, or through
  // its print when the stamp is racy.
  S.Size = S.Folder ? 0 : SizeValue(a.nFileSizeHigh, a.nFileSizeLow);
  S.Written = FileTimeValue(a.ftLastWriteTime);
  // Example: if the stamp is taken at T and the path was written at T-1 s, then Written+2 s > T,
  // so the stamp is racy and the content is hashed. At T-3 s it is not. With Taken 0, as in the
  // recheck, nothing is hashed.
  if (Taken != 0 && S.Written + kRacyTicks > Taken) {
    S.Racy = true;
    S.Print = ContentPrint(Path, S.Folder);
  }
  return S;
}

// The current UTC time in 100 ns ticks since 1601, the same scale as Written.
uint64_t NowTicks() {
  FILETIME Now;
  GetSystemTimeAsFileTime(&Now);
  return FileTimeValue(Now);
}

}  // namespace

void FindFilesByExtension(const std::wstring& Dir, const std::wstring& Ext,
                          std::vector<std::wstring>& List, bool Recursive) {
  VisitFilesByExtension(Dir, Ext, Recursive,
                        [&](const std::wstring& Path, const WIN32_FIND_DATAW&) { List.push_back(Path); });
}

void AddFileStamps(const std::wstring& Dir, const std::wstring& Ext, bool Recursive, std::vector<TFileStamp>& Stamps,
                   uint64_t Now) {
  // The folders themselves (a file added, removed or renamed changes their
  // time), then the files that match.
  const uint64_t Taken = Now != 0 ? Now : NowTicks();
  // One time for every stamp, so all racy decisions are measured from the same moment; a non-zero
  // Now replaces the clock. If Dir itself is missing, only its stamp is kept, and it fails later
  // as soon as the folder appears.
  Stamps.push_back(StampOf(PathAsStored(Dir), Taken));
  if (!Stamps.back().Exists) return;
  // PathAsStored gives the spelling the file system uses, and FileStampsHold later looks up
  // exactly that spelling.
  VisitFilesByExtension(Dir, Ext, Recursive, [&](const std::wstring& Path, const WIN32_FIND_DATAW&) {
    Stamps.push_back(StampOf(PathAsStored(Path), Taken));
  });
  if (!Recursive) return;
  // Recursive mode also stamps every subfolder, so an entry added deep in the tree changes that
  // subfolder's time. The lambda is a std::function because it calls itself, and like
  // VisitFilesByExtension it does not follow folder links.
  std::function<void(const std::wstring&)> Folders = [&](const std::wstring& Folder) {
    std::wstring base;
    AddSlash(Folder, base);
    EnumDirectory(base + L"*.*", [&](const WIN32_FIND_DATAW& fd) {
      if (fd.cFileName[0] == L'.' || !IsDirectory(fd) || IsReparsePoint(fd.dwFileAttributes)) return;
      Stamps.push_back(StampOf(PathAsStored(base + fd.cFileName), Taken));
      Folders(base + fd.cFileName);
    });
  };
  Folders(Dir);
}

// A missing file still gets a stamp with Exists false, which holds as long as the file stays
// missing.
void AddFileStamp(const std::wstring& FileName, std::vector<TFileStamp>& Stamps, uint64_t Now) {
  Stamps.push_back(StampOf(PathAsStored(FileName), Now != 0 ? Now : NowTicks()));
}

// Returns false at the first stamp that no longer matches. The vector is changed in place: once a
// racy stamp's window has passed, its flag is cleared, so later calls stop reading that content.
bool FileStampsHold(std::vector<TFileStamp>& Stamps, uint64_t Now) {
  for (TFileStamp& S : Stamps) {
    // StampOf is called without Taken, so it never hashes here; content is compared below, and
    // only for stamps that are still racy.
    const TFileStamp Seen = StampOf(S.Path);
    if (Seen.Exists != S.Exists || Seen.Folder != S.Folder || Seen.Size != S.Size || Seen.Written != S.Written)
      return false;
    if (!S.Racy) continue;
    // The time is taken before the content is read: a write after it gets a
    // later time, one before it is in what is read.
    const uint64_t Looked = Now != 0 ? Now : NowTicks();
    // Looked is read before the content: a write after that instant gets a later time, and one
    // before it is already in the bytes hashed.
    if (ContentPrint(S.Path, S.Folder) != S.Print) return false;
    // Past the window a write can no longer keep the time: from now on the
    // size and time alone tell, and the content is not read again.
    if (S.Written + kRacyTicks <= Looked) S.Racy = false;
  }
  return true;
}

// The number is read from the star's position in Mask up to the first dot of each matching name.
// With Mask "cert*.tmp", "cert0042.tmp" yields 42. Returns the largest plus one: 1 when nothing
// matches, and 0 when Mask has no star or Dir is missing.
int32_t GetNextFileNumber(const std::wstring& Dir, const std::wstring& Mask) {
  const size_t star = Mask.find(L'*');
  if (star == std::wstring::npos || !DirectoryExists(Dir)) return 0;
  std::wstring base;
  AddSlash(Dir, base);
  int64_t largest = 0;
  EnumDirectory(base + Mask, [&](const WIN32_FIND_DATAW& fd) {
    const std::wstring name = fd.cFileName;
    if (IsDirectory(fd) || name.empty() || name[0] == L'.') return;
    const size_t dot = name.find(L'.');
    if (dot == std::wstring::npos || dot <= star) return;
    int64_t n = 0;
    // ReadInteger rejects non-digits and values above INT32_MAX; a negative number is accepted but
    // never beats the starting 0.
    if (ReadInteger(name.substr(star, dot - star), n) && n > largest) largest = n;
  });
  return static_cast<int32_t>(largest + 1);
}

// Returns false when Dir is not a folder. A bare drive such as "C:" is emptied but never removed
// itself.
bool DeleteDirectoryRecursive(const std::wstring& Dir, bool RemoveSelf) {
  const DWORD attr = GetFileAttributesW(Dir.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY)) return false;
  const bool bareDrive = Dir.size() == 2 && Dir[1] == L':';
  // A link to a folder is removed as a link; its target is left alone.
  if (RemoveSelf && IsReparsePoint(attr) && !bareDrive) return RemoveDirectoryW(Dir.c_str()) != FALSE;
  // Reached only for a real folder: a folder link given with RemoveSelf has already been removed
  // as a link.
  std::wstring base;
  AddSlash(Dir, base);
  std::vector<WIN32_FIND_DATAW> entries;
  // Entries are all collected before anything is deleted, so no find handle is open while the
  // folder's contents change.
  const bool ended =
      EnumDirectory(base + L"*.*", [&](const WIN32_FIND_DATAW& fd) { entries.push_back(fd); });
  bool result = true;
  for (const WIN32_FIND_DATAW& fd : entries) {
    const std::wstring name = fd.cFileName;
    // Dot-named entries are skipped; a folder still holding one cannot be removed, and
    // RemoveDirectoryW then returns false.
    if (name.empty() || name[0] == L'.') continue;
    const std::wstring path = base + name;
    if (IsDirectory(fd))
      result = DeleteDirectoryRecursive(path, true) && result;
    else
      result = DeleteFileForced(path, fd.dwFileAttributes) && result;
  }
  // Deletion goes on after a failure so as much as possible is removed. The folder itself goes
  // only when every child went and the listing was complete.
  if (RemoveSelf && result && ended && !bareDrive)
    result = RemoveDirectoryW(Dir.c_str()) != FALSE;
  return result;
}

// --- Files ------------------------------------------------------------------

bool ReadFileToBuffer(const std::wstring& FileName, void* Buffer, int32_t& Size) {
  // Size is the buffer's capacity on entry and the byte count on success. A file larger than the
  // capacity returns false quietly, with Size unchanged.
  try {
    TFileStream file(FileName, fmOpenRead | fmShareDenyNone);
    const int64_t size = file.GetSize();
    if (size > Size) return false;
    file.ReadBuffer(Buffer, static_cast<int32_t>(size));
    Size = static_cast<int32_t>(size);
    return true;
  } catch (const Exception& e) {
    SendFileError(kReadFileError, FileName, e.Message());
  } catch (const std::exception& e) {
    SendFileError(kReadFileError, FileName, e.what());
  }
  return false;
}

bool ReadFileToBytes(const std::wstring& FileName, std::vector<uint8_t>& Data) {
  try {
    TFileStream file(FileName, fmOpenRead | fmShareDenyNone);
    const int64_t size = file.GetSize();
    // An empty file returns false without a report, and Data keeps its old content.
    if (size <= 0) return false;
    // The limit exists because ReadBuffer takes an int32_t count; a larger file is reported like
    // any other read error.
    if (size > INT32_MAX) throw EReadError("Stream read error");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    file.ReadBuffer(bytes.data(), static_cast<int32_t>(size));
    Data.swap(bytes);
    return true;
  } catch (const Exception& e) {
    SendFileError(kReadFileError, FileName, e.Message());
  } catch (const std::exception& e) {
    SendFileError(kReadFileError, FileName, e.what());
  }
  return false;
}

namespace {
// The folder part of a file name ("." for a bare name).
std::wstring FolderOf(const std::wstring& FileName) {
  // ':' counts as a separator, so "C:a.txt" gives "C:". A bare name gives ".", which puts the
  // temporary file in the current folder.
  const size_t cut = FileName.find_last_of(L"\\/:");
  if (cut == std::wstring::npos) return L".";
  return FileName.substr(0, cut + 1);
}

// Deletes a temporary file unless it was handed over.
class TTempFile {
 public:
  // The destructor deletes the named file unless Release has cleared the name; WriteBufferToFile
  // clears it once the rename has moved the file to its final name.
  explicit TTempFile(std::wstring Name) : FName(std::move(Name)) {}
  ~TTempFile() {
    if (!FName.empty()) DeleteFileW(FName.c_str());
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  const std::wstring& Name() const { return FName; }
  void Release() { FName.clear(); }

 private:
  std::wstring FName;
};
}  // namespace

// The data goes to a temporary file in the target's own folder, which then replaces the target
// through MoveFileExW. The move stays on one volume, and the target is replaced in one step, not
// rewritten in place.
bool WriteBufferToFile(const std::wstring& FileName, const void* Buffer, int32_t Size) {
  try {
    // A read-only file is not replaced. Quirk: Wine's MoveFileExW replaces
    // it, where Windows refuses with access denied; say no here for both.
    const DWORD oldAttr = GetFileAttributesW(FileName.c_str());
    if (oldAttr != INVALID_FILE_ATTRIBUTES && (oldAttr & FILE_ATTRIBUTE_READONLY))
      throw EFCreateError(FormatA(kCannotCreate, WideToAnsi(FileName).c_str(),
                                  SysErrorMessageA(ERROR_ACCESS_DENIED).c_str()));
    wchar_t tempName[MAX_PATH];
    // With unique value 0, GetTempFileNameW creates an empty file with a unique "~wb" name;
    // TTempFile removes it on any throw below.
    if (!GetTempFileNameW(FolderOf(FileName).c_str(), L"~wb", 0, tempName)) {
      const DWORD err = GetLastError();
      throw EFCreateError(
          FormatA(kCannotCreate, WideToAnsi(FileName).c_str(), SysErrorMessageA(err).c_str()));
    }
    TTempFile temp(tempName);
    {
      // The stream is closed at the end of this block, before the move, so no handle is still open
      // on the temporary file.
      TFileStream file(temp.Name(), fmCreate);
      if (Size > 0) file.WriteBuffer(Buffer, Size);
    }
    if (!MoveFileExW(temp.Name().c_str(), FileName.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const DWORD err = GetLastError();
      throw EFCreateError(
          FormatA(kCannotCreate, WideToAnsi(FileName).c_str(), SysErrorMessageA(err).c_str()));
    }
    // From here the temporary name is the target, so it must not be deleted.
    temp.Release();
    return true;
  } catch (const Exception& e) {
    SendFileError(kWriteFileError, FileName, e.Message());
  } catch (const std::exception& e) {
    SendFileError(kWriteFileError, FileName, e.what());
  }
  return false;
}

// The whole file is copied through memory. Failures return false without a report, and a failed
// write may leave Dest created but short.
bool CopyFileContents(const std::wstring& Source, const std::wstring& Dest) {
  std::vector<char> data;
  try {
    // Opened exclusively, so no other writer can change the file while it is read.
    TFileStream file(Source, fmOpenRead | fmShareExclusive);
    const int64_t size = file.GetSize();
    if (size > INT32_MAX) return false;
    data.resize(static_cast<size_t>(size));
    if (size > 0) file.ReadBuffer(data.data(), static_cast<int32_t>(size));
  } catch (...) {
    return false;
  }
  try {
    TFileStream file(Dest, fmCreate);
    if (!data.empty()) file.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
  } catch (...) {
    return false;
  }
  return true;
}

// Returns the size plus one, so a 10-byte file gives 11 and an empty one gives 1. A failure, or a
// size of INT32_MAX or more, gives 0.
int32_t GetFileBufferSize(const std::wstring& FileName) {
  try {
    TFileStream file(FileName, fmOpenRead | fmShareExclusive);
    const int64_t size = file.GetSize();
    if (size < 0 || size >= INT32_MAX) return 0;
    return static_cast<int32_t>(size) + 1;
  } catch (...) {
    return 0;
  }
}

namespace {
const int64_t kMsPerDay = 86400000;
// Days from 1601-01-01 (the FILETIME epoch) to 1899-12-30 (date-time zero).
const int64_t kFileTimeEpochDays = 109205;
}  // namespace

FILETIME DateTimeToFileTime(TDateTime DT) {
  // The day is the integral part; the time of day is the fraction's size
  // (also for days before 1899-12-30, whose values are negative).
  const double days = DT < 0 ? -std::floor(-DT) : std::floor(DT);
  // Example: -1.25 (6:00 on the day before date-time zero) gives days -1 and fraction 0.25, so ms
  // = -86,400,000 + 21,600,000 = -64,800,000 before the epoch shift.
  const double fraction = DT < 0 ? days - DT : DT - days;
  int64_t ms = static_cast<int64_t>(days) * kMsPerDay +
               static_cast<int64_t>(std::llround(fraction * kMsPerDay));
  ms += kFileTimeEpochDays * kMsPerDay;
  // Times before 1601 are clamped to the FILETIME epoch.
  if (ms < 0) ms = 0;
  // One millisecond is 10,000 FILETIME ticks of 100 ns, so any precision below a millisecond is
  // lost.
  const uint64_t ticks = static_cast<uint64_t>(ms) * 10000;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

TDateTime FileTimeToDateTime(const FILETIME& FT) {
  const uint64_t ticks = (static_cast<uint64_t>(FT.dwHighDateTime) << 32) | FT.dwLowDateTime;
  const int64_t ms = static_cast<int64_t>(ticks / 10000) - kFileTimeEpochDays * kMsPerDay;
  // C++ division truncates toward zero, so a negative remainder is moved into the day. Tracing
  // -64,800,000 ms: days 0 and rest -64,800,000 become days -1 and rest 21,600,000.
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    --days;
    rest += kMsPerDay;
  }
  const double fraction = static_cast<double>(rest) / kMsPerDay;
  // Negative days are written back in the same sign form that DateTimeToFileTime reads, so -1 and
  // 0.25 give -1.25 again.
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

// --- Hex text ---------------------------------------------------------------

std::string BufferToHexText(const void* Buf, int32_t Len, int32_t GroupSize, int32_t LineLen) {
  // A blank goes before each byte that starts a new group, and CRLF before each byte that starts a
  // new line. With 4 bytes, GroupSize 2 and LineLen 2, the output is "0A1B \r\n2C3D".
  std::string out;
  if (Len <= 0 || Buf == nullptr) return out;
  const unsigned char* p = static_cast<const unsigned char*>(Buf);
  out.reserve(static_cast<size_t>(Len) * 3);
  int32_t group = 0;
  int32_t line = 0;
  for (int32_t i = 0; i < Len; ++i) {
    ++group;
    ++line;
    if (group > GroupSize) {
      out += ' ';
      group = 1;
    }
    if (line > LineLen) {
      out += "\r\n";
      line = 1;
    }
    out += kHexDigits[p[i] >> 4];
    out += kHexDigits[p[i] & 15];
  }
  return out;
}

// Every character is an ASCII hex digit, blank, CR or LF, so widening char by char is exact.
std::wstring BufferToHexString(const void* Buf, int32_t Len, int32_t GroupSize, int32_t LineLen) {
  const std::string text = BufferToHexText(Buf, Len, GroupSize, LineLen);
  return std::wstring(text.begin(), text.end());
}

// An odd length fails without touching Size.
bool HexTextToBuffer(const std::wstring& Hex, void* Buf, int32_t& Size) {
  const size_t n = Hex.size();
  if (n % 2 != 0) return false;
  const int32_t needed = static_cast<int32_t>(n / 2);
  // A null Buf is a size query: Size gets the byte count and the result is false.
  if (Buf == nullptr) {
    Size = needed;
    return false;
  }
  if (Size < needed) return false;
  Size = needed;
  unsigned char* out = static_cast<unsigned char*>(Buf);
  for (int32_t i = 0; i < needed; ++i) {
    const int hi = HexValue(Hex[2 * static_cast<size_t>(i)]);
    const int lo = HexValue(Hex[2 * static_cast<size_t>(i) + 1]);
    // Blanks and line breaks from BufferToHexText are rejected too. On failure Size has already
    // been set, and earlier bytes have been written.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  return true;
}

// Reverses in place by swapping from both ends, so "01 02 03" becomes "03 02 01".
void ReverseBytes(void* Buf, int32_t Len) {
  if (Buf == nullptr || Len <= 1) return;
  unsigned char* p = static_cast<unsigned char*>(Buf);
  for (int32_t i = 0, j = Len - 1; i < j; ++i, --j) std::swap(p[i], p[j]);
}

void ReversedBufferToHexString(const void* Buf, int32_t Len, std::wstring& Result) {
  Result.clear();
  if (Buf == nullptr || Len <= 0) return;
  const unsigned char* p = static_cast<const unsigned char*>(Buf);
  std::vector<unsigned char> copy(p, p + Len);
  ReverseBytes(copy.data(), Len);
  // Because 255 is used for both the group and the line size, a buffer longer than 255 bytes gets
  // a blank and CRLF at each 255-byte boundary.
  Result = BufferToHexString(copy.data(), Len, 255, 255);
}

// Example: "0102" decodes to 01 02 and is returned as 02 01. A null Buf fails in HexTextToBuffer,
// so nothing is reversed.
bool HexStringToReversedBuffer(const std::wstring& Hex, void* Buf, int32_t& Size) {
  if (!HexTextToBuffer(Hex, Buf, Size)) return false;
  ReverseBytes(Buf, Size);
  return true;
}

bool StringToBigEndianUtf16(const std::wstring& S, void* Buf, int32_t& Count) {
  // Count is a character count; Buf must hold 2*Count bytes. L"A" (0x0041) is written as 00 41.
  Count = static_cast<int32_t>(S.size());
  if (Count == 0) return true;
  if (Buf == nullptr) return false;
  unsigned char* out = static_cast<unsigned char*>(Buf);
  for (size_t i = 0; i < S.size(); ++i) {
    out[2 * i] = static_cast<unsigned char>((S[i] >> 8) & 0xFF);
    out[2 * i + 1] = static_cast<unsigned char>(S[i] & 0xFF);
  }
  return true;
}

// Lower-cases ASCII letters and drops leading zeros, so "00AB12" gives "ab12" and "000" gives an
// empty string.
void NormalizeSerialNumber(const std::string& S, std::string& Result) {
  std::string lower = S;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const size_t first = lower.find_first_not_of('0');
  Result = first == std::string::npos ? std::string() : lower.substr(first);
}

// --- Result copy --------------------------------------------------------------

int32_t CopyResultToBuffer(int32_t TooSmallCode, const void* Src, int32_t SrcLen, int32_t& DstLen,
                           void* Dst) {
  // DstLen holds the capacity on entry and always holds SrcLen on return. A null Dst is a size
  // query and returns 0. A capacity below SrcLen returns the caller's TooSmallCode and copies
  // nothing.
  const int32_t capacity = DstLen;
  DstLen = SrcLen;
  if (Dst == nullptr) return 0;
  if (capacity < SrcLen) return TooSmallCode;
  if (SrcLen > 0 && Src != nullptr) std::memcpy(Dst, Src, static_cast<size_t>(SrcLen));
  return 0;
}

int32_t CopyResultToBufferByOutType(int32_t TooSmallCode, const void* Src, int32_t SrcLen,
                                    int32_t& DstLen, void* Dst, int32_t OutType) {
  // OutType 1 copies the raw bytes. Any other value sends hex text as wchar_t, with lengths in
  // bytes: 3 bytes make 6 digits, which is 12 bytes with a 2-byte wchar_t.
  if (OutType == 1) return CopyResultToBuffer(TooSmallCode, Src, SrcLen, DstLen, Dst);
  const std::wstring hex = BufferToHexString(Src, SrcLen, 255, 255);
  return CopyResultToBuffer(TooSmallCode, hex.data(),
                            static_cast<int32_t>(hex.size() * sizeof(wchar_t)), DstLen, Dst);
}

// --- UID lists --------------------------------------------------------------

namespace {
template <typename AddPart>
int32_t SplitUIDs(const wchar_t* UIDs, AddPart Add) {
  // Null or empty input gives 0. Otherwise empty parts are kept: "a;;b" gives 3 parts and ";"
  // gives 2 empty ones. Parts are appended; the list is never cleared.
  if (UIDs == nullptr || *UIDs == L'\0') return 0;
  const std::wstring text(UIDs);
  int32_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t semi = text.find(L';', start);
    Add(text.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start));
    ++count;
    if (semi == std::wstring::npos) break;
    start = semi + 1;
  }
  return count;
}
}  // namespace

int32_t DecodeUIDsList(const wchar_t* UIDs, std::vector<std::wstring>& UIDList) {
  return SplitUIDs(UIDs, [&](const std::wstring& Part) { UIDList.push_back(Part); });
}

// Each part is narrowed with WideToAnsi before it is added.
int32_t DecodeUIDsList(const wchar_t* UIDs, TNvANSIStrings& UIDList) {
  return SplitUIDs(UIDs, [&](const std::wstring& Part) { UIDList.Add(WideToAnsi(Part)); });
}

// --- PEM --------------------------------------------------------------------

int32_t FindPemMarkers(const std::string& Text, std::string& BeginMarker, std::string& EndMarker) {
  // The table is searched in order, and the first marker found anywhere in the text wins, even if
  // another marker appears earlier. The result is a 1-based position, and 0 means none was found.
  for (const auto& m : kPemMarkers) {
    const size_t pos = Text.find(m.Begin);
    if (pos != std::string::npos) {
      BeginMarker = m.Begin;
      EndMarker = m.End;
      return static_cast<int32_t>(pos) + 1;
    }
  }
  BeginMarker.clear();
  EndMarker.clear();
  return 0;
}

// Without a begin marker, the whole text is decoded; without an end marker after it, decoding runs
// to the end. CR and LF are removed first, and the result is true only when the decoder returned
// data.
bool PemToDer(const char* Text, int32_t Len, void*& Data, int32_t& DataLen) {
  Data = nullptr;
  DataLen = 0;
  if (Text == nullptr || Len <= 0) return false;
  const std::string text(Text, static_cast<size_t>(Len));
  std::string beginMarker, endMarker;
  const int32_t pos = FindPemMarkers(text, beginMarker, endMarker);
  size_t from = 0;
  size_t to = text.size();
  if (pos > 0) {
    // pos-1 turns the 1-based position back into an index, and the marker's length skips past it.
    from = static_cast<size_t>(pos - 1) + beginMarker.size();
    // The end marker counts only after the begin marker.
    const size_t end = text.find(endMarker, from);
    if (end != std::string::npos) to = end;
  }
  std::string body;
  body.reserve(to - from);
  for (size_t i = from; i < to; ++i)
    if (text[i] != '\r' && text[i] != '\n') body += text[i];
  MimeDecodeBufferQuiet(body.data(), static_cast<int32_t>(body.size()), Data, DataLen);
  return Data != nullptr;
}

// --- Names and prefixes -------------------------------------------------------

void MakeContainerBaseNameAt(const std::wstring& Name, const SYSTEMTIME& Now,
                             std::wstring& Result) {
  // The part before the first blank is used when that blank is at index 3 or later; otherwise the
  // whole name minus its last character is used. "Иван ключ" takes "Иван", which becomes "ИВАН"
  // and then "IVAN"; "Key" gives "Ke".
  const size_t blank = Name.find(L' ');
  std::wstring taken;
  if (blank != std::wstring::npos && blank >= 3)  // the blank at position 4 or later
    taken = Name.substr(0, blank);
  else if (!Name.empty())
    taken = Name.substr(0, Name.size() - 1);
  // CharUpperBuffW also upper-cases Cyrillic, which the table below requires, since it lists only
  // upper-case letters.
  if (!taken.empty()) CharUpperBuffW(taken.data(), static_cast<DWORD>(taken.size()));
  Result.clear();
  for (wchar_t c : taken) {
    const wchar_t* replacement = nullptr;
    // Linear search; characters not in the table, such as Latin letters and digits, are copied
    // unchanged.
    for (const auto& t : kTransliteration) {
      if (t.Letter == c) {
        replacement = t.Text;
        break;
      }
    }
    if (replacement != nullptr)
      Result += replacement;
    else
      Result += c;
  }
  // With every field inside its width, the suffix is exactly kDateSuffixLen characters, which is
  // what StripDateSuffix removes.
  wchar_t suffix[40];
  swprintf(suffix, 40, L" (%02u-%02u-%04u %02u-%02u-%02u)", Now.wDay, Now.wMonth, Now.wYear,
           Now.wHour, Now.wMinute, Now.wSecond);
  Result += suffix;
}

void MakeContainerBaseName(const std::wstring& Name, std::wstring& Result) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  MakeContainerBaseNameAt(Name, now, Result);
}

void StripDateSuffix(const std::wstring& Name, std::wstring& Result) {
  const size_t len = Name.size();
  // Only '(' at 21 from the end and ')' at the end are checked. A name of 21 characters or fewer
  // is checked from index 0, so a short name like "(abc)" gives an empty result.
  const size_t start = len > kDateBracketLen ? len - kDateBracketLen : 0;
  if (len > 0 && Name[start] == L'(' && Name[len - 1] == L')')
    Result = len > kDateSuffixLen ? Name.substr(0, len - kDateSuffixLen) : std::wstring();
  else
    Result = Name;
}

// An empty Name leaves Text as it is; otherwise the result is "[Name]:Text".
void AddNamePrefix(const std::string& Name, const std::string& Text, std::string& Result) {
  Result = Name.empty() ? Text : "[" + Name + "]:" + Text;
}

void SplitNamePrefix(const std::string& Text, std::string& Name, std::string& Rest) {
  const size_t close = Text.find("]:");
  // The first "]:" ends the name, so a name that itself contains "]:" does not split back the same
  // way. "[]:x" gives an empty Name and the Rest "x".
  if (!Text.empty() && Text[0] == '[' && close != std::string::npos && close >= 1) {
    Name = Text.substr(1, close - 1);
    Rest = Text.substr(close + 2);
  } else {
    Name.clear();
    Rest = Text;
  }
}

// The text and the buffer are each base64-encoded by the MIME helpers and joined with CRLF.
void JoinBase64Pair(const std::string& Text, const void* Buf, int32_t Len, std::string& Result) {
  Result = MimeEncodeAnsiString(Text) + "\r\n" + MimeEncodeBufferToAnsi(Buf, Len);
}

// --- Buffers ----------------------------------------------------------------

void* DuplicateBuffer(const void* Src, int32_t Len) {
  // Returns a copy allocated with malloc, or null for empty input; an allocation failure throws.
  if (Src == nullptr || Len <= 0) return nullptr;
  void* p = std::malloc(static_cast<size_t>(Len));
  if (p == nullptr) throw EOutOfMemory("Out of memory");
  std::memcpy(p, Src, static_cast<size_t>(Len));
  return p;
}

// --- Numbers, byte arrays, UTF-16BE -------------------------------------------

namespace {

void ZeroPadNumber(int32_t N, size_t Width, std::wstring& Text) {
  Text = std::to_wstring(N);
  // Too long a number keeps its first Width characters: 12345 at width 3 gives "123", and 7 gives
  // "007".
  if (Text.size() > Width)
    Text.resize(Width);
  else
    Text.insert(0, Width - Text.size(), L'0');
}

}  // namespace

void ZeroPadNumber3(int32_t N, std::wstring& Text) { ZeroPadNumber(N, 3, Text); }
void ZeroPadNumber5(int32_t N, std::wstring& Text) { ZeroPadNumber(N, 5, Text); }

// Looks for files named "Name.*" and reads the last three characters of each as a number, so
// "log.007" counts as 7. Returns the highest plus one: 1 when nothing matches, and 0 when Dir is
// missing.
int32_t GetLastFileNumber(const std::wstring& Dir, const std::wstring& Name) {
  if (!DirectoryExists(Dir)) return 0;
  std::wstring Base;
  AddSlash(Dir, Base);
  int32_t Highest = 0;
  EnumDirectory(Base + Name + L".*", [&](const WIN32_FIND_DATAW& Fd) {
    if (Fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return;
    const std::wstring N = Fd.cFileName;
    if (N.empty() || N[0] == L'.' || N.size() < 3) return;
    int32_t V = 0;
    // Any non-digit among the last three characters drops the name from the count.
    for (size_t i = N.size() - 3; i < N.size(); ++i) {
      if (N[i] < L'0' || N[i] > L'9') return;
      V = V * 10 + (N[i] - L'0');
    }
    if (V > Highest) Highest = V;
  });
  return Highest + 1;
}

void CopyBytes(const std::vector<uint8_t>& Src, std::vector<uint8_t>& Dst) { Dst = Src; }

// The reverse of StringToBigEndianUtf16: high byte first, so bytes 04 10 give U+0410. An odd Len
// throws even when Data is null.
void GetStringFromInverseUnicode(const void* Data, int32_t Len, std::wstring& Text) {
  if (Len % 2 != 0) throw Exception("Error in GetStringFromInverseUnicode: invalid length");
  Text.clear();
  if (Len < 2 || Data == nullptr) return;
  const uint8_t* P = static_cast<const uint8_t*>(Data);
  std::wstring R(static_cast<size_t>(Len / 2), L'\0');
  for (size_t i = 0; i < R.size(); ++i)
    R[i] = static_cast<wchar_t>((P[2 * i] << 8) | P[2 * i + 1]);
  Text = std::move(R);
}
