#pragma once
// Removal of whole folder trees: every entry goes, hidden, read-only and
// dot-named ones included. Links to folders (junctions, symbolic links) are
// removed as links; what they point to is never entered.
#include <cstdint>
#include <string>
#include <vector>

// Appends Dir\name for every sub-folder (not "." or ".."); with Recursive,
// each folder's own sub-folders follow it (depth-first pre-order; links are
// listed but not entered). Returns the number appended; List is not cleared.
int32_t ListSubdirectories(const std::wstring& Dir, std::vector<std::wstring>& List,
                           bool Recursive);
// Deletes every file of Dir matching Mask (attributes cleared first), last
// found first. Returns the number found, deleted or not.
int32_t DeleteFilesByMask(const std::wstring& Dir, const std::wstring& Mask);
// Removes Dir with everything below it; true only when Dir is gone.
bool DeleteDirectoryTree(const std::wstring& Dir);

// --- Mask-list file search ----------------------------------------------------

// One mask of a list: Kind 0 includes, 1 excludes.
struct TFileMask {
  std::wstring Mask;
  int32_t Kind = 0;
};
using TFileMaskList = std::vector<TFileMask>;

// Comma-separated masks, each trimmed; "+" (include) or "-" (exclude) in
// front is removed, no sign includes. An item "*.*" empties the list and ends
// the parse (everything matches).
void ParseMaskList(const std::wstring& Text, TFileMaskList& List);
// True when the list has no include mask or Name matches one ("*" and "?",
// case ignored), and Name matches no exclude mask.
bool MatchesMaskList(const std::wstring& Name, const TFileMaskList& List);
// Appends the matching files of Dir (Dir\name with FullPath, else the name);
// with Recursive the sub-folders too, as they are met. Returns the number.
int32_t FindFilesInDir(const std::wstring& Dir, const TFileMaskList& Masks,
                       std::vector<std::wstring>& Result, bool FullPath, bool Recursive);
int32_t FindFilesByMasks(const std::wstring& Dir, const std::wstring& MaskText,
                         std::vector<std::wstring>& Result, bool FullPath, bool Recursive);
// Full path of the N-th match (from 1): Mode 0 files and folders, 1 folders,
// 2 files; one folder's files, then its folders, then (Recursive) each folder
// depth first. Empty when there are fewer matches.
void FindNthByMasks(const std::wstring& Dir, const std::wstring& MaskText, int32_t Mode,
                    std::wstring& Found, int32_t N, bool Recursive);
void FindFileByMasks(const std::wstring& Dir, const std::wstring& MaskText, bool Recursive,
                     std::wstring& Found, int32_t N);
