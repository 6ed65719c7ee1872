// Reader and token list over scripted PC/SC readers and the toolkit
// stand-in's tokens (folders <MESPRO3_TOKENS>\<WORD><slot>\token.ini with the
// device name, serial number and reader name of the token).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "../DebugLines.h"
#include "MProDLL.h"
#include "SCardInfo.h"
#include "WinSCard.h"

namespace {

using namespace mprotest;

// Select and get-ID commands in hex for the four applet kinds. They serve as keys of the scripted
// replies; adjacent literals are simply joined.
const char kGostSelect[] = "00A404000AA00000044801010106020" "0";
const char kGostGetId[] = "8015100000";
const char kJavaSelect[] = "00A4040007A0000003120202" "00";
const char kJavaGetId[] = "00CA010700";
const char kPkiSelect[] = "00A404000CA0000001644C415345520001";
const char kPkiGetId[] = "80CB011400";
const char kNewSelect[] = "00A4040007A0000001510000" "00";
const char kNewGetId[] = "00CA0046";

// One scripted reader. Replies maps a command in hex to the reply in hex, or to "fail". Connect is
// the code the connect call returns, and "0" lets it connect.
struct TReader {
  std::string Name, Ifd;
  std::map<std::string, std::string> Replies;  // command hex -> reply hex or "fail"
  std::string Connect = "0";
};

// Each test gets a fresh temp folder, and both environment variables point into it before the
// toolkit is loaded. TearDown asks the loaded winscard.dll for its counts of open contexts and
// cards: both must be 0, a missing export gives -1 and fails, and a library that was never loaded
// counts as 0.
class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops the pause between APDU exchanges, so scripts with many commands run quickly.
    SetSCardAPDUPause(0);
    Root = NewTempFolder(L"readers");
    SetEnvironmentVariableW(L"MESPRO3_TOKENS", (Root + L"tokens").c_str());
    SetEnvironmentVariableW(L"SB_SCARD_SCRIPT", (Root + L"script.ini").c_str());
    LoadMProDLL();
    ASSERT_TRUE(MProAllFunctionInited.load()) << "toolkit stand-in not bound";
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"SB_SCARD_SCRIPT", nullptr);
    SetEnvironmentVariableW(L"MESPRO3_TOKENS", nullptr);
    auto Count = [](const char* Name) {
      if (GetModuleHandleW(L"winscard.dll") == nullptr) return 0L;  // never loaded
      auto F = reinterpret_cast<LONG(WINAPI*)()>(GetProcAddress(GetModuleHandleW(L"winscard.dll"), Name));
      return F != nullptr ? F() : -1;
    };
    EXPECT_EQ(Count("StandinOpenContexts"), 0);
    EXPECT_EQ(Count("StandinOpenCards"), 0);
  }
  // Rewrites script.ini each call (trunc), so a later Script replaces the whole reader set. Each
  // reader gets vendor "Vendor<index>" and one command=reply line per scripted reply.
  void Script(const std::vector<TReader>& List) {
    std::ofstream F(Narrow(Root) + "script.ini", std::ios::trunc);
    F << "[readers]\ncount=" << List.size() << "\n";
    for (size_t I = 0; I < List.size(); ++I) {
      F << "[reader" << I << "]\nname=" << List[I].Name << "\nifd=" << List[I].Ifd << "\nvendor=Vendor" << I
        << "\nconnect=" << List[I].Connect << "\n";
      for (auto& [Cmd, Reply] : List[I].Replies) F << Cmd << "=" << Reply << "\n";
    }
  }
  // The folder name, such as PKCS113, gives the path word and the slot number. The "slot" entry
  // holds the name of the reader the token belongs to.
  void Token(const std::string& Folder, const std::string& Reader, const std::string& Serial,
             const std::string& Name) {
    const std::string Dir = Narrow(Root) + "tokens\\" + Folder;
    CreateDirectoryA((Narrow(Root) + "tokens").c_str(), nullptr);
    CreateDirectoryA(Dir.c_str(), nullptr);
    std::ofstream F(Dir + "\\token.ini", std::ios::trunc);
    F << "[token]\nslot=" << Reader << "\nserial=" << Serial << "\nname=" << Name << "\n";
  }
  std::wstring Root;
};

// SplitReaderIndex takes a trailing number only when a space precedes it. Otherwise the name stays
// whole and the number becomes -1, replacing the preset 7. Type 4 falls outside the table and
// names "NONE".
TEST(ReaderUnits, SplitReaderIndexAndAppletTables) {
  struct Case {
    const char* Reader;
    const char* Name;
    int32_t Number;
  } Cases[] = {{"Aktiv Rutoken ECP 0", "Aktiv Rutoken ECP", 0},
               {"Reader 12", "Reader", 12},
               {"Reader", "Reader", -1},
               {"Reader x1", "Reader x1", -1},
               {"Reader ", "Reader ", -1}};
  for (const Case& C : Cases) {
    std::string Name;
    int32_t Number = 7;
    SplitReaderIndex(C.Reader, Name, Number);
    EXPECT_EQ(Name, C.Name) << C.Reader;
    EXPECT_EQ(Number, C.Number) << C.Reader;
  }
  EXPECT_EQ(AppletTypeName(0), "GOST");
  EXPECT_EQ(AppletTypeName(3), "New");
  EXPECT_EQ(AppletTypeName(4), "NONE");
  std::vector<uint8_t> Select, GetId;
  GetAPDUCommands(2, Select, GetId);
  EXPECT_EQ(BytesToLowerHex(Select, 0, Select.size()), "00a404000ca0000001644c415345520001");
  EXPECT_EQ(BytesToLowerHex(GetId, 0, GetId.size()), "80cb011400");
  GetAPDUCommands(3, Select, GetId);
  EXPECT_EQ(GetId.size(), 4u);
  // Never past the end.
  EXPECT_EQ(BytesToLowerHex({0xAB, 0x01}, 1, 8), "01");
  // The first value lands in the high 16 bits, ORed with the second: 0x7FFF and 3 give 0x7FFF0003.
  EXPECT_EQ(SCardAttrValue(0x7FFF, 3), 0x7FFF0003u);
}

TEST_F(Readers, RutokenSlotsPathsAndSerials) {
  // Reader 1: an ECP token answering on toolkit slot 3. Reader 2: a Rutoken
  // with no answering slot keeps the number of its name. Reader 3: no number,
  // no slot: the path is formed with -1.
  Script({{"Aktiv Rutoken ECP 1", "Rutoken ECP", {}},
          {"Aktiv Rutoken lite 4", "x", {}},
          {"Rutoken Reader", "x", {}}});
  // The device name is given here as UTF-8 bytes, and the list is expected to hold it as 8-bit
  // text, as the last check shows.
  Token("PKCS113", "Aktiv Rutoken ECP 1", "00AB12", "Rutoken ECP \xD0\x9A");
  // Passes the already loaded toolkit handle, instead of the list loading the toolkit itself as in
  // the last test.
  TSCardList List(MProDLLHandle());
  int32_t Code = -1;
  // Code 0 means every reader connected.
  ASSERT_TRUE(List.ReadSlotsInfo(Code));
  EXPECT_EQ(Code, 0);
  ASSERT_EQ(List.Count(), 3);
  struct Want {
    const char* Path;
    int32_t Slot;
    const char* Serial;
    const char* Reader;
  } Wants[] = {{"PKCS113:\\RTPKCS11ECP\\", 3, "00AB12", "Aktiv Rutoken ECP"},
               {"RUTOKEN4:\\", 4, "", "Aktiv Rutoken lite"},
               {"RUTOKEN-1:\\", -1, "", "Rutoken Reader"}};
  for (int32_t I = 0; I < 3; ++I) {
    TSCard& C = List.Items(I);
    EXPECT_EQ(C.FDevicePath, Wants[I].Path) << I;
    EXPECT_EQ(C.FSlotID, Wants[I].Slot) << I;
    EXPECT_EQ(C.FSerialNo, Wants[I].Serial) << I;
    EXPECT_EQ(C.FReaderName, Wants[I].Reader) << I;
    // Serials for Rutoken readers come from the toolkit's token data, not from APDU exchanges, so
    // all three report mespro2.dll as their source.
    EXPECT_EQ(C.FReadFrom, "mespro2.dll");
    EXPECT_EQ(C.FVendorName, "Vendor" + std::to_string(I));
  }
  // The device name is UTF-8 in the toolkit, 8-bit text here.
  EXPECT_EQ(List.Items(0).FDeviceName, WideToAnsi(L"Rutoken ECP \x041A"));
}

// Four readers are scripted and three are listed: the "Generic" reader with no token is left out.
// Reader B has both an ETOKEN1 and a PKCS111 token, and the list shows the PKCS11 path with the
// JCPKCS11 folder.
TEST_F(Readers, ETokenPathFormsAndTheDeviceTypeRule) {
  // Slot 0 answers only under the ETOKEN form; slot 1 under both, where the
  // PKCS11 form wins. A JaCarta reader with no token is still listed.
  Script({{"eToken A 0", "eToken", {}}, {"eToken B 0", "eToken", {}}, {"JC Reader", "JaCarta", {}},
          {"Other Reader", "Generic", {}}});
  Token("ETOKEN0", "eToken A 0", "1234", "eToken PRO");
  Token("PKCS111", "eToken B 0", "5678", "JaCarta GOST");
  Token("ETOKEN1", "eToken B 0", "5678", "eToken B");
  TSCardList List(MProDLLHandle());
  int32_t Code = -1;
  ASSERT_TRUE(List.ReadSlotsInfo(Code));
  ASSERT_EQ(List.Count(), 3);
  EXPECT_EQ(List.Items(0).FDevicePath, "ETOKEN0:\\");
  EXPECT_EQ(List.Items(0).FSerialNo, "1234");
  EXPECT_EQ(List.Items(1).FDevicePath, "PKCS111:\\JCPKCS11\\");
  EXPECT_EQ(List.Items(1).FSlotID, 1);
  // A JaCarta reader with no token keeps its reader name, slot -1, and an empty serial and path.
  EXPECT_EQ(List.Items(2).FSlotName, "JC Reader");
  EXPECT_EQ(List.Items(2).FSlotID, -1);
  EXPECT_EQ(List.Items(2).FSerialNo, "");
  EXPECT_EQ(List.Items(2).FDevicePath, "");
}

// Traced: the Java reply 0102030405060708 gives bytes 5 to 8 as 05060708, and the GOST reply
// AA0102030405060708 before 9000 gives 0102030405060708. Both tokens name another reader, so they
// are matched by serial alone. The New card's serial 11223344556677ff is read and logged, but no
// token has it, so only two cards are listed.
TEST_F(Readers, SerialsReadFromTheCardByApplet) {
  // Java applet: bytes 5 to 8 of a ten-byte reply. GOST applet: the 8 bytes
  // before the status word. A New-applet card whose serial no toolkit slot
  // knows is not listed.
  Script({{"Java Card 0", "eToken", {{kGostSelect, "6A82"}, {kJavaSelect, "9000"}, {kJavaGetId, "0102030405060708" "9000"}}},
          {"Gost Card 0", "eToken", {{kGostSelect, "9000"}, {kGostGetId, "AA0102030405060708" "9000"}}},
          {"New Card 0", "eToken",
           {{kGostSelect, "fail"}, {kJavaSelect, "6A82"}, {kPkiSelect, "9000"}, {kPkiGetId, "6A82"},
            {kNewSelect, "9000"}, {kNewGetId, "11223344556677FF9000"}}}});
  Token("ETOKEN2", "elsewhere", "05060708", "Java token");
  Token("PKCS115", "elsewhere", "0102030405060708", "Gost token");
  DebugLines Log;
  TSCardList List(MProDLLHandle());
  int32_t Code = -1;
  ASSERT_TRUE(List.ReadSlotsInfo(Code));
  ASSERT_EQ(List.Count(), 2);
  EXPECT_EQ(List.Items(0).FSerialNo, "05060708");
  EXPECT_EQ(List.Items(0).FReadFrom, "apdu Java");
  EXPECT_EQ(List.Items(0).FDevicePath, "ETOKEN2:\\");
  EXPECT_EQ(List.Items(0).FDeviceName, "Java token");
  EXPECT_EQ(List.Items(1).FSerialNo, "0102030405060708");
  EXPECT_EQ(List.Items(1).FReadFrom, "apdu GOST");
  EXPECT_EQ(List.Items(1).FDevicePath, "PKCS115:\\JCPKCS11\\");
  EXPECT_TRUE(Log.Has(L"Get_eTokenID: READ TOKEN ID=11223344556677ff"));
  // A "fail" reply shows up as a nonzero ErrorCode with StatusCode 0.
  EXPECT_TRUE(Log.Has(L"[GetETokenSerial]: GetResponseFromCard select_apdu(GOST) ErrorCode=-2146435053, StatusCode=0"));
  // Status 6A82 is logged in decimal as 27266.
  EXPECT_TRUE(Log.Has(L"[GetETokenSerial]: GetResponseFromCard get_id_apdu(PKI) ErrorCode=0, StatusCode=27266"));
}

// No case yields a serial: a Java reply with 2 or 7 data bytes, a GOST reply with only the status,
// an odd hex length, an empty reply, or a single byte. A "Generic" reader without a serial is not
// listed, so Count stays 0.
TEST_F(Readers, ShortRepliesGiveNoSerial) {
  // Status 9000 with fewer bytes than the serial needs: no serial, no read
  // beyond the reply.
  struct Case {
    const char* Select;
    const char* GetId;
    const char* Reply;
  } Cases[] = {{kJavaSelect, kJavaGetId, "01029000"},
               {kJavaSelect, kJavaGetId, "010203040506079000"},
               {kGostSelect, kGostGetId, "9000"},
               {kGostSelect, kGostGetId, "01020304050607089"},
               {kGostSelect, kGostGetId, ""},
               {kGostSelect, kGostGetId, "90"}};
  for (const Case& C : Cases) {
    Script({{"Card 0", "Generic", {{C.Select, "9000"}, {C.GetId, C.Reply}}}});
    TSCardList List(MProDLLHandle());
    int32_t Code = -1;
    ASSERT_TRUE(List.ReadSlotsInfo(Code));
    EXPECT_EQ(List.Count(), 0) << C.Reply;
  }
}

TEST_F(Readers, DamagedCardRepliesNeverCrash) {
  // Seeded, bounded: damaged copies of a real GOST reply and select answer.
  std::mt19937 Rng(20261215);
  const std::string Good = "AA01020304050607089000";
  for (int Round = 0; Round < 60; ++Round) {
    std::string Reply = Good;
    switch (Rng() % 3) {
      // Truncates to an even length from 0 to 20 hex digits: Good has 22 digits, 22/2 is 11, and
      // 0..10 doubled gives that range. The reply always ends up shorter than Good.
      case 0: Reply.resize((Rng() % (Good.size() / 2)) * 2); break;
      case 1: Reply[Rng() % Reply.size()] = "0123456789ABCDEF"[Rng() % 16]; break;
      // Appends up to 299 "FF" bytes after the status word.
      default: for (int I = 0, N = static_cast<int>(Rng() % 300); I < N; ++I) Reply += "FF";
    }
    // One round in four also damages the select answer. Otherwise the select succeeds and only the
    // get-ID reply is damaged.
    Script({{"Card 0", "ifdh", {{kGostSelect, Rng() % 4 ? "9000" : Reply}, {kGostGetId, Reply}}}});
    TSCardList List(MProDLLHandle());
    int32_t Code = -1;
    ASSERT_TRUE(List.ReadSlotsInfo(Code));
    ASSERT_EQ(List.Count(), 1);  // an "ifdh" reader is listed in any case
    // A serial, when one is read at all, is at most eight bytes, printed as 16 hex digits.
    EXPECT_LE(List.Items(0).FSerialNo.size(), 16u);
  }
}

// The first reader connects with the default "0", and the second returns the given code.
// ReadSlotsInfo still returns true, Code carries that last failing code, and only the connected
// reader is listed.
TEST_F(Readers, FailuresAndTheLastConnectCode) {
  // Two readers where only the first connects: True with the second's code.
  Script({{"Aktiv Rutoken 0", "x", {}}, {"Gone Reader 1", "x", {}, "-2146435060"}});
  TSCardList List(MProDLLHandle());
  int32_t Code = 0;
  ASSERT_TRUE(List.ReadSlotsInfo(Code));
  EXPECT_EQ(Code, -2146435060);
  EXPECT_EQ(List.Count(), 1);
  // No readers at all: the listing's PC/SC code.
  Script({});
  EXPECT_FALSE(List.ReadSlotsInfo(Code));
  EXPECT_EQ(Code, static_cast<int32_t>(0x8010002E));
  EXPECT_EQ(List.Count(), 0);
}

// When the only card has no token for its reader, the list probes for an unknown token. It takes
// the ETOKEN6 token even though that token names another reader, the slot 6 comes from the folder
// name, and the source is "unknown".
TEST_F(Readers, UnknownTokenProbeOfTheOnlyCard) {
  Script({{"JC 0", "JaCarta", {}}});
  Token("ETOKEN6", "not this reader", "77", "Found by probe");
  DebugLines Log;
  TSCardList List(MProDLLHandle());
  int32_t Code = -1;
  ASSERT_TRUE(List.ReadSlotsInfo(Code));
  ASSERT_EQ(List.Count(), 1);
  EXPECT_EQ(List.Items(0).FSerialNo, "77");
  EXPECT_EQ(List.Items(0).FReadFrom, "unknown");
  EXPECT_EQ(List.Items(0).FDevicePath, "ETOKEN6:\\");
  EXPECT_EQ(List.Items(0).FSlotID, 6);
  EXPECT_TRUE(Log.Has(L"[TSCardList.CheckUnknownToken]: Try read info for JC 0 [JaCarta]"));
}

TEST_F(Readers, ListLoadingTheToolkitItself) {
  Script({{"Aktiv Rutoken 2", "x", {}}});
  Token("RUTOKEN2", "Aktiv Rutoken 2", "42", "ru");
  // The default constructor loads the toolkit on its own, so IsAllFunctionInited must be checked
  // before use.
  TSCardList List;
  ASSERT_TRUE(List.IsAllFunctionInited());
  int32_t Code = -1;
  ASSERT_TRUE(List.ReadSlotsInfo(Code));
  ASSERT_EQ(List.Count(), 1);
  EXPECT_EQ(List.Items(0).FSerialNo, "42");
}

}  // namespace

namespace {

// The binding object's token operations over the same readers and tokens.
class TokenLines : public Readers {
 protected:
  // EXPECT rather than ASSERT: the object is returned even when the check fails, and the failure
  // message shows the status.
  std::unique_ptr<TMProDLL> Binding(const TMProSecKeysParams& P = TMProSecKeysParams{}) {
    auto B = std::make_unique<TMProDLL>(P);
    int32_t Status = 0;
    EXPECT_TRUE(B->CheckInitialized(Status)) << Status;
    return B;
  }
};

TEST_F(TokenLines, LinesOfAllTokensOrOfOneSerial) {
  Script({{"Aktiv Rutoken ECP 0", "Rutoken ECP", {}}, {"eToken, Reader 0", "eToken", {}}});
  Token("PKCS110", "Aktiv Rutoken ECP 0", "00AbC1", "Rutoken ECP");
  Token("ETOKEN1", "eToken, Reader 0", "77", "My token, A");
  auto B = Binding();
  std::string Info;
  int32_t Code = -1;
  ASSERT_EQ(B->GetTokensInfo(Info, Code, ""), 0);
  EXPECT_EQ(Code, 0);
  // One line per token, each ending with ";": serial, ifd name, device name, path, slot, and
  // reader name without its index. Text is form-encoded, with a space as "+" and ",", ":" and "\\"
  // as lowercase %2c, %3a and %5c, so "My token, A" becomes "My+token%2c+A".
  EXPECT_EQ(Info,
            "00AbC1,Rutoken+ECP,Rutoken+ECP,PKCS110%3a%5cRTPKCS11ECP%5c,0,Aktiv+Rutoken+ECP;"
            "77,eToken,My+token%2c+A,ETOKEN1%3a%5c,1,eToken%2c+Reader;");
  // Case and leading zeros of the serial asked for do not matter.
  for (const char* Serial : {"abc1", "000ABC1"}) {
    ASSERT_EQ(B->GetTokensInfo(Info, Code, Serial), 0);
    EXPECT_EQ(Info, "00AbC1,Rutoken+ECP,Rutoken+ECP,PKCS110%3a%5cRTPKCS11ECP%5c,0,Aktiv+Rutoken+ECP;") << Serial;
  }
  // A serial that matches no token returns 0 with an empty text.
  ASSERT_EQ(B->GetTokensInfo(Info, Code, "5"), 0);
  EXPECT_EQ(Info, "");
  // No readers: -129 with the PC/SC code.
  Script({});
  DebugLines Log;
  // With no readers the call returns -129, and Code holds the reader listing's code.
  EXPECT_EQ(B->GetTokensInfo(Info, Code, ""), -129);
  EXPECT_EQ(Code, static_cast<int32_t>(0x8010002E));
}

TEST_F(TokenLines, KeyDeviceSerialAndSlotChecks) {
  Script({{"Aktiv Rutoken ECP 0", "Rutoken ECP", {}}});
  Token("PKCS112", "Aktiv Rutoken ECP 0", "0012ab", "Rutoken ECP");
  // A key on disk: the disk line, no toolkit question.
  TMProSecKeysParams Disk;
  Disk.IniSecDir = L"C:\\keys\\a b";
  auto B = Binding(Disk);
  std::string Info, Serial = "x";
  int32_t Code = -1;
  ASSERT_EQ(B->GetKeyDeviceInfo(Info, Code), 0);
  // A key on disk gives an empty serial, DISK, the encoded folder twice, slot 0 and DISK. It also
  // gives an empty token ID with result 0.
  EXPECT_EQ(Info, ",DISK,C%3a%5ckeys%5ca+b,C%3a%5ckeys%5ca+b,0,DISK;");
  EXPECT_EQ(B->GetTokenID(Serial), 0);
  EXPECT_EQ(Serial, "");
  // The token serial check: leading zeros and case do not matter.
  struct Case {
    const char* Given;
    int32_t Want;
  } Cases[] = {{"12AB", 0}, {"0012ab", 0}, {"012Ab", 0}, {"12ac", -131}, {"", 0}};
  for (const Case& C : Cases) {
    std::string Id = C.Given;
    EXPECT_EQ(B->CheckSecretKeyDeviceID("PKCS11", "PKCS112:\\RTPKCS11ECP\\", Id, true), C.Want) << C.Given;
    if (*C.Given == 0) {
      EXPECT_EQ(Id, "12ab");
    }
  }
  std::string Empty;
  // Slot 9 has no token. An empty serial is accepted without asking, but any given serial fails.
  EXPECT_EQ(B->CheckSecretKeyDeviceID("PKCS11", "PKCS119:\\x", Empty, false), 0);  // nothing asked
  std::string Some = "1";
  EXPECT_NE(B->CheckSecretKeyDeviceID("PKCS11", "PKCS119:\\x", Some, false), 0);   // no token there
  // The slot of a new key by the reader name.
  struct Slot {
    const char* Name;
    const char* Path;
    bool Found;
    const char* After;
  } Slots[] = {{"rutoken ecp", "PKCS11:\\RTPKCS11ECP\\k", true, "PKCS112:\\RTPKCS11ECP\\k"},
               {"", "PKCS11:\\k", true, "PKCS11:\\k"},
               {"Rutoken", "C:\\keys", true, "C:\\keys"},
               {"Rutoken", "PKCS115:\\k", true, "PKCS115:\\k"},
               {"JaCarta", "PKCS11:\\k", false, "PKCS11:\\k"}};
  for (const Slot& S : Slots) {
    std::string Path = S.Path;
    EXPECT_EQ(B->DetectTokenSlotForNewPSE(S.Name, Path), S.Found) << S.Name << S.Path;
    EXPECT_EQ(Path, S.After) << S.Name << S.Path;
  }
}

TEST_F(TokenLines, HardwareDigestFlagAndReader) {
  Token("PKCS113", "SafeTech SafeTouch 0", "1", "ST");
  Token("PKCS114", "Aktiv Rutoken ECP 0", "2", "RT");
  TMProSecKeysParams P;
  auto B = Binding(P);
  struct Reader {
    const wchar_t* Path;
    int32_t Want;
  } Readers[] = {{L"PKCS113:\\x", 0}, {L"pkcs114:\\x", -9}, {L"PKCS119:\\x", 0}, {L"ETOKEN4:\\x", 0}};
  for (const Reader& R : Readers) EXPECT_EQ(B->CheckSafeTouchReader(R.Path), R.Want) << Narrow(R.Path);
  // Bit 4 of the PKCS #7 flags follows the setting; other bits stay.
  struct Flag {
    uint32_t Before;
    bool On;
    uint32_t After;
  } Flags[] = {{0x1, true, 0x5}, {0x5, true, 0x5}, {0x5, false, 0x1}, {0x0, false, 0x0}};
  // The PKCS #7 flags live in the loaded toolkit, not in the binding object, so they are saved
  // here and restored after the loop.
  const uint32_t Saved = MPro.FGetPKCS7Flags();
  for (const Flag& F : Flags) {
    MPro.FSetPKCS7Flags(F.Before);
    P.UseHardwareDigest = F.On;
    B->SetParams(P);
    EXPECT_EQ(B->SyncHardwareDigestFlag(), 0);
    EXPECT_EQ(MPro.FGetPKCS7Flags(), F.After) << F.Before << F.On;
  }
  MPro.FSetPKCS7Flags(Saved);
}

}  // namespace
