#pragma once
// Damaged copies of real fixtures for the parsers of outside input: a seeded,
// bounded stream of copies with bytes flipped, cut, lengths changed, tags
// changed, bytes inserted or slices repeated; and a buffer that ends right
// before a page without access, so that a read past the end of the input
// faults at once instead of passing unseen.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace damage {

using Bytes = std::vector<uint8_t>;

struct TCopy {
  std::string What;  // how it was damaged, for the failure message
  Bytes Data;
};

// The N-th damaged copy of Fixture for Seed: the same numbers give the same copy.
inline TCopy Damaged(const Bytes& Fixture, uint32_t Seed, uint32_t N) {
  std::mt19937 Rng(Seed * 7919u + N);
  auto Pick = [&Rng](size_t Below) { return Below == 0 ? size_t{0} : static_cast<size_t>(Rng() % Below); };
  TCopy C{"", Fixture};
  Bytes& D = C.Data;
  const int Edits = 1 + static_cast<int>(Pick(3));
  for (int E = 0; E < Edits; ++E) {
    const size_t At = Pick(D.size());
    switch (Pick(7)) {
      case 0:  // bits flipped
        if (D.empty()) break;
        D[At] ^= static_cast<uint8_t>(1u << Pick(8));
        C.What += " flip@" + std::to_string(At);
        break;
      case 1:  // cut short
        D.resize(At);
        C.What += " cut@" + std::to_string(At);
        break;
      case 2: {  // a length byte changed: short, long-form markers, huge
        static const uint8_t Lengths[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x88, 0xFF};
        if (D.empty()) break;
        size_t Pos = At + 1 < D.size() ? At + 1 : At;  // the byte after a tag
        D[Pos] = Lengths[Pick(sizeof Lengths)];
        C.What += " len@" + std::to_string(Pos);
        break;
      }
      case 3: {  // a tag changed
        static const uint8_t Tags[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0C, 0x13, 0x17, 0x18,
                                       0x1E, 0x1F, 0x30, 0x31, 0x80, 0xA0, 0xA1, 0xA3, 0xBF, 0xFF};
        if (D.empty()) break;
        D[At] = Tags[Pick(sizeof Tags)];
        C.What += " tag@" + std::to_string(At);
        break;
      }
      case 4: {  // random bytes inserted
        const size_t Count = 1 + Pick(4);
        Bytes Ins(Count);
        for (auto& B : Ins) B = static_cast<uint8_t>(Rng());
        D.insert(D.begin() + static_cast<std::ptrdiff_t>(At), Ins.begin(), Ins.end());
        C.What += " ins@" + std::to_string(At);
        break;
      }
      case 5: {  // a slice repeated
        const size_t Len = Pick(std::min<size_t>(D.size() - At + 1, 64));
        Bytes Slice(D.begin() + static_cast<std::ptrdiff_t>(At), D.begin() + static_cast<std::ptrdiff_t>(At + Len));
        D.insert(D.begin() + static_cast<std::ptrdiff_t>(At), Slice.begin(), Slice.end());
        C.What += " dup@" + std::to_string(At);
        break;
      }
      default: {  // a byte set to 00 or FF
        if (D.empty()) break;
        D[At] = Pick(2) ? 0x00 : 0xFF;
        C.What += " set@" + std::to_string(At);
        break;
      }
    }
  }
  return C;
}

// A copy of the input whose last byte is the last one before a page that
// cannot be read: one byte read past the end is an access violation.
class TGuardedBytes {
 public:
  explicit TGuardedBytes(const Bytes& In) {
    SYSTEM_INFO Si;
    GetSystemInfo(&Si);
    const size_t Page = Si.dwPageSize;
    const size_t Span = (In.size() + Page - 1) / Page * Page;
    FBase = static_cast<uint8_t*>(VirtualAlloc(nullptr, Span + Page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (FBase == nullptr) return;
    DWORD Old = 0;
    VirtualProtect(FBase + Span, Page, PAGE_NOACCESS, &Old);
    FData = FBase + Span - In.size();
    FSize = In.size();
    if (FSize) std::memcpy(FData, In.data(), FSize);
  }
  ~TGuardedBytes() {
    if (FBase) VirtualFree(FBase, 0, MEM_RELEASE);
  }
  TGuardedBytes(const TGuardedBytes&) = delete;
  TGuardedBytes& operator=(const TGuardedBytes&) = delete;
  bool Ok() const { return FBase != nullptr; }
  const uint8_t* Data() const { return FData; }
  size_t Size() const { return FSize; }

 private:
  uint8_t* FBase = nullptr;
  uint8_t* FData = nullptr;
  size_t FSize = 0;
};

}  // namespace damage
