// Certificates, CRLs, folders and reports of TMPro2xCryptoEngine: other
// parties' certificates in the certificates folder and the binding's public
// cache, CA certificates, revocation lists, the folders of a new subscriber,
// and the text reports of certificates and requests.
//
// UIDs name files here (u.cer, u.pem and their numbered backups u.NNN); a
// UID that would name a file outside its folder is refused. Every backup gets
// a number of its own, so including a certificate never overwrites an older
// one.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ExtLibs.h"
#include "RGenUtil.h"
#include "ce_mpro.h"
#include "ce_mpro_files.h"

using namespace mprofiles;

namespace {

// Method names handed to Guarded: when an exception escapes an operation, the failure text becomes
// "TMPro2xCryptoEngine." + name + ": " followed by the exception's class and message, and the
// operation returns -102.
const wchar_t kOpUpdateCertCashByBuffer[] = L"UpdateCertCashByBuffer";
const wchar_t kOpUpdateCertCashByFile[] = L"UpdateCertCashByFile";
const wchar_t kOpInternalIncludePublicKey[] = L"InternalIncludePublicKey";
const wchar_t kOpIncludePublicKey[] = L"IncludePublicKey";
const wchar_t kOpIncludePublicKeyTransfer[] = L"IncludePublicKeyTransfer";
const wchar_t kOpIncludeCACertificateFromTransfer[] = L"IncludeCACertificateFromTransfer";
const wchar_t kOpUpdateCertificateCash[] = L"UpdateCertificateCash";
const wchar_t kOpRemoveCertificate[] = L"RemoveCertificate";
const wchar_t kOpIncludeCRL[] = L"IncludeCRL";
const wchar_t kOpCreateDirStructure[] = L"CreateDirStructure";
const wchar_t kOpGetReport[] = L"GetReport";
const wchar_t kOpGetReportByFile[] = L"GetReportByFile";
const wchar_t kOpGetReportByTransfer[] = L"GetReportByTransfer";

// GetReport with no UID reads a file of this name from the folder of the "current certificate"
// parameter.
const wchar_t kTempCertificateName[] = L"Tmp_cert.pem";
// What GetCryptoParamValue hands out of a parameter.
constexpr size_t kParamValueChars = 259;

// True only for an existing entry that is not a directory, so a folder that carries a
// certificate's name counts as no file.
bool FileExistsW(const std::wstring& Path) {
  const DWORD A = GetFileAttributesW(Path.c_str());
  return A != INVALID_FILE_ATTRIBUTES && !(A & FILE_ATTRIBUTE_DIRECTORY);
}

// Returns AddSlash's result for Dir as a new string and leaves the argument as it is.
std::wstring WithSlash(const std::wstring& Dir) {
  std::wstring R;
  AddSlash(Dir, R);
  return R;
}

// Drops one trailing backslash ("C:\ca\" gives "C:\ca"), for the calls that want a folder without
// it; an empty string stays empty.
std::wstring WithoutSlash(std::wstring Dir) {
  if (!Dir.empty() && Dir.back() == L'\\') Dir.pop_back();
  return Dir;
}

// The folder of a file path with its trailing "\" (empty without one).
std::wstring FolderOf(const std::wstring& Path) {
  // The last "\", "/" or ":" ends the folder: "C:\k\self.cer" gives "C:\k\", "C:self.cer" gives
  // "C:", and a bare "self.cer" gives an empty folder.
  const size_t At = Path.find_last_of(L"\\/:");
  return At == std::wstring::npos ? std::wstring() : Path.substr(0, At + 1);
}

// True when both paths name the same file (full paths, case ignored).
bool SameFile(const std::wstring& A, const std::wstring& B) {
  // Both paths are made full first, so "a\..\b.cer" and "b.cer" match. A result of 0 means the
  // call failed, and one at or above the buffer size means the path did not fit; either gives
  // false.
  wchar_t FA[MAX_PATH * 2], FB[MAX_PATH * 2];
  const DWORD LA = GetFullPathNameW(A.c_str(), MAX_PATH * 2, FA, nullptr);
  const DWORD LB = GetFullPathNameW(B.c_str(), MAX_PATH * 2, FB, nullptr);
  if (LA == 0 || LB == 0 || LA >= MAX_PATH * 2 || LB >= MAX_PATH * 2) return false;
  return CompareStringOrdinal(FA, -1, FB, -1, TRUE) == CSTR_EQUAL;
}

// Moves a file without replacing one that is there already.
bool MoveKeeping(const std::wstring& From, const std::wstring& To) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when To exists. MOVEFILE_COPY_ALLOWED lets it
  // cross volumes as a copy followed by a delete.
  return MoveFileExW(From.c_str(), To.c_str(), MOVEFILE_COPY_ALLOWED) != FALSE;
}

// u.pem and u.cer of Dir, when they exist, become backups u.NNN, each with a
// number of its own (the next free one when it is moved). Keep, when it is
// one of them, stays where it is. False when a move failed.
bool BackUpCertificateFiles(const std::wstring& Dir, const std::wstring& UID, const std::wstring& Keep) {
  // GetLastFileNumber is asked again for each extension, so a .cer moved after a .pem sees the
  // .pem's backup. A failed move only clears Ok; the other extension is still tried.
  bool Ok = true;
  for (const wchar_t* Ext : {L".pem", L".cer"}) {
    const std::wstring Old = Dir + UID + Ext;
    if (!FileExistsW(Old) || (!Keep.empty() && SameFile(Old, Keep))) continue;
    std::wstring Number;
    ZeroPadNumber3(GetLastFileNumber(Dir, UID), Number);
    if (!MoveKeeping(Old, Dir + UID + L"." + Number)) Ok = false;
  }
  return Ok;
}

// The number of the next revocation list of Dir: one more than the highest
// number of its files "crl" + number + ".crl", 0 when there is none.
int32_t NextCRLNumber(const std::wstring& Dir) {
  // Highest starts at -1, so a folder with no numbered list gives 0. "crl12.crl" reads 12 and
  // gives 13. "crl.crl" (dot at 3) and "crlA.crl" are skipped, and only the text before the first
  // dot counts. No digit is added once V passes 100000000, so V stays below 1000000010 and the
  // result fits in int32_t.
  int64_t Highest = -1;
  EnumDirectory(WithSlash(Dir) + L"crl*.crl", [&](const WIN32_FIND_DATAW& Fd) {
    if (Fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return;
    const std::wstring N = Fd.cFileName;
    const size_t Dot = N.find(L'.');
    if (Dot == std::wstring::npos || Dot <= 3) return;
    int64_t V = 0;
    for (size_t I = 3; I < Dot; ++I) {
      if (N[I] < L'0' || N[I] > L'9' || V > 100000000) return;
      V = V * 10 + (N[I] - L'0');
    }
    if (V > Highest) Highest = V;
  });
  return static_cast<int32_t>(Highest + 1);
}

// A report into the host's buffer: at most GetMaxReportSize characters and
// a terminator.
void CopyReport(const std::wstring& Text, wchar_t* Report, int32_t Max) {
  // Report needs room for Max + 1 characters. A 10-character text with Max 4 copies 4 characters
  // and puts the terminator at index 4.
  const size_t N = Text.size() < static_cast<size_t>(Max) ? Text.size() : static_cast<size_t>(Max);
  if (N > 0) std::memcpy(Report, Text.data(), N * sizeof(wchar_t));
  Report[N] = L'\0';
}

// Reads a certificate or request file whole, with a zero behind its bytes;
// false when it cannot be read or is larger than a certificate may be.
bool ReadCertificateFile(const std::wstring& FileName, std::vector<uint8_t>& Buf, int32_t& Size) {
  // The buffer is one byte larger than the limit and starts zeroed, so a zero always follows the
  // data. That zero lets GetReportByFile hand the buffer to IsRequestText as text. An empty file
  // is refused.
  Buf.assign(static_cast<size_t>(kMProMaxCertificateLength) + 1, 0);
  Size = kMProMaxCertificateLength;
  return ReadFileToBuffer(FileName, Buf.data(), Size) && Size >= 1;
}

}  // namespace

// Refuses the empty name, "." and "..", control characters, path separators, the drive colon and
// wildcard characters. Any name that passes stays inside the folder when joined as Dir + UID +
// ".cer"; for example "..\x" fails on its backslash.
bool mprofiles::IsFileNameUID(const std::wstring& UID) {
  if (UID.empty() || UID == L"." || UID == L"..") return false;
  for (const wchar_t C : UID) {
    if (C < 0x20) return false;
    switch (C) {
      case L'\\': case L'/': case L':': case L'*': case L'?':
      case L'"': case L'<': case L'>': case L'|':
        return false;
      default:
        break;
    }
  }
  return true;
}

// ---- Internal routines ----

int32_t TMPro2xCryptoEngine::GetUIDByCertFile(const std::wstring& FileName, std::wstring& UID) {
  // UID is cleared first, so a caller that ignores the code sees an empty UID on failure. This
  // routine runs outside the operation guard.
  UID.clear();
  TMProDLL* B = nullptr;
  const int32_t Code = GetBinding(B, false);
  if (Code != 0) return Code;
  const int32_t R = B->GetUIDByCertFile(FileName, UID);
  if (R != 0) PrintEngineDetailErrors(*B);
  return R;
}

int32_t TMPro2xCryptoEngine::UpdateCertCashByBuffer(const void* CertBuffer, int32_t CertSize) {
  // The argument check comes before the guard, so -101 stores no failure text. B is declared
  // outside the lambda so the binding's detailed errors can still be printed after the guard,
  // whenever GetBinding set it.
  if (CertBuffer == nullptr || CertSize < 1) return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpUpdateCertCashByBuffer, [&]() -> int32_t {
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    return B->ReloadCertificate(CertBuffer, CertSize);
  });
  if (Result != 0 && B != nullptr) PrintEngineDetailErrors(*B);
  return Result;
}

int32_t TMPro2xCryptoEngine::UpdateCertCashByFile(const std::wstring& FileName) {
  // The buffer is exactly the certificate limit, and the bytes go on through
  // UpdateCertCashByBuffer, which has its own guard and its own detail print.
  return Guarded(kOpUpdateCertCashByFile, [&]() -> int32_t {
    if (!FileExistsW(FileName)) return kNoCertificateFile;
    std::vector<uint8_t> Buf(static_cast<size_t>(kMProMaxCertificateLength));
    int32_t Size = kMProMaxCertificateLength;
    // A larger file is refused whole, never cut to the buffer.
    if (!ReadFileToBuffer(FileName, Buf.data(), Size) || Size < 1) return kFileError;
    return UpdateCertCashByBuffer(Buf.data(), Size);
  });
}

int32_t TMPro2xCryptoEngine::InternalIncludePublicKey(const std::wstring& Dir, const std::wstring& FileName,
                                                      bool MoveFile) {
  // The UID is read from the file through the binding and must name a file. Older u.pem and u.cer
  // become backups, the file lands as Dir + UID + ".cer" (moved or copied), and only then is it
  // loaded into the binding's public cache.
  return Guarded(kOpInternalIncludePublicKey, [&]() -> int32_t {
    if (!FileExistsW(FileName)) return kNoCertificateFile;
    std::wstring UID;
    const int32_t Code = GetUIDByCertFile(FileName, UID);
    if (Code != 0) return Code;
    if (!IsFileNameUID(UID)) return kBadUIDName;
    const std::wstring Target = Dir + UID + L".cer";
    // A file that is already the UID's certificate file stays as it is.
    const bool InPlace = SameFile(FileName, Target);
    // InPlace passes Target as Keep, so the file being included is not backed up away from itself.
    int32_t Result = BackUpCertificateFiles(Dir, UID, InPlace ? Target : std::wstring()) ? 0 : kFileError;
    if (!InPlace) {
      // A backup that failed leaves the older file there; it is not replaced.
      bool Ok = !FileExistsW(Target);
      // With MoveFile the source is gone after success; otherwise it stays and a copy is made.
      if (Ok) Ok = MoveFile ? MoveKeeping(FileName, Target) : CopyFileContents(FileName, Target);
      if (!Ok) Result = kFileError;
    }
    // A failed backup stops the routine before the cache load, even when the new file was already
    // placed.
    if (Result != 0) return Result;
    return UpdateCertCashByFile(Target);
  });
}

// ---- Operations ----

int32_t TMPro2xCryptoEngine::IncludePublicKey(const wchar_t* aFileName) {
  // The certificate folder parameter is trimmed, its root macro expanded and a slash added.
  // MoveFile is true, so the host's file is moved into that folder.
  if (aFileName == nullptr) return kBadArgument;
  return Guarded(kOpIncludePublicKey, [&]() -> int32_t {
    const std::wstring Dir = ExpandRootMacroWithSlash(TrimBlanks(Param(kMpCertDir)));
    return InternalIncludePublicKey(Dir, ExpandRootMacro(aFileName), true);
  });
}

// Delegates to IncludePublicKey with the expanded name, so the file is moved into the certificate
// folder the same way.
int32_t TMPro2xCryptoEngine::IncludePublicEncodeKey(const wchar_t* aFileName) {
  if (aFileName == nullptr) return kBadArgument;
  const std::wstring Expanded = ExpandRootMacro(aFileName);
  return IncludePublicKey(Expanded.c_str());
}

// With no certificate folder, the transfer's block only goes into the binding's cache and no file
// is written. Otherwise it is saved as a temporary crtNNNNN.cer, renamed to its UID's .cer and
// then loaded.
int32_t TMPro2xCryptoEngine::IncludePublicKeyTransfer(char* aPublicKeyTransfer) {
  if (aPublicKeyTransfer == nullptr) return kBadArgument;
  return Guarded(kOpIncludePublicKeyTransfer, [&]() -> int32_t {
    const std::wstring Dir = ExpandRootMacroWithSlash(TrimBlanks(Param(kMpCertDir)));
    if (Dir.empty()) {
      TPublicKeyBlockFields Block;
      const int32_t Read = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, Block);
      if (Read != 0) return Read;
      return UpdateCertCashByBuffer(Block.Data.data(), static_cast<int32_t>(Block.Data.size()));
    }
    std::wstring Number;
    ZeroPadNumber5(GetNextFileNumber(Dir, L"crt*.*"), Number);
    const std::wstring Temp = Dir + L"crt" + Number + L".cer";
    // A temporary name already taken is not written over.
    if (FileExistsW(Temp)) return kFileError;
    const int32_t Saved = SaveTransferContent(Dir, aPublicKeyTransfer, L"crt" + Number + L".cer");
    if (Saved != 0) return Saved;
    // SaveTransferContent returned 0, yet the file is checked again before its UID is read.
    if (!FileExistsW(Temp)) return kNoTransferFile;
    std::wstring UID;
    const int32_t Code = GetUIDByCertFile(Temp, UID);
    if (Code != 0) return Code;
    if (!IsFileNameUID(UID)) {
      DeleteFileW(Temp.c_str());
      return kBadUIDName;
    }
    if (!BackUpCertificateFiles(Dir, UID, std::wstring())) return kFileError;
    const std::wstring Target = Dir + UID + L".cer";
    // MoveKeeping never replaces a file, so an existing u.cer makes the move fail with kFileError.
    if (!MoveKeeping(Temp, Target)) return kFileError;
    return UpdateCertCashByFile(Target);
  });
}

// The CA folder comes from the built key parameters. The certificate is stored as ca.cer, or as
// caNNNNN.cer when that name is taken, and the binding's cache is then cleared.
int32_t TMPro2xCryptoEngine::IncludeCACertificateFromTransfer(char* aPublicKeyTransfer) {
  if (aPublicKeyTransfer == nullptr) return kBadArgument;
  return Guarded(kOpIncludeCACertificateFromTransfer, [&]() -> int32_t {
    TMProSecKeysParams P;
    BuildKeysParams(P);
    const std::wstring Dir = P.CADir;
    // CreateDirectoryW makes only the last folder level. When a parent is missing, the folder is
    // still absent and the next check gives kFileError.
    if (!Dir.empty() && !DirectoryExists(Dir)) CreateDirectoryW(WithoutSlash(Dir).c_str(), nullptr);
    if (Dir.empty() || !DirectoryExists(Dir)) return kFileError;
    TPublicKeyBlockFields Block;
    const int32_t Read = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, Block);
    if (Read != 0) return Read;
    std::wstring Name = WithSlash(Dir) + L"ca.cer";
    if (FileExistsW(Name)) {
      std::wstring Number;
      ZeroPadNumber5(GetNextFileNumber(Dir, L"ca*.cer"), Number);
      Name = WithSlash(Dir) + L"ca" + Number + L".cer";
    }
    // A CA certificate already stored under the name is kept.
    const bool Written = !FileExistsW(Name) &&
                         WriteBufferToFile(Name, Block.Data.data(), static_cast<int32_t>(Block.Data.size()));
    // ResetAllKeys runs whether or not the write succeeded.
    ResetAllKeys();
    return Written ? 0 : kFileError;
  });
}

// A UID already in the binding's public store needs nothing more. The file-name check comes only
// after that lookup, so any UID text can still be found in the store. Otherwise u.pem is preferred
// over u.cer, and when neither exists UpdateCertCashByFile reports kNoCertificateFile.
int32_t TMPro2xCryptoEngine::UpdateCertificateCash(const wchar_t* aUID) {
  if (aUID == nullptr || aUID[0] == L'\0') return kBadArgument;
  return Guarded(kOpUpdateCertificateCash, [&]() -> int32_t {
    TMProDLL* B = nullptr;
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    const std::wstring UID(aUID);
    if (B->CertStorePub.IsCertificateExists(UID)) return 0;
    if (!IsFileNameUID(UID)) return kBadUIDName;
    const std::wstring Dir = ExpandRootMacroWithSlash(TrimBlanks(Param(kMpCertDir)));
    const std::wstring Pem = Dir + UID + L".pem";
    return UpdateCertCashByFile(FileExistsW(Pem) ? Pem : Dir + UID + L".cer");
  });
}

int32_t TMPro2xCryptoEngine::RemoveCertificate(wchar_t* UID) {
  if (UID == nullptr || UID[0] == L'\0') return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpRemoveCertificate, [&]() -> int32_t {
    // The own UID is read into a buffer of GetMaxUIDLength characters plus a terminator; removing
    // it is refused with kOwnCertificate.
    std::vector<wchar_t> Own(static_cast<size_t>(GetMaxUIDLength()) + 1, L'\0');
    const int32_t Code = GetCurrentUID(Own.data());
    if (Code != 0) return Code;
    const std::wstring Target(UID);
    if (Target == Own.data()) return kOwnCertificate;
    std::wstring Removed;
    const std::wstring Dir = TrimBlanks(Param(kMpCertDir));
    if (!Dir.empty()) {
      if (!IsFileNameUID(Target)) return kBadUIDName;
      const std::wstring Folder = ExpandRootMacroWithSlash(Dir);
      for (const wchar_t* Ext : {L".pem", L".cer"}) {
        const std::wstring File = Folder + Target + Ext;
        if (!FileExistsW(File)) continue;
        std::wstring FileUID;
        // The code of this call is not checked: on failure FileUID is empty. Removed keeps the UID
        // of the last file deleted (.cer after .pem).
        GetUIDByCertFile(File, FileUID);
        if (!DeleteFileW(File.c_str())) return kFileError;
        Removed = FileUID;
      }
    }
    const int32_t Got = GetBinding(B, false);
    if (Got != 0) return Got;
    // Removed is empty when no certificate folder is set, when no file existed, or when the file's
    // UID could not be read.
    B->RemoveCertificate(Removed);
    return 0;
  });
  if (Result != 0 && B != nullptr) PrintEngineDetailErrors(*B);
  return Result;
}

// The CRL's issuer is read through the binding. The first stored .pem or .crl list with the same
// issuer is deleted (only that one), and the new file is then moved in under the next crl number.
// Example: the folder holds crl0.crl (issuer A) and crl4.crl (issuer B), and a new list from B
// arrives. crl4.crl is deleted, NextCRLNumber then sees only crl0, and the file becomes crl1.crl.
int32_t TMPro2xCryptoEngine::IncludeCRL(const wchar_t* aCRLFileName) {
  if (aCRLFileName == nullptr) return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpIncludeCRL, [&]() -> int32_t {
    const std::wstring File = ExpandRootMacro(aCRLFileName);
    if (!FileExistsW(File)) return kNoCRLFile;
    TMProSecKeysParams P;
    BuildKeysParams(P);
    const std::wstring Dir = P.CRLDir;
    if (!Dir.empty() && !DirectoryExists(Dir)) CreateDirectoryW(WithoutSlash(Dir).c_str(), nullptr);
    if (Dir.empty() || !DirectoryExists(Dir)) return kNoCRLDir;
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    std::wstring Issuer;
    if (B->GetCRLIssuerName(File, Issuer) != 0 || Issuer.empty()) return kBadCRL;
    // The stored list of the same issuer gives way to the new one; the new
    // file itself, when it lies in the folder already, is not compared.
    std::vector<std::wstring> Stored;
    FindFilesByExtension(Dir, L"pem", Stored, false);
    FindFilesByExtension(Dir, L"crl", Stored, false);
    for (const std::wstring& Old : Stored) {
      if (SameFile(Old, File)) continue;
      std::wstring OldIssuer;
      if (B->GetCRLIssuerName(Old, OldIssuer) != 0 || OldIssuer != Issuer) continue;
      if (!DeleteFileW(Old.c_str())) return kFileError;
      break;
    }
    const std::wstring Target = WithSlash(Dir) + L"crl" + std::to_wstring(NextCRLNumber(Dir)) + L".crl";
    if (!MoveKeeping(File, Target)) return kFileError;
    ResetAllKeys();
    return 0;
  });
  if (Result != 0 && B != nullptr) PrintEngineDetailErrors(*B);
  return Result;
}

int32_t TMPro2xCryptoEngine::CreateDirStructure(const wchar_t* selfcert, const wchar_t* CaCertificates) {
  if (selfcert == nullptr) return kBadArgument;
  return Guarded(kOpCreateDirStructure, [&]() -> int32_t {
    // Each parameter value is cut to the 259 characters GetCryptoParamValue hands out before it is
    // used here.
    auto Value = [&](int32_t Number) { return Param(Number).substr(0, kParamValueChars); };
    const std::wstring Current = ExpandRootMacro(Value(kMpCurrentCert));
    const std::wstring KeyDir = ExpandRootMacroWithSlash(Value(kMpPrivateDir));
    const std::wstring CA = KeyDir.empty() ? std::wstring() : KeyDir + L"CA\\";
    const std::wstring Pub = ExpandRootMacroWithSlash(Value(kMpCertDir));
    std::vector<std::wstring> CAFiles;
    DecodeUIDsList(CaCertificates, CAFiles);
    const std::wstring Self = ExpandRootMacro(selfcert);
    if (!FileExistsW(Self)) return kFileError;
    // Without a key folder the CA folder would land in the current folder.
    if (CA.empty() || !CreateDirectoryPath(CA) || !CreateDirectoryPath(Pub)) return kFileError;
    // The self certificate is copied to the current-certificate path only when the two strings
    // differ, compared exactly, not as files.
    if (Self != Current && !CopyFileContents(Self, Current)) return kFileError;
    // MoveFile is false, so selfcert stays where the host put it.
    const int32_t Included = InternalIncludePublicKey(Pub, Self, false);
    if (Included != 0) return Included;
    for (const std::wstring& Entry : CAFiles) {
      // CA files get unpadded numbers here (ca3.cer), while IncludeCACertificateFromTransfer pads
      // to five digits; both match "ca*.cer". A target that already exists stops the loop with
      // kFileError.
      const std::wstring Target =
          CA + L"ca" + std::to_wstring(GetNextFileNumber(WithoutSlash(CA), L"ca*.cer")) + L".cer";
      if (FileExistsW(Target) || !CopyFileContents(ExpandRootMacro(Entry), Target)) return kFileError;
    }
    return 0;
  });
}

// Text whose first armour line is a request or PKCS7 message goes straight to the request report.
// For anything else the certificate report is tried first, and if it fails the request report's
// code is the result (the -1 only marks that the certificate report was skipped).
int32_t TMPro2xCryptoEngine::GetReportByFile(const wchar_t* aFilename, wchar_t* Report) {
  if (aFilename == nullptr || Report == nullptr) return kBadArgument;
  TMProDLL* B = nullptr;
  bool FromException = false;
  const int32_t Result = Guarded(kOpGetReportByFile, [&]() -> int32_t {
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    std::vector<uint8_t> Buf;
    int32_t Size = 0;
    if (!ReadCertificateFile(ExpandRootMacro(aFilename), Buf, Size)) return kFileError;
    try {
      std::wstring Text;
      const bool Request = IsRequestText(reinterpret_cast<const char*>(Buf.data()));
      int32_t R = Request ? -1 : B->GetFixedCertificateReport(Buf.data(), Size, Text, ReportMode());
      if (Request || R != 0) R = B->GetFixedRequestReport(Buf.data(), Size, Text, ReportMode());
      if (R == 0) CopyReport(Text, Report, GetMaxReportSize());
      return R;
    } catch (...) {
      // This inner catch keeps the exception from Guarded: the result is -102 with no stored
      // failure text, and FromException suppresses the detail print.
      FromException = true;
      return kExceptionCode;
    }
  });
  if (Result != 0 && !FromException && B != nullptr) PrintEngineDetailErrors(*B);
  return Result;
}

int32_t TMPro2xCryptoEngine::GetReport(wchar_t* UID, wchar_t* Report) {
  if (Report == nullptr) return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpGetReport, [&]() -> int32_t {
    if (UID == nullptr || UID[0] == L'\0') {
      // With no UID the report is on Tmp_cert.pem beside the current certificate: "C:\k\self.cer"
      // gives "C:\k\Tmp_cert.pem". B stays null on this path, because GetReportByFile prints its
      // own details.
      const std::wstring Temp = FolderOf(ExpandRootMacro(Param(kMpCurrentCert))) + kTempCertificateName;
      if (!FileExistsW(Temp)) return kNoTempCertificate;
      return GetReportByFile(Temp.c_str(), Report);
    }
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    void* Cert = nullptr;
    int32_t Size = 0;
    int32_t R = B->GetCertificateByUID(KeyDeadline(), UID, Cert, Size);
    // Owned frees the certificate buffer with std::free when the lambda leaves, on success, error
    // or exception. std::free of a null pointer does nothing.
    struct TFree {
      void* P;
      ~TFree() { std::free(P); }
    } Owned{Cert};
    if (R != 0) return R;
    std::wstring Text;
    R = B->GetFixedCertificateReport(Cert, Size, Text, ReportMode());
    if (R == 0) CopyReport(Text, Report, GetMaxReportSize());
    return R;
  });
  // -102 already has its failure text stored, so no detailed errors are written for it.
  if (Result != 0 && Result != kExceptionCode && B != nullptr) PrintEngineDetailErrors(*B);
  return Result;
}

int32_t TMPro2xCryptoEngine::GetReportByTransfer(char* aPublicKeyTransfer, wchar_t* Report) {
  if (Report == nullptr || aPublicKeyTransfer == nullptr) return kBadArgument;
  TMProDLL* B = nullptr;
  const int32_t Result = Guarded(kOpGetReportByTransfer, [&]() -> int32_t {
    TPublicKeyBlockFields Block;
    // The transfer is read and its signature checked before the binding is fetched, so a bad
    // transfer fails without a binding.
    const int32_t Read = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, Block);
    if (Read != 0) return Read;
    const int32_t Code = GetBinding(B, false);
    if (Code != 0) return Code;
    const int32_t Size = static_cast<int32_t>(Block.Data.size());
    if (Size < 1) return kBadArgument;
    std::wstring Text;
    // IsRequestText reads Block.Data up to its first zero. The fallback to the request report
    // works as in GetReportByFile.
    const bool Request = IsRequestText(Block.Data);
    int32_t R = Request ? -1 : B->GetFixedCertificateReport(Block.Data.data(), Size, Text, ReportMode());
    if (Request || R != 0) R = B->GetFixedRequestReport(Block.Data.data(), Size, Text, ReportMode());
    if (R == 0) CopyReport(Text, Report, GetMaxReportSize());
    return R;
  });
  if (Result != 0 && Result != kExceptionCode && B != nullptr) PrintEngineDetailErrors(*B);
  return Result;
}

// Exceptions end here with only a stored failure text. When no binding is obtained nothing
// happens, and no code reaches the caller.
void TMPro2xCryptoEngine::ResetAllKeys() {
  try {
    TMProDLL* B = nullptr;
    if (GetBinding(B, false) == 0 && B != nullptr) B->ClearEngineCash();
  } catch (...) {
    StoreCurrentException(L"TMPro2xCryptoEngine.ResetAllKeys: ");
  }
}
