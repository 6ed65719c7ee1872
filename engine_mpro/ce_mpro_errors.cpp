// Error texts of TMPro2xCryptoEngine: the engine's own codes from a fixed
// table (two of them followed by the last failure text); every other code is
// the binding's or the toolkit's and gets the binding's text.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "ce_mpro.h"

namespace {

// Pairs one of the engine's own result codes with its fixed text.
struct TCodeText {
  int32_t Code;
  const wchar_t* Text;
};

// The table is searched front to back by code, so row order matters only if a code appeared twice.
// A code absent here falls through to the binding's text, and only the two codes tested below get
// the last failure text added after theirs.
const TCodeText kEngineTexts[] = {
    {-100, L"Library not initialized "},
    {-101, L"Null pointer or incorrect data size (buffer) passed to the function!"},
    {-102, L"An exception in the function - "},
    {-103, L"String length check error"},
    {-104, L"Bad settings for crypto engine"},
    {-107, L"I/O error during key, CRL or certificate file(s) operation."},
    {-108, L"Encoding abonent(s) isn't set or set incorrect."},
    {-109, L"Remote genarate path isn't set or set incorrect."},
    {-110, L"UID error. Bad UID setting or incorrect UID passed to the function."},
    {-111, L"Public key file not found."},
    {-112, L"Can't extract certificate or certificate request file from transfer buffer or i/o error."},
    {-113,
     L"Can't find self certificate file or abonent certificate file in certificate dir by its UID. "
     L"Abonent unknown or error in name of certificate file."},
    {-114,
     L"Can't find new key or certificate (cert request) file in specific key generate dir or i/o "
     L"error."},
    {-115, L"I/O error in specific remote generate dir."},
    {-116, L"I/O error during exchange key detected."},
    {-117, L"Low memory."},
    {-118, L"Key gen utility isn't finished correctly, or another key container detected."},
    {-119, L"Certificate in transfer and new private keys isn't match."},
    {-120, L"Can not remove self certificate!"},
    {-121, L"Can not save transfer content to temp directory!"},
    {-122, L"Can not create template directory in Windows template path!"},
    {-123, L"Can not found or create CRL dir!"},
    {-124, L"Specified CRL file not found!"},
    {-125, L"Incorrect CRL file!"},
    {-126, L"Parameters index out of bounds!"},
    {-127, L"Unable to load mespro3.dll"},
    {-128, L"Unable to retrive all necessary functionns from mespro3.dll"},
    {-129, L"Unable to retrive token slots description"},
    {-130, L"Slot for new keys not found"},
    {-131, L"Некорректный серийный номер USB-токена"},
    {-132, L"Подпись не действительна. Сертификат подписанта не прошел контроль расширенной области применения ключа."},
    {-140, L"Приложение \"ЗРТ Банк-Клиент\" не найдено."},
    {-141, L"Не найден конфигурационный файл приложения \"ЗРТ Банк-Клиент\"."},
    {-142, L"Не найден подписант в приложении \"ЗРТ Банк-Клиент\"."},
};

// Copies at most Max characters of Text and a terminator.
void CopyCut(const std::wstring& Text, wchar_t* Target, int32_t Max) {
  // Target must hold Max + 1 characters. A 90-character text with Max 64 copies 64 characters and
  // writes the terminator at Target[64]; a shorter text is copied whole.
  const size_t N = std::min(Text.size(), static_cast<size_t>(Max));
  std::memcpy(Target, Text.data(), N * sizeof(wchar_t));
  Target[N] = L'\0';
}

}  // namespace

void TMPro2xCryptoEngine::GetCryptoErrorString(int32_t ErrorCode, wchar_t* ErrorStr) {
  // A null buffer returns before anything is read or written.
  if (ErrorStr == nullptr) return;
  // Any exception is swallowed, leaving whatever was written so far, and the caller gets no
  // failure signal.
  try {
    const int32_t Max = GetMaxErrorStringLength();
    std::memset(ErrorStr, 0, static_cast<size_t>(Max));  // bytes: an unanswered code stays empty
    const auto Row = std::find_if(std::begin(kEngineTexts), std::end(kEngineTexts),
                                  [ErrorCode](const TCodeText& R) { return R.Code == ErrorCode; });
    if (Row != std::end(kEngineTexts)) {
      std::wstring Text = Row->Text;
      // The not-initialized and exception texts end in a space or a dash so the stored cause reads
      // on after them; the joined text is then cut like any other.
      if (ErrorCode == kNotInitialized || ErrorCode == kExceptionCode)
        Text += FFiledCause.GetLastExceptionInfo();
      CopyCut(Text, ErrorStr, Max);
      return;
    }
    TMProDLL* B = nullptr;
    // Codes outside the table go to the binding, which is given Max as its limit; without a
    // binding the buffer stays as cleared above.
    if (GetBinding(B, false) == 0 && B != nullptr) B->MakeCryptoMessage(ErrorStr, Max, ErrorCode);
  } catch (...) {
  }
}

void TMPro2xCryptoEngine::GetLastErrorMessage(wchar_t* ErrorStr) {
  TMProDLL* B = nullptr;
  // Unlike GetCryptoErrorString, a missing binding or a null buffer leaves the host's buffer
  // untouched rather than cleared.
  if (GetBinding(B, false) != 0 || B == nullptr || ErrorStr == nullptr) return;
  // The binding's last message is cut to the same maximum as the coded texts.
  CopyCut(B->GetLastErrorMessage(), ErrorStr, GetMaxErrorStringLength());
}
