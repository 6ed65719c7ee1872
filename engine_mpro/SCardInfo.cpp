// Readers and tokens: PC/SC reader walk, the toolkit's token information over
// slots 0 to 9, and the APDU serial read of eToken-family cards.
#include "SCardInfo.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <type_traits>
#include <cstdio>

#include "DbugIntf.h"
#include "ExtLibs.h"
#include "SysUtils.h"
#include "WinSCard.h"

namespace {

// Every toolkit lookup walks slot numbers 0 through kSlotCount - 1 and takes the first slot that
// matches.
const int32_t kSlotCount = 10;
// The three info kinds passed as atype to GetTokenInfo: device name, serial number and reader name
// as the toolkit reports it for a slot path.
const int32_t kInfoDeviceName = 1;
const int32_t kInfoSerial = 2;
const int32_t kInfoSlotName = 3;
const uint16_t kStatusOk = 0x9000;
// Stored in FReadFrom when the toolkit, not the card, supplied a token's serial.
const char kReadByToolkit[] = "mespro2.dll";
// Each form holds one %d that SlotPath fills with the slot number; for example, kRutokenForm with
// slot 3 gives "RUTOKEN3:\".
const char kRutokenEcpForm[] = "PKCS11%d:\\RTPKCS11ECP\\";
const char kRutokenForm[] = "RUTOKEN%d:\\";
const char kJaCartaForm[] = "PKCS11%d:\\JCPKCS11\\";
const char kETokenForm[] = "ETOKEN%d:\\";
// Every APDU reply is received into a buffer of this many bytes and then cut to the length that
// SCardTransmit reports.
const DWORD kResponseCapacity = 260;

// Atomic, so a value set by SetSCardAPDUPause on one thread is read by GetETokenInfoByAPDU on
// another without a data race.
std::atomic<DWORD> APDUPause{1000};

// The form must hold exactly one %d; results longer than 63 characters are truncated by snprintf.
std::string SlotPath(const char* Form, int32_t Slot) {
  char Buf[64];
  std::snprintf(Buf, sizeof(Buf), Form, static_cast<int>(Slot));
  return Buf;
}

// Only ASCII A to Z are folded; every other byte, including multi-byte text, passes through
// unchanged.
std::string Lower(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return S;
}

// An empty Part always matches, because find of an empty string returns 0.
bool ContainsNoCase(const std::string& Text, const std::string& Part) {
  return Lower(Text).find(Lower(Part)) != std::string::npos;
}

// Readers whose token is listed even when it cannot be identified.
bool IsListedWithoutToken(const std::string& DeviceType) {
  // The lowered type must equal one of these names as a whole; containing one is not enough.
  static const char* const Types[] = {"jacarta", "token jc", "safetouch", "ifdh"};
  const std::string T = Lower(DeviceType);
  for (const char* Name : Types)
    if (T == Name) return true;
  return false;
}

// Any byte up to and including the space is stripped, so control characters go too; the unsigned
// cast keeps bytes of 0x80 and above from counting as blanks.
std::string Trimmed(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= ' ') ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= ' ') --E;
  return S.substr(B, E - B);
}

std::string Utf8ToAnsiText(const std::string& Utf8) {
  if (Utf8.empty()) return std::string();
  // The first call only measures the wide length; invalid UTF-8 makes N zero, and the result is
  // then WideToAnsi of an empty string.
  const int N = MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
  std::wstring W(static_cast<size_t>(N > 0 ? N : 0), L'\0');
  if (N > 0) MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), &W[0], N);
  return WideToAnsi(W);
}

void Debug(const char* Fmt, ...) {
  char Buf[1024];
  va_list Args;
  va_start(Args, Fmt);
  // Messages longer than 1023 characters are truncated before they are sent.
  std::vsnprintf(Buf, sizeof(Buf), Fmt, Args);
  va_end(Args);
  SendDebug(AnsiToWide(Buf));
}

// Context and card handles released on every path.
struct TContextGuard {
  SCARDCONTEXT Context = 0;
  // Set only after the handle is really obtained, so the destructor releases nothing on a failed
  // open, yet it still runs on every return path once the handle is open.
  bool Open = false;
  ~TContextGuard() {
    if (Open) WinSCardFunctions().SCardReleaseContext(Context);
  }
};
struct TCardGuard {
  // Same pattern as TContextGuard: Open marks a handle that SCardConnectA actually returned.
  SCARDHANDLE Card = 0;
  bool Open = false;
  ~TCardGuard() {
    if (Open) WinSCardFunctions().SCardDisconnect(Card, SCARD_LEAVE_CARD);
  }
};

}  // namespace

// Takes effect from the next connection attempt in GetETokenInfoByAPDU.
void SetSCardAPDUPause(DWORD Milliseconds) { APDUPause = Milliseconds; }

// ---- unit routines ----

bool SCardFunctionsReady() {
  if (!BindWinSCard()) return false;
  const TWinSCardFunctions& F = WinSCardFunctions();
  // All seven entry points are needed; a missing one makes every reader walk give up before
  // opening a context.
  return F.SCardEstablishContext && F.SCardReleaseContext && F.SCardListReadersA && F.SCardConnectA &&
         F.SCardTransmit && F.SCardDisconnect && F.SCardGetAttrib;
}

LONG ListReaders(SCARDCONTEXT Context, TNvANSIStringList& List) {
  List.Clear();
  const TWinSCardFunctions& F = WinSCardFunctions();
  DWORD Length = 0;
  // A first call with a null buffer only reports the size of the multi-string, which is a run of
  // NUL-ended names closed by one more NUL.
  LONG Code = F.SCardListReadersA(Context, nullptr, nullptr, &Length);
  if (Code != SCARD_S_SUCCESS) return Code;
  // One spare NUL byte keeps Buf[End] readable even when the reported length fills the whole
  // buffer.
  std::vector<char> Buf(static_cast<size_t>(Length) + 1, '\0');
  Code = F.SCardListReadersA(Context, nullptr, Buf.data(), &Length);
  if (Code != SCARD_S_SUCCESS) return Code;
  // Clamped in case the second call reports more than the first did.
  const size_t End = std::min<size_t>(Length, Buf.size() - 1);
  size_t Start = 0;
  // Each NUL or the end closes a name, and empty runs are skipped; for example, "A\0B\0\0" with
  // Length 5 yields "A" and "B".
  for (size_t I = 0; I <= End; ++I) {
    if (I == End || Buf[I] == '\0') {
      if (I > Start) List.Add(std::string(Buf.data() + Start, I - Start));
      Start = I + 1;
    }
  }
  return SCARD_S_SUCCESS;
}

LONG GetReaderAttrib(SCARDHANDLE Card, DWORD AttrId, std::vector<uint8_t>& Value) {
  Value.clear();
  const TWinSCardFunctions& F = WinSCardFunctions();
  DWORD Length = 0;
  // The size query comes first, and a failing attribute returns its code with Value left empty.
  LONG Code = F.SCardGetAttrib(Card, AttrId, nullptr, &Length);
  if (Code != SCARD_S_SUCCESS) return Code;
  Value.resize(Length);
  // A zero-length attribute is read with a null buffer, because data() of an empty vector need not
  // be usable.
  Code = F.SCardGetAttrib(Card, AttrId, Value.empty() ? nullptr : Value.data(), &Length);
  if (Code != SCARD_S_SUCCESS) {
    Value.clear();
    return Code;
  }
  Value.resize(std::min<size_t>(Length, Value.size()));
  return SCARD_S_SUCCESS;
}

LONG GetReaderAttribText(SCARDHANDLE Card, DWORD AttrId, std::string& Text) {
  Text.clear();
  std::vector<uint8_t> Value;
  const LONG Code = GetReaderAttrib(Card, AttrId, Value);
  if (Code != SCARD_S_SUCCESS) return Code;
  // Bytes are copied as they are up to the first NUL, so the attribute's terminator and anything
  // after it are dropped.
  for (uint8_t B : Value) {
    if (B == 0) break;
    Text += static_cast<char>(B);
  }
  return SCARD_S_SUCCESS;
}

void SplitReaderIndex(const std::string& ReaderName, std::string& Name, int32_t& Number) {
  Name = ReaderName;
  Number = -1;
  // Only the text after the last blank is tried as a number; for example, "Reader 2" gives Name
  // "Reader" and Number 2, "5" gives an empty Name and 5, and an unparsable tail leaves the whole
  // name and -1.
  const size_t Blank = ReaderName.rfind(' ');
  const std::string Tail = Blank == std::string::npos ? ReaderName : ReaderName.substr(Blank + 1);
  int32_t Value = 0;
  if (!TryParseInt(AnsiToWide(Tail), Value)) return;
  Number = Value;
  Name = Blank == std::string::npos ? std::string() : ReaderName.substr(0, Blank);
}

void GetAPDUCommands(int32_t AppletType, std::vector<uint8_t>& Select, std::vector<uint8_t>& GetId) {
  // Each applet type 0 to 3 has a select command and an id command sent after it; any other type
  // yields two empty commands.
  switch (AppletType) {
    case 0:
      Select = {0x00, 0xA4, 0x04, 0x00, 0x0A, 0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x01, 0x01, 0x06, 0x02, 0x00};
      GetId = {0x80, 0x15, 0x10, 0x00, 0x00};
      break;
    case 1:
      Select = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02, 0x00};
      GetId = {0x00, 0xCA, 0x01, 0x07, 0x00};
      break;
    case 2:
      Select = {0x00, 0xA4, 0x04, 0x00, 0x0C, 0xA0, 0x00, 0x00, 0x01, 0x64,
                0x4C, 0x41, 0x53, 0x45, 0x52, 0x00, 0x01};
      GetId = {0x80, 0xCB, 0x01, 0x14, 0x00};
      break;
    case 3:
      Select = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
      GetId = {0x00, 0xCA, 0x00, 0x46};
      break;
    default:
      Select.clear();
      GetId.clear();
  }
}

std::string AppletTypeName(int32_t AppletType) {
  // The cases match those of GetAPDUCommands, and the name goes into logs and into FReadFrom after
  // "apdu ".
  switch (AppletType) {
    case 0: return "GOST";
    case 1: return "Java";
    case 2: return "PKI";
    case 3: return "New";
    default: return "NONE";
  }
}

LONG TransmitAPDU(SCARDHANDLE Card, DWORD ActiveProtocol, const std::vector<uint8_t>& Command,
                  uint16_t& StatusWord, std::vector<uint8_t>& Response) {
  StatusWord = 0;
  // Pre-sized to the full capacity so SCardTransmit has room to write the reply.
  Response.assign(kResponseCapacity, 0);
  // A protocol other than T0 or T1 sends a null protocol header.
  const SCARD_IO_REQUEST* Pci = ActiveProtocol == SCARD_PROTOCOL_T0   ? &SCardT0Pci
                                : ActiveProtocol == SCARD_PROTOCOL_T1 ? &SCardT1Pci
                                                                      : nullptr;
  DWORD Length = kResponseCapacity;
  const LONG Code = WinSCardFunctions().SCardTransmit(Card, Pci, Command.data(), static_cast<DWORD>(Command.size()),
                                                      nullptr, Response.data(), &Length);
  // On a failed transmit, Response is left empty and StatusWord stays 0.
  if (Code != SCARD_S_SUCCESS) {
    Response.clear();
    return Code;
  }
  // The card's reply is outside input: never trust a length beyond the buffer.
  Response.resize(std::min<DWORD>(Length, kResponseCapacity));
  // The status word is the last two bytes, high byte first; for example, a reply ending 0x90 0x00
  // gives 0x9000.
  if (Response.size() >= 2)
    StatusWord = static_cast<uint16_t>(Response[Response.size() - 2] * 256 + Response[Response.size() - 1]);
  return SCARD_S_SUCCESS;
}

std::string BytesToLowerHex(const std::vector<uint8_t>& Bytes, size_t First, size_t Count) {
  static const char Digits[] = "0123456789abcdef";
  std::string Text;
  // The walk stops at the end of Bytes; for example, {0x0A, 0xFF} with First 0 and Count 2 gives
  // "0aff".
  for (size_t I = First; I < First + Count && I < Bytes.size(); ++I) {
    Text += Digits[Bytes[I] >> 4];
    Text += Digits[Bytes[I] & 15];
  }
  return Text;
}

bool GetETokenSerial(SCARDHANDLE Card, DWORD ActiveProtocol, int32_t AppletType, LONG& Code,
                     std::string& Serial) {
  Serial.clear();
  std::vector<uint8_t> Select, GetId, Response;
  GetAPDUCommands(AppletType, Select, GetId);
  const std::string Name = AppletTypeName(AppletType);
  uint16_t Status = 0;
  // The id command is sent only after the select reply reports kStatusOk; Code always holds the
  // result of the last transmit made.
  Code = TransmitAPDU(Card, ActiveProtocol, Select, Status, Response);
  Debug("[%s]: GetResponseFromCard select_apdu(%s) ErrorCode=%d, StatusCode=%d", "GetETokenSerial", Name.c_str(),
        static_cast<int>(Code), static_cast<int>(Status));
  if (Code != SCARD_S_SUCCESS || Status != kStatusOk) return false;
  Code = TransmitAPDU(Card, ActiveProtocol, GetId, Status, Response);
  Debug("[%s]: GetResponseFromCard get_id_apdu(%s) ErrorCode=%d, StatusCode=%d", "GetETokenSerial", Name.c_str(),
        static_cast<int>(Code), static_cast<int>(Status));
  if (Code != SCARD_S_SUCCESS || Status != kStatusOk) return false;
  // The serial bytes are taken only when the reply holds them before its
  // status word; a shorter reply gives no serial.
  if (AppletType == 1) {
    // Applet type 1 takes the four bytes at offsets 4 to 7, which gives 8 hex digits.
    if (Response.size() >= 8 + 2) Serial = BytesToLowerHex(Response, 4, 4);
  } else if (Response.size() >= 8 + 2) {
    // Other types take the 8 bytes that end just before the status word; for example, a 12-byte
    // reply gives bytes 2 to 9.
    Serial = BytesToLowerHex(Response, Response.size() - 10, 8);
  }
  Debug("Get_eTokenID: READ TOKEN ID=%s", Serial.c_str());
  return !Serial.empty();
}

// Serial is empty whenever false is returned, because it is cleared at the start and again by each
// GetETokenSerial.
bool GetETokenInfoByAPDU(const std::string& ReaderName, std::string& Serial, int32_t& AppletType, LONG& Code) {
  Serial.clear();
  const TWinSCardFunctions& F = WinSCardFunctions();
  // Each applet type gets a new context and connection, and both guards release them at the end of
  // the iteration, before the next type is tried.
  for (int32_t Type = 0; Type <= 3; ++Type) {
    TContextGuard Ctx;
    Code = F.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &Ctx.Context);
    Debug("[%s]: SCardEstablishContext ErrorCode=%d", "GetETokenInfoByAPDU", static_cast<int>(Code));
    // A failed context or connection ends the whole search with that PC/SC code in Code; transmit
    // codes are kept apart in TransmitCode.
    if (Code != SCARD_S_SUCCESS) return false;
    Ctx.Open = true;
    // The pause is taken once per applet type, so with the default 1000 ms four failed types wait
    // about four seconds in total.
    Sleep(APDUPause.load());
    TCardGuard Card;
    DWORD Protocol = 0;
    Code = F.SCardConnectA(Ctx.Context, ReaderName.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &Card.Card,
                           &Protocol);
    Debug("[%s]: SCardEstablishContext SCardConnect=%d", "GetETokenInfoByAPDU", static_cast<int>(Code));
    if (Code != SCARD_S_SUCCESS) return false;
    Card.Open = true;
    LONG TransmitCode = 0;
    if (GetETokenSerial(Card.Card, Protocol, Type, TransmitCode, Serial)) {
      // AppletType is written only on success; otherwise the caller's value is left as it was.
      AppletType = Type;
      return true;
    }
  }
  return false;
}

// ---- TSCardList ----

TSCardList::TSCardList(HMODULE inMProDllHandle) { Bind(inMProDllHandle); }

TSCardList::TSCardList() {
  // Only this constructor sets FMProDllHandle, so only a module loaded here is freed by the
  // destructor.
  FMProDllHandle = LoadLibraryLogged(kMProDLLName);
  Bind(FMProDllHandle);
  // The toolkit is set up only when all eleven entry points were bound; the destructor's
  // PKCS7Final call pairs with FPKCS7Init here.
  if (FMProDllHandle != nullptr && FMProAllFunctionInited) {
    FClearLastTokenError();
    FClearBuffer(GetMProClearBufferText().c_str());
    FSetInputCodePage(5);
    FSetOutputCodePage(5);
    FPKCS7Init(0, 0);
  }
}

TSCardList::~TSCardList() {
  if (FMProDllHandle != nullptr) {
    // FPKCS7Final is checked on its own, because it may be bound even when a later name was
    // missing.
    if (FPKCS7Final != nullptr) FPKCS7Final();
    FreeLibrary(FMProDllHandle);
    FMProDllHandle = nullptr;
  }
  FItems.clear();
}

void TSCardList::Bind(HMODULE Module) {
  FMProAllFunctionInited = false;
  if (Module == nullptr) return;
  // The slot's own function pointer type is recovered through decltype, with the cast passing
  // through void* on the way.
  auto Get = [&](auto& Slot, const char* Name) {
    Slot = reinterpret_cast<std::remove_reference_t<decltype(Slot)>>(
        reinterpret_cast<void*>(GetProcAddress(Module, Name)));
    return Slot != nullptr;
  };
  // The && chain stops at the first missing name, so later pointers keep their earlier values,
  // nullptr on a new object.
  FMProAllFunctionInited = Get(FClearLastTokenError, "ClearLastTokenError") &&
                           Get(FSetInputCodePage, "SetInputCodePage") &&
                           Get(FSetOutputCodePage, "SetOutputCodePage") && Get(FClearBuffer, "ClearBuffer") &&
                           Get(FPKCS7Init, "PKCS7Init") && Get(FPKCS7Final, "PKCS7Final") &&
                           Get(FGetTokenInfo, "GetTokenInfo") && Get(FeTokenInserted, "eTokenInserted") &&
                           Get(FruTokenInserted, "ruTokenInserted") &&
                           Get(FPKCS11TokenInserted, "PKCS11TokenInserted") && Get(FiKeyInserted, "iKeyInserted");
}

void TSCardList::WriteLog(const std::string& Method, const std::string& Message) {
  // Lines take the form "[TSCardList.Method]: message".
  SendDebug(AnsiToWide("[TSCardList." + Method + "]: " + Message));
}

void TSCardList::LogCard(const std::string& Method, const TSCard& C) {
  WriteLog(Method, C.FSlotName + " (" + C.FReadFrom + ") [" + C.FDeviceType + "] " + C.FDevicePath + " " +
                       C.FSerialNo + " " + C.FDeviceName);
}

// Size query, then fill: a nonzero code from either call is logged and gives an empty result, and
// every call logs its path and kind, such as "ETOKEN0:\(2): ...".
std::string TSCardList::GetTokenInfo(const std::string& SecretPath, int32_t atype) {
  if (!FMProAllFunctionInited) return std::string();
  FClearLastTokenError();
  std::string Result;
  int32_t Length = 0;
  int32_t Code = FGetTokenInfo(SecretPath.c_str(), atype, nullptr, &Length);
  if (Code != 0) {
    WriteLog("GetTokenInfo", "ERROR " + std::to_string(Code));
  } else {
    if (Length < 0) Length = 0;
    // One extra NUL byte beyond the reported length; the text kept is the first Length bytes from
    // the size query, converted from UTF-8 and trimmed.
    std::vector<char> Buf(static_cast<size_t>(Length) + 1, '\0');
    int32_t Got = Length;
    Code = FGetTokenInfo(SecretPath.c_str(), atype, Buf.data(), &Got);
    if (Code != 0)
      WriteLog("GetTokenInfo", "ERROR " + std::to_string(Code));
    else
      Result = Trimmed(Utf8ToAnsiText(std::string(Buf.data(), static_cast<size_t>(Length))));
  }
  char Line[64];
  std::snprintf(Line, sizeof(Line), "(%d): ", static_cast<int>(atype));
  WriteLog("GetTokenInfo", SecretPath + Line + Result);
  return Result;
}

bool TSCardList::ReadSlotsInfo(int32_t& ErrorCode) {
  // Cleared first, so any early false leaves an empty list.
  FItems.clear();
  ErrorCode = 0;
  if (!SCardFunctionsReady()) return false;
  const TWinSCardFunctions& F = WinSCardFunctions();
  TContextGuard Ctx;
  LONG Code = F.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &Ctx.Context);
  if (Code != SCARD_S_SUCCESS) {
    ErrorCode = Code;
    return false;
  }
  Ctx.Open = true;
  TNvANSIStringList Readers;
  Code = ListReaders(Ctx.Context, Readers);
  if (Code != SCARD_S_SUCCESS) {
    ErrorCode = Code;
    return false;
  }
  // ErrorCode ends up holding the code of the last reader's connection, and true is returned even
  // if no reader connected; readers that do not connect are skipped.
  for (int32_t I = 0; I < Readers.GetCount(); ++I) {
    const std::string Name = Readers.Get(I);
    auto Card = std::make_unique<TSCard>();
    {
      TCardGuard Handle;
      DWORD Protocol = 0;
      Code = F.SCardConnectA(Ctx.Context, Name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &Handle.Card,
                             &Protocol);
      ErrorCode = Code;
      char Line[64];
      std::snprintf(Line, sizeof(Line), "SCardConnect (Code=%d) to ", static_cast<int>(Code));
      WriteLog("ReadSlotsInfo", Line + Name);
      if (Code != SCARD_S_SUCCESS) continue;
      Handle.Open = true;
      Card->FSlotName = Name;
      // Attribute failures are ignored, leaving the field empty.
      GetReaderAttribText(Handle.Card, kSCardAttrVendorName, Card->FVendorName);
      GetReaderAttribText(Handle.Card, kSCardAttrVendorIfdType, Card->FDeviceType);
      GetReaderAttribText(Handle.Card, kSCardAttrDeviceSystemNameA, Card->FSystemName);
      GetReaderAttribText(Handle.Card, kSCardAttrDeviceFriendlyNameA, Card->FFriendlyName);
    }
    // The card handle's scope has already closed here, so it is released before ReadSCardInfo,
    // whose APDU path opens its own connection to the same reader.
    if (ReadSCardInfo(*Card)) FItems.push_back(std::move(Card));
  }
  // Runs once, after all readers, because it only acts when exactly one reader was kept.
  CheckUnknownToken();
  return true;
}

bool TSCardList::ReadSCardInfo(TSCard& Card) {
  // The number ending the reader name is the fallback slot, and ReadRutokenInfo uses it when no
  // toolkit slot names this reader.
  SplitReaderIndex(Card.FSlotName, Card.FReaderName, Card.FSlotID);
  Card.FDevicePath.clear();
  // The second reader family is tried only when the first does not claim the reader.
  const bool Found = ReadRutokenInfo(Card) || ReadETokenInfo(Card);
  LogCard("ReadSCardInfo", Card);
  return Found;
}

bool TSCardList::ReadRutokenInfo(TSCard& Card) {
  const char* Form = nullptr;
  // The longer name is tested first, since any text containing it also contains the shorter one.
  if (ContainsNoCase(Card.FDeviceType, "Rutoken ECP") || ContainsNoCase(Card.FSlotName, "Rutoken ECP"))
    Form = kRutokenEcpForm;
  else if (ContainsNoCase(Card.FDeviceType, "Rutoken") || ContainsNoCase(Card.FSlotName, "Rutoken"))
    Form = kRutokenForm;
  else
    return false;
  bool Matched = false;
  for (int32_t Slot = 0; Slot < kSlotCount && !Matched; ++Slot) {
    const std::string Path = SlotPath(Form, Slot);
    // The first slot whose toolkit reader name equals the PC/SC name wins, and that slot replaces
    // the number taken from the name.
    if (GetTokenInfo(Path, kInfoSlotName) == Card.FSlotName) {
      Card.FSlotID = Slot;
      Card.FDevicePath = Path;
      Matched = true;
    }
  }
  if (!Matched) Card.FDevicePath = SlotPath(Form, Card.FSlotID);
  Card.FReadFrom = kReadByToolkit;
  Card.FSerialNo = GetTokenInfo(Card.FDevicePath, kInfoSerial);
  Card.FDeviceName = GetTokenInfo(Card.FDevicePath, kInfoDeviceName);
  // A matching name is enough for true, even if no slot matched and the serial came back empty.
  return true;
}

bool TSCardList::ReadETokenInfo(TSCard& Card) {
  for (int32_t Slot = 0; Slot < kSlotCount; ++Slot) {
    // At each slot the kJaCartaForm path is asked before the kETokenForm path.
    for (const char* Form : {kJaCartaForm, kETokenForm}) {
      const std::string Path = SlotPath(Form, Slot);
      if (GetTokenInfo(Path, kInfoSlotName) != Card.FSlotName) continue;
      Card.FReadFrom = kReadByToolkit;
      Card.FSlotID = Slot;
      Card.FDevicePath = Path;
      Card.FSerialNo = GetTokenInfo(Path, kInfoSerial);
      Card.FDeviceName = GetTokenInfo(Path, kInfoDeviceName);
      return true;
    }
  }
  if (ReadETokenByAPDU(Card)) return true;
  // Reached when neither the toolkit nor the card gave an identity; the listed types are kept with
  // no serial.
  return IsListedWithoutToken(Card.FDeviceType);
}

bool TSCardList::ReadETokenByAPDU(TSCard& Card) {
  std::string Serial;
  int32_t Applet = -1;
  LONG Code = 0;
  auto Clear = [&Card]() {
    Card.FSlotID = -1;
    Card.FDevicePath.clear();
    Card.FSerialNo.clear();
    Card.FDeviceName.clear();
  };
  // Failure clears the slot, path, serial and device name, but keeps FReadFrom.
  if (!GetETokenInfoByAPDU(Card.FSlotName, Serial, Applet, Code)) {
    Clear();
    return false;
  }
  Card.FSerialNo = Serial;
  Card.FReadFrom = "apdu " + AppletTypeName(Applet);
  // The card's serial is matched case-insensitively against each slot's toolkit serial to find the
  // path and device name.
  for (int32_t Slot = 0; Slot < kSlotCount; ++Slot) {
    for (const char* Form : {kJaCartaForm, kETokenForm}) {
      const std::string Path = SlotPath(Form, Slot);
      if (Lower(GetTokenInfo(Path, kInfoSerial)) != Lower(Serial)) continue;
      Card.FSlotID = Slot;
      Card.FDevicePath = Path;
      Card.FDeviceName = GetTokenInfo(Path, kInfoDeviceName);
      return true;
    }
  }
  // The serial and "apdu" source stay set, yet false is returned, so ReadETokenInfo still decides
  // by IsListedWithoutToken.
  Card.FSlotID = -1;
  Card.FDevicePath.clear();
  Card.FDeviceName.clear();
  return false;
}

void TSCardList::CheckUnknownToken() {
  // Acts only when exactly one reader is listed, has no serial, and has a type from the
  // IsListedWithoutToken list.
  if (FItems.size() != 1) return;
  TSCard& Card = *FItems.front();
  if (!Card.FSerialNo.empty() || !IsListedWithoutToken(Card.FDeviceType)) return;
  WriteLog("CheckUnknownToken", "Try read info for " + Card.FSlotName + " [" + Card.FDeviceType + "]");
  for (int32_t Slot = 0; Slot < kSlotCount; ++Slot) {
    // The kJaCartaForm path is asked first, and the kETokenForm path of the same slot only when
    // the first gives no serial; the first slot with a serial is adopted.
    std::string Path = SlotPath(kJaCartaForm, Slot);
    std::string Serial = GetTokenInfo(Path, kInfoSerial);
    if (Serial.empty()) {
      Path = SlotPath(kETokenForm, Slot);
      Serial = GetTokenInfo(Path, kInfoSerial);
    }
    if (Serial.empty()) continue;
    Card.FSerialNo = Serial;
    Card.FSlotID = Slot;
    Card.FDevicePath = Path;
    Card.FReadFrom = "unknown";
    Card.FDeviceName = GetTokenInfo(Path, kInfoDeviceName);
    LogCard("CheckUnknownToken", Card);
    return;
  }
}
