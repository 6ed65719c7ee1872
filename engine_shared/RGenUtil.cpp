#include "RGenUtil.h"

#include <cstdlib>
#include <cstring>

#include "MIMECODE.h"

namespace {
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
const size_t kDateBracketLen = 21;

int HexValue(wchar_t C) {
  if (C >= L'0' && C <= L'9') return C - L'0';
  if (C >= L'A' && C <= L'F') return C - L'A' + 10;
  if (C >= L'a' && C <= L'f') return C - L'a' + 10;
  return -1;
}
}  // namespace

// --- Hex text ---------------------------------------------------------------

std::string BufferToHexText(const void* Buf, int32_t Len, int32_t GroupSize, int32_t LineLen) {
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

std::wstring BufferToHexString(const void* Buf, int32_t Len, int32_t GroupSize, int32_t LineLen) {
  const std::string text = BufferToHexText(Buf, Len, GroupSize, LineLen);
  return std::wstring(text.begin(), text.end());
}

bool HexTextToBuffer(const std::wstring& Hex, void* Buf, int32_t& Size) {
  const size_t n = Hex.size();
  if (n % 2 != 0) return false;
  const int32_t needed = static_cast<int32_t>(n / 2);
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
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  return true;
}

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
  Result = BufferToHexString(copy.data(), Len, 255, 255);
}

bool HexStringToReversedBuffer(const std::wstring& Hex, void* Buf, int32_t& Size) {
  if (!HexTextToBuffer(Hex, Buf, Size)) return false;
  ReverseBytes(Buf, Size);
  return true;
}

bool StringToBigEndianUtf16(const std::wstring& S, void* Buf, int32_t& Count) {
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
  const int32_t capacity = DstLen;
  DstLen = SrcLen;
  if (Dst == nullptr) return 0;
  if (capacity < SrcLen) return TooSmallCode;
  if (SrcLen > 0 && Src != nullptr) std::memcpy(Dst, Src, static_cast<size_t>(SrcLen));
  return 0;
}

int32_t CopyResultToBufferByOutType(int32_t TooSmallCode, const void* Src, int32_t SrcLen,
                                    int32_t& DstLen, void* Dst, int32_t OutType) {
  if (OutType == 1) return CopyResultToBuffer(TooSmallCode, Src, SrcLen, DstLen, Dst);
  const std::wstring hex = BufferToHexString(Src, SrcLen, 255, 255);
  return CopyResultToBuffer(TooSmallCode, hex.data(),
                            static_cast<int32_t>(hex.size() * sizeof(wchar_t)), DstLen, Dst);
}

// --- UID lists --------------------------------------------------------------

namespace {
template <typename AddPart>
int32_t SplitUIDs(const wchar_t* UIDs, AddPart Add) {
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

int32_t DecodeUIDsList(const wchar_t* UIDs, TNvANSIStrings& UIDList) {
  return SplitUIDs(UIDs, [&](const std::wstring& Part) { UIDList.Add(WideToAnsi(Part)); });
}

// --- PEM --------------------------------------------------------------------

int32_t FindPemMarkers(const std::string& Text, std::string& BeginMarker, std::string& EndMarker) {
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
  const size_t blank = Name.find(L' ');
  std::wstring taken;
  if (blank != std::wstring::npos && blank >= 3)  // the blank at position 4 or later
    taken = Name.substr(0, blank);
  else if (!Name.empty())
    taken = Name.substr(0, Name.size() - 1);
  if (!taken.empty()) CharUpperBuffW(taken.data(), static_cast<DWORD>(taken.size()));
  Result.clear();
  for (wchar_t c : taken) {
    const wchar_t* replacement = nullptr;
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
  const size_t start = len > kDateBracketLen ? len - kDateBracketLen : 0;
  if (len > 0 && Name[start] == L'(' && Name[len - 1] == L')')
    Result = len > kDateSuffixLen ? Name.substr(0, len - kDateSuffixLen) : std::wstring();
  else
    Result = Name;
}

void AddNamePrefix(const std::string& Name, const std::string& Text, std::string& Result) {
  Result = Name.empty() ? Text : "[" + Name + "]:" + Text;
}

void SplitNamePrefix(const std::string& Text, std::string& Name, std::string& Rest) {
  const size_t close = Text.find("]:");
  if (!Text.empty() && Text[0] == '[' && close != std::string::npos && close >= 1) {
    Name = Text.substr(1, close - 1);
    Rest = Text.substr(close + 2);
  } else {
    Name.clear();
    Rest = Text;
  }
}

void JoinBase64Pair(const std::string& Text, const void* Buf, int32_t Len, std::string& Result) {
  Result = MimeEncodeAnsiString(Text) + "\r\n" + MimeEncodeBufferToAnsi(Buf, Len);
}

// --- Buffers ----------------------------------------------------------------

void* DuplicateBuffer(const void* Src, int32_t Len) {
  if (Src == nullptr || Len <= 0) return nullptr;
  void* p = std::malloc(static_cast<size_t>(Len));
  if (p == nullptr) throw EOutOfMemory("Out of memory");
  std::memcpy(p, Src, static_cast<size_t>(Len));
  return p;
}
