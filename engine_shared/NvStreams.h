#pragma once
// Byte streams of the engine units: the abstract stream, memory streams over
// owned or borrowed memory, and a file stream. Reads and writes move raw bytes.
#include <cstdint>
#include <string>

#include "SysUtils.h"

NV_DECLARE_EXCEPTION(EStreamError, Exception);
NV_DECLARE_EXCEPTION(EReadError, EStreamError);
NV_DECLARE_EXCEPTION(EWriteError, EStreamError);
NV_DECLARE_EXCEPTION(EFOpenError, EStreamError);
NV_DECLARE_EXCEPTION(EFCreateError, EStreamError);

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to Count bytes; returns the number read (0 at the end).
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  // Writes up to Count bytes; returns the number written.
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t GetSize();
  virtual void SetSize(int64_t NewSize);

  int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
  // Whole-or-nothing forms: "Stream read error" / "Stream write error".
  void ReadBuffer(void* Buffer, int32_t Count);
  void WriteBuffer(const void* Buffer, int32_t Count);
};

// A stream over a block of memory; reading and seeking only.
class TCustomMemoryStream : public TStream {
 public:
  int32_t Read(void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return FSize; }
  void* GetMemory() const { return FMemory; }

 protected:
  void SetPointer(void* Ptr, int64_t Size) {
    FMemory = Ptr;
    FSize = Size;
  }
  void* FMemory = nullptr;
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

// A memory stream that owns and grows its block.
class TMemoryStream : public TCustomMemoryStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  int32_t Write(const void* Buffer, int32_t Count) override;
  void SetSize(int64_t NewSize) override;
  void Clear();

 private:
  void SetCapacity(int64_t NewCapacity);
  int64_t FCapacity = 0;
};

// File open modes (combine one access mode with one sharing mode).
enum : uint32_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,  // create or truncate, opened for reading and writing
};

class TFileStream : public TStream {
 public:
  // Raises EFOpenError "Cannot open file "%s". %s" or, with fmCreate,
  // EFCreateError "Cannot create file "%s". %s" with the system message.
  TFileStream(const std::wstring& FileName, uint32_t Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;

 private:
  void* FHandle;
};

// The system message for a Windows error code, without the trailing line break.
std::string SysErrorMessageA(uint32_t Code);
