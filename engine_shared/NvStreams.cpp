/*
 * Implements the stream classes. TStream builds size queries and whole-buffer reads and writes on
 * the virtual Read, Write and Seek. TCustomMemoryStream reads from a block in memory,
 * TMemoryStream owns and grows that block with realloc, and TFileStream wraps a Windows file
 * handle. Memory streams keep FPosition and FSize themselves, while the file stream leaves the
 * position to the operating system. Failures of the raw calls show up as short counts, which
 * ReadBuffer and WriteBuffer turn into exceptions.
 */
#include "NvStreams.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {
const char kReadError[] = "Stream read error";
const char kWriteError[] = "Stream write error";
const char kExpandError[] = "Out of memory while expanding memory stream";
const char kCannotOpen[] = "Cannot open file \"%s\". %s";
const char kCannotCreate[] = "Cannot create file \"%s\". %s";
}  // namespace

// Measures by seeking to the end and back again, so the position is unchanged afterwards.
int64_t TStream::GetSize() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

// The base class ignores resizing; TMemoryStream and TFileStream override it.
void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* Buffer, int32_t Count) {
  // A zero count never calls Read, and any short count raises.
  if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError(kReadError);
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError(kWriteError);
}

int32_t TCustomMemoryStream::Read(void* Buffer, int32_t Count) {
  // After a Seek the position may lie outside 0..FSize; reading there yields 0 bytes.
  if (Count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  int64_t n = FSize - FPosition;
  if (n > Count) n = Count;
  std::memcpy(Buffer, static_cast<const char*>(FMemory) + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return static_cast<int32_t>(n);
}

// Positions are not clamped. Seeking past the end or before 0 is allowed, and only Read and Write
// check the position.
int64_t TCustomMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
    case soBeginning: FPosition = Offset; break;
    case soCurrent: FPosition += Offset; break;
    case soEnd: FPosition = FSize + Offset; break;
  }
  return FPosition;
}

TMemoryStream::~TMemoryStream() { std::free(FMemory); }

void TMemoryStream::SetCapacity(int64_t NewCapacity) {
  if (NewCapacity == FCapacity) return;
  if (NewCapacity == 0) {
    std::free(FMemory);
    FMemory = nullptr;
  } else {
    // realloc keeps the old block when it fails, so the stream is unchanged when the exception is
    // raised.
    void* p = std::realloc(FMemory, static_cast<size_t>(NewCapacity));
    if (p == nullptr) throw EStreamError(kExpandError);
    FMemory = p;
  }
  FCapacity = NewCapacity;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  int64_t old = FPosition;
  // Capacity grows in multiples of 8192 bytes; for example, a size of 10000 reserves 16384.
  // Shrinking the size never shrinks the block.
  if (NewSize > FCapacity) SetCapacity((NewSize + 0x1FFF) & ~int64_t(0x1FFF));
  FSize = NewSize;
  // A position past the new end is moved to the end.
  if (old > NewSize) Seek(0, soEnd);
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  FSize = 0;
  FPosition = 0;
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (FPosition < 0 || Count <= 0) return 0;
  int64_t end = FPosition + Count;
  if (end > FSize) {
    // The capacity is rounded up in the same way. A write that starts past the end, after a Seek,
    // extends the size to the end of the write.
    if (end > FCapacity) SetCapacity((end + 0x1FFF) & ~int64_t(0x1FFF));
    FSize = end;
  }
  std::memcpy(static_cast<char*>(FMemory) + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

std::string SysErrorMessageA(uint32_t Code) {
  wchar_t* buf = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate buf, which LocalFree releases; n is
  // the message length in characters.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, Code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  // Trailing line breaks, spaces and periods are cut, so the message can be placed inside a
  // sentence.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  return WideToAnsi(text);
}

TFileStream::TFileStream(const std::wstring& FileName, uint32_t Mode) {
  DWORD access, share, disposition;
  // Only the exact value fmCreate creates the file. CREATE_ALWAYS truncates an existing file.
  if (Mode == fmCreate) {
    access = GENERIC_READ | GENERIC_WRITE;
    share = FILE_SHARE_READ;
    disposition = CREATE_ALWAYS;
  } else {
    static const DWORD kAccess[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
    static const DWORD kShare[] = {FILE_SHARE_READ | FILE_SHARE_WRITE, 0, FILE_SHARE_READ,
                                   FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE};
    // The low two bits choose the access: 0 read, 1 write, 2 both, and 3 falls back to read. Bits
    // 4 to 7 choose sharing. For example, fmShareDenyWrite (0x20) gives index 2, FILE_SHARE_READ.
    // Values above 4 fall back to index 0, full sharing.
    access = kAccess[(Mode & 3) < 3 ? (Mode & 3) : 0];
    uint32_t s = (Mode & 0xF0) >> 4;
    share = kShare[s < 5 ? s : 0];
    disposition = OPEN_EXISTING;
  }
  HANDLE h = CreateFileW(FileName.c_str(), access, share, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read before any other call can change the last error.
    DWORD err = GetLastError();
    std::string name = WideToAnsi(FileName);
    if (Mode == fmCreate)
      throw EFCreateError(FormatA(kCannotCreate, name.c_str(),
                                  SysErrorMessageA(err).c_str()));
    throw EFOpenError(
        FormatA(kCannotOpen, name.c_str(), SysErrorMessageA(err).c_str()));
  }
  FHandle = h;
}

TFileStream::~TFileStream() { CloseHandle(static_cast<HANDLE>(FHandle)); }

int32_t TFileStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  DWORD got = 0;
  // A failed call reports 0 bytes, which ReadBuffer turns into EReadError.
  if (!ReadFile(static_cast<HANDLE>(FHandle), Buffer, static_cast<DWORD>(Count), &got, nullptr))
    return 0;
  return static_cast<int32_t>(got);
}

int32_t TFileStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  DWORD put = 0;
  if (!WriteFile(static_cast<HANDLE>(FHandle), Buffer, static_cast<DWORD>(Count), &put, nullptr))
    return 0;
  return static_cast<int32_t>(put);
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  LARGE_INTEGER dist, pos;
  dist.QuadPart = Offset;
  // The TSeekOrigin values 0, 1 and 2 are passed straight through as FILE_BEGIN, FILE_CURRENT and
  // FILE_END. A failure returns -1.
  if (!SetFilePointerEx(static_cast<HANDLE>(FHandle), dist, &pos, static_cast<DWORD>(Origin)))
    return -1;
  return pos.QuadPart;
}

void TFileStream::SetSize(int64_t NewSize) {
  // The file end is set at the current position, so the position stays at NewSize afterwards.
  SetPosition(NewSize);
  if (!SetEndOfFile(static_cast<HANDLE>(FHandle))) throw EStreamError(kWriteError);
}
