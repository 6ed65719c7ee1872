#pragma once
// General helpers of the engines: paths, files and folders (UTF-16 paths;
// failures come back as results, the read/write helpers also send one debug
// line), hex text, the result copy with its size
// query, ";"-separated UID lists, PEM extraction, key-container base names,
// name prefixes and small buffer helpers.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "NvStrings.h"
#include "SysUtils.h"

// --- Paths and folders ------------------------------------------------------

bool DirectoryExists(const std::wstring& Dir);
// True for a folder or file that is a reparse point (junction, symbolic link).
bool IsReparsePoint(DWORD Attributes);
// Calls Visit for every entry that FindFirstFileW/FindNextFileW give for
// Pattern ("." and ".." included). True when the listing ran to its end
// (a pattern that matches nothing counts as ended).
bool EnumDirectory(const std::wstring& Pattern,
                   const std::function<void(const WIN32_FIND_DATAW&)>& Visit);

// Path with a trailing "\" ("/" does not count); empty stays empty; a single
// ASCII letter becomes a drive root ("c" -> "c:\").
void AddSlash(const std::wstring& Path, std::wstring& Result);
// Creates the folder and any missing parents; true when it exists afterwards.
bool CreateDirectoryPath(const std::wstring& Path);
// Appends AddSlash(Dir) + name for every file whose last three name characters
// equal Ext (ASCII case ignored); names beginning with "." are skipped. With
// Recursive, sub-folders are searched too (links to folders are not followed).
void FindFilesByExtension(const std::wstring& Dir, const std::wstring& Ext,
                          std::vector<std::wstring>& List, bool Recursive);
// A file or folder as it was seen: whether it was there, its size (0 for a
// folder) and last write time.
struct TFileStamp {
  std::wstring Path;
  bool Exists;
  bool Folder;
  uint64_t Size;
  uint64_t Written;
  // Written so shortly before the stamp was taken that a later write may
  // keep the time: then Print, a hash of the content (a folder's names), is
  // compared too, until a look finds the path older than that window and its
  // content unchanged (from then on a write would change the time).
  bool Racy;
  uint64_t Print;
};
// Stamps of Dir (and, with Recursive, its sub-folders) and of every file
// FindFilesByExtension lists there: FileStampsHold tells whether a file was
// added, removed, renamed, replaced or written since, at the cost of one
// look at each of those paths instead of reading the folders (and of
// reading those written just before the stamp). Now is the time the stamps
// are taken at (FILETIME units; 0: the system clock).
void AddFileStamps(const std::wstring& Dir, const std::wstring& Ext, bool Recursive, std::vector<TFileStamp>& Stamps,
                   uint64_t Now = 0);
// The stamp of one file (or of its absence), taken at Now as above.
void AddFileStamp(const std::wstring& FileName, std::vector<TFileStamp>& Stamps, uint64_t Now = 0);
// True when every path still looks as its stamp says. A racy stamp whose
// path is, at Now (FILETIME units; 0: the system clock), older than the
// racy window and whose content print holds becomes an ordinary one.
bool FileStampsHold(std::vector<TFileStamp>& Stamps, uint64_t Now = 0);
// Next free number for files named by a mask with one "*" ("crl*.crl"): the
// largest number found + 1, 1 when none; 0 without "*" or without Dir.
int32_t GetNextFileNumber(const std::wstring& Dir, const std::wstring& Mask);
// Deletes the entries of Dir (read-only files too; names beginning with "."
// are left) and, with RemoveSelf, Dir itself. A link to a folder is removed
// as a link; what it points to is never touched. False when Dir is missing or
// anything could not be removed.
bool DeleteDirectoryRecursive(const std::wstring& Dir, bool RemoveSelf);

// --- Files ------------------------------------------------------------------

// Reads the whole file when it fits into Size bytes: Size := file size, true.
// A larger file: false, Size unchanged. Failures (a short read included):
// debug line "Read file %s error.\r\n%s", false.
bool ReadFileToBuffer(const std::wstring& FileName, void* Buffer, int32_t& Size);
// True when the file has at least one byte and was read whole into Data.
bool ReadFileToBytes(const std::wstring& FileName, std::vector<uint8_t>& Data);
// Replaces the file with Size bytes. The bytes go to a new file in the same
// folder first, which replaces the old one only when all were written, so a
// failure leaves the old file as it was. Failure: debug line
// "Write file %s error.\r\n%s", false.
bool WriteBufferToFile(const std::wstring& FileName, const void* Buffer, int32_t Size);
// Dest (created or truncated) gets the whole contents of Source; an empty
// Source leaves an empty Dest. False when reading or writing fails.
bool CopyFileContents(const std::wstring& Source, const std::wstring& Dest);
// File size + 1; 0 when the file cannot be opened.
int32_t GetFileBufferSize(const std::wstring& FileName);

// Date-time value: days since 1899-12-30 with the time as the fraction.
using TDateTime = double;
// Through a SYSTEMTIME (millisecond precision), no time-zone conversion.
FILETIME DateTimeToFileTime(TDateTime DT);
TDateTime FileTimeToDateTime(const FILETIME& FT);

// --- Hex text ---------------------------------------------------------------

// Two upper-case hex digits a byte; a blank after every GroupSize bytes and
// CR LF after every LineLen bytes, never after the last byte (where both fall
// on one byte the blank comes first). Empty when Len <= 0.
std::string BufferToHexText(const void* Buf, int32_t Len, int32_t GroupSize, int32_t LineLen);
std::wstring BufferToHexString(const void* Buf, int32_t Len, int32_t GroupSize, int32_t LineLen);
// Reads pairs of hex digits (either case) into Buf. Odd length: false, nothing
// changed. Buf null: Size := needed bytes, false. Size too small: false, Size
// unchanged. A pair that is not hex stops with false.
bool HexTextToBuffer(const std::wstring& Hex, void* Buf, int32_t& Size);
void ReverseBytes(void* Buf, int32_t Len);
// Hex text of the bytes in reverse order (the caller's bytes are unchanged).
void ReversedBufferToHexString(const void* Buf, int32_t Len, std::wstring& Result);
bool HexStringToReversedBuffer(const std::wstring& Hex, void* Buf, int32_t& Size);
// UTF-16 code units of S, big-endian, no terminator; Count := number of units.
bool StringToBigEndianUtf16(const std::wstring& S, void* Buf, int32_t& Count);
// ASCII letters lower-cased, leading "0" characters removed.
void NormalizeSerialNumber(const std::string& S, std::string& Result);

// --- Result copy --------------------------------------------------------------

// DstLen := SrcLen always. Dst null: 0 (a size query). The caller's capacity
// (DstLen on entry) below SrcLen: TooSmallCode, nothing copied. Else copy, 0.
int32_t CopyResultToBuffer(int32_t TooSmallCode, const void* Src, int32_t SrcLen, int32_t& DstLen,
                           void* Dst);
// OutType 1: the raw bytes. Any other OutType: the hex text of the bytes as
// UTF-16 (two bytes a character, no terminator). Same protocol as above.
int32_t CopyResultToBufferByOutType(int32_t TooSmallCode, const void* Src, int32_t SrcLen,
                                    int32_t& DstLen, void* Dst, int32_t OutType);

// --- UID lists --------------------------------------------------------------

// Splits UIDs at every ";" and appends every part, empty ones included; the
// list is not cleared. Null or empty text adds nothing. Returns parts added.
int32_t DecodeUIDsList(const wchar_t* UIDs, std::vector<std::wstring>& UIDList);
// The same into an 8-bit list (each part in the ANSI code page).
int32_t DecodeUIDsList(const wchar_t* UIDs, TNvANSIStrings& UIDList);

// --- PEM --------------------------------------------------------------------

// 1-based position of the first begin marker found (marker kinds tried in a
// fixed order), with both markers; 0 and empty markers when none occurs.
int32_t FindPemMarkers(const std::string& Text, std::string& BeginMarker, std::string& EndMarker);
// DER bytes of PEM text, with or without armour and line breaks. Data is a new
// heap block (free with std::free); true when Data is not null.
bool PemToDer(const char* Text, int32_t Len, void*& Data, int32_t& DataLen);

// --- Names and prefixes -------------------------------------------------------

// S with its ASCII letters upper-cased (other characters as they are).
std::wstring AsciiUpperCase(std::wstring S);

// Base of a new key-container name: the first word (or the name without its
// last character), upper-cased and transliterated, then " (dd-mm-yyyy hh-nn-ss)"
// with the current local time.
void MakeContainerBaseName(const std::wstring& Name, std::wstring& Result);
// The same at a given local time.
void MakeContainerBaseNameAt(const std::wstring& Name, const SYSTEMTIME& Now,
                             std::wstring& Result);
// Name without the date suffix that MakeContainerBaseName appends.
void StripDateSuffix(const std::wstring& Name, std::wstring& Result);
// "[" + Name + "]:" + Text, or Text when Name is empty.
void AddNamePrefix(const std::string& Name, const std::string& Text, std::string& Result);
void SplitNamePrefix(const std::string& Text, std::string& Name, std::string& Rest);
// base64(Text) CR LF base64(Len bytes at Buf).
void JoinBase64Pair(const std::string& Text, const void* Buf, int32_t Len, std::string& Result);

// --- Buffers ----------------------------------------------------------------

inline void* ItemPointer(void* Base, int32_t ItemSize, int32_t Index) {
  return static_cast<char*>(Base) + static_cast<ptrdiff_t>(Index) * ItemSize;
}
// New heap copy (free with std::free); null when Src is null or Len is 0.
void* DuplicateBuffer(const void* Src, int32_t Len);

// Typed view of a contiguous array of T that it does not own.
template <typename T>
class TRecordsList {
 public:
  TRecordsList() = default;
  explicit TRecordsList(const void* p) : Fp(static_cast<const T*>(p)) {}
  void SetStart(const void* p) { Fp = static_cast<const T*>(p); }
  // A copy of element Index (no bounds check: the array's owner knows its size).
  T GetItem(int32_t Index) const {
    if (Fp == nullptr) throw Exception("Start point of TRecordsList not set");
    return Fp[Index];
  }

 private:
  const T* Fp = nullptr;
};

// --- Numbers, byte arrays, UTF-16BE -------------------------------------------

// Decimal text of N cut to its first 3 (5) characters, or left-padded with "0"
// to 3 (5) characters.
void ZeroPadNumber3(int32_t N, std::wstring& Text);
void ZeroPadNumber5(int32_t N, std::wstring& Text);
// 0 when Dir does not exist; else one more than the highest number formed by
// the last three characters of the files Dir\Name.* (folders, names beginning
// with "." and names not ending in three digits skipped): 1 when none.
int32_t GetLastFileNumber(const std::wstring& Dir, const std::wstring& Name);
void CopyBytes(const std::vector<uint8_t>& Src, std::vector<uint8_t>& Dst);
// UTF-16 big-endian bytes to text. An odd Len raises Exception; Len < 2 gives
// an empty text.
void GetStringFromInverseUnicode(const void* Data, int32_t Len, std::wstring& Text);
