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
