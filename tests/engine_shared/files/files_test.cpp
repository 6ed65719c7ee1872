/*
 * Runs the path, search, read, write, copy and time helpers from RGenUtil.h against the scratch
 * folder FDir that TempFolderTest provides. Path builds names inside that folder, Write and Read
 * set up and check file bytes, and Lines collects the messages the helpers report. Each failure
 * test also counts those messages, so a helper's reporting is checked along with its result: reads
 * and writes report their failures, but CopyFileContents reports none. The last test uses no
 * folder and turns fractional day counts into FILETIME values and back.
 */
#include <algorithm>

#include "RGenUtil.h"
#include "files_fixture.h"

namespace {

// A single character becomes a drive root only if it is a letter ("1" just gets a backslash). A
// trailing backslash is kept as it is, but a trailing forward slash does not count as one, so
// "C:/a/" still gains a backslash.
TEST(AddSlash, Cases) {
  struct Case {
    std::wstring In, Out;
  } cases[] = {
      {L"", L""},          {L"c", L"c:\\"},       {L"Z", L"Z:\\"},
      {L"1", L"1\\"},      {L"C:\\a\\", L"C:\\a\\"}, {L"C:\\a", L"C:\\a\\"},
      {L"C:/a/", L"C:/a/\\"},
  };
  for (const Case& c : cases) {
    // The output starts filled with junk to prove that AddSlash replaces the string rather than
    // appending to it, which the empty-input case relies on.
    std::wstring out = L"junk";
    AddSlash(c.In, out);
    EXPECT_EQ(out, c.Out) << c.In;
  }
}

using FileUtils = TempFolderTest;

// Creating the path a second time still succeeds, so an existing folder counts as success. An
// empty path fails, and so does a path whose middle level is a file.
TEST_F(FileUtils, CreateDirectoryPathMakesEveryLevel) {
  const std::wstring deep = Path(L"a\\b\\c\\");
  EXPECT_TRUE(CreateDirectoryPath(deep));
  EXPECT_TRUE(DirectoryExists(Path(L"a\\b\\c")));
  EXPECT_TRUE(CreateDirectoryPath(deep));
  EXPECT_FALSE(CreateDirectoryPath(L""));
  Write(Path(L"file"), "x");
  EXPECT_FALSE(CreateDirectoryPath(Path(L"file\\sub")));  // a file stands in the way
}

// Extensions are matched without regard to case, and "twocer" shows that no dot is needed before
// them. The dot-prefixed file, the folder named "dir.cer" and, without recursion, the file in
// "sub" are all left out.
TEST_F(FileUtils, FindFilesByExtension) {
  Write(Path(L"one.CER"), "");
  Write(Path(L"twocer"), "");
  Write(Path(L"three.crt"), "");
  Write(Path(L".hidden.cer"), "");
  CreateDirectoryW(Path(L"sub").c_str(), nullptr);
  CreateDirectoryW(Path(L"dir.cer").c_str(), nullptr);
  Write(Path(L"sub\\four.cer"), "");

  std::vector<std::wstring> flat{L"kept"};
  FindFilesByExtension(FDir, L"cer", flat, false);
  // Enumeration order is not fixed, so only the found names are sorted. "kept" stays in front,
  // which shows that results are appended to the vector and do not replace it.
  std::sort(flat.begin() + 1, flat.end());
  EXPECT_EQ(flat, (std::vector<std::wstring>{L"kept", Path(L"one.CER"), Path(L"twocer")}));

  std::vector<std::wstring> deep;
  // A trailing backslash on the folder yields the same full paths as before, with no doubled
  // separator.
  FindFilesByExtension(FDir + L"\\", L"CER", deep, true);
  std::sort(deep.begin(), deep.end());
  EXPECT_EQ(deep, (std::vector<std::wstring>{Path(L"one.CER"), Path(L"sub\\four.cer"),
                                             Path(L"twocer")}));
  std::vector<std::wstring> none;
  // An extension given with its leading dot finds nothing, and a missing folder adds nothing and
  // does not fail.
  FindFilesByExtension(FDir, L".cer", none, true);
  FindFilesByExtension(Path(L"missing"), L"cer", none, true);
  EXPECT_TRUE(none.empty());
}

// The result is one more than the largest number found where the mask has its star. Here 007 and
// 0012 give 7 and 12, so the answer is 13. Names with no digits there ("crlabc", "crl") are
// ignored, and so is the folder "crl99.crl", which would otherwise make it 100. An empty folder
// gives 1, while a mask without a star or a missing folder gives 0.
TEST_F(FileUtils, GetNextFileNumber) {
  EXPECT_EQ(GetNextFileNumber(FDir, L"crl*.crl"), 1);
  Write(Path(L"crl007.crl"), "");
  Write(Path(L"crl0012.crl"), "");
  Write(Path(L"crlabc.crl"), "");
  Write(Path(L"crl.crl"), "");
  CreateDirectoryW(Path(L"crl99.crl").c_str(), nullptr);
  EXPECT_EQ(GetNextFileNumber(FDir, L"crl*.crl"), 13);
  EXPECT_EQ(GetNextFileNumber(FDir, L"crl1.crl"), 0);
  EXPECT_EQ(GetNextFileNumber(Path(L"missing"), L"crl*.crl"), 0);
}

TEST_F(FileUtils, ReadFileToBufferNeedsRoomForTheWholeFile) {
  const std::wstring f = Path(L"data.bin");
  Write(f, "12345");
  char buf[8] = {};
  int32_t size = 4;
  // When the buffer is too small, the call fails before reading anything: size keeps its value,
  // the buffer stays zeroed, and no message is reported.
  EXPECT_FALSE(ReadFileToBuffer(f, buf, size));
  EXPECT_EQ(size, 4);
  EXPECT_EQ(buf[0], 0);
  size = 5;
  EXPECT_TRUE(ReadFileToBuffer(f, buf, size));
  EXPECT_EQ(size, 5);
  EXPECT_EQ(std::string(buf, 5), "12345");
  EXPECT_TRUE(Lines().empty());
  // The suggested buffer size is one more than the file length, so a 5-byte file needs 6.
  EXPECT_EQ(GetFileBufferSize(f), 6);

  size = 8;
  EXPECT_FALSE(ReadFileToBuffer(Path(L"missing"), buf, size));
  ASSERT_EQ(Lines().size(), 1u);
  // The check rfind(prefix, 0) == 0 is a starts-with test: the message begins with the path and
  // "Cannot open file", and the system's text follows.
  EXPECT_EQ(Lines()[0].rfind(L"Read file " + Path(L"missing") + L" error.\r\nCannot open file", 0),
            0u)
      << Lines()[0];
  EXPECT_EQ(GetFileBufferSize(Path(L"missing")), 0);
}

TEST_F(FileUtils, ReadFileToBytes) {
  std::vector<uint8_t> data{9};
  Write(Path(L"empty"), "");
  // An empty file counts as a failure but reports nothing, because after the missing-file call
  // exactly one message exists.
  EXPECT_FALSE(ReadFileToBytes(Path(L"empty"), data));
  Write(Path(L"two"), "ab");
  EXPECT_TRUE(ReadFileToBytes(Path(L"two"), data));
  // The earlier contents {9} are gone, so the bytes replace the vector rather than being appended.
  EXPECT_EQ(data, (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_FALSE(ReadFileToBytes(Path(L"missing"), data));
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(FileUtils, WriteBufferToFileReplacesAndLeavesNoTemporaryFile) {
  const std::wstring f = Path(L"out.bin");
  Write(f, "old contents that are longer");
  // The old, longer contents are not kept past the three new bytes, so the file is truncated and
  // not overwritten in place.
  EXPECT_TRUE(WriteBufferToFile(f, "new", 3));
  EXPECT_EQ(Read(f), "new");
  EXPECT_TRUE(WriteBufferToFile(Path(L"fresh"), "", 0));
  EXPECT_EQ(Read(Path(L"fresh")), "");
  std::vector<std::wstring> all;
  // Names starting with a dot are skipped, which drops "." and "..". Only the two target files may
  // remain.
  EnumDirectory(FDir + L"\\*", [&](const WIN32_FIND_DATAW& fd) {
    if (fd.cFileName[0] != L'.') all.push_back(fd.cFileName);
  });
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::wstring>{L"fresh", L"out.bin"}));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(FileUtils, FailedWriteKeepsTheOldFile) {
  // The target is a folder: nothing can replace it, and the failure must say so.
  CreateDirectoryW(Path(L"busy").c_str(), nullptr);
  EXPECT_FALSE(WriteBufferToFile(Path(L"busy"), "x", 1));
  EXPECT_TRUE(DirectoryExists(Path(L"busy")));
  // A file held open without delete sharing cannot be replaced; its bytes stay.
  const std::wstring f = Path(L"held.bin");
  Write(f, "precious");
  HANDLE h = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteBufferToFile(f, "x", 1));
  CloseHandle(h);
  EXPECT_EQ(Read(f), "precious");
  // A missing folder: nothing to create the file in.
  EXPECT_FALSE(WriteBufferToFile(Path(L"nofolder\\f.bin"), "x", 1));
  // Each of the three failed writes reports exactly one message, and all of them begin "Write file
  // ".
  ASSERT_EQ(Lines().size(), 3u);
  for (const std::wstring& line : Lines()) EXPECT_EQ(line.rfind(L"Write file ", 0), 0u) << line;
  EXPECT_NE(Lines()[2].find(L"nofolder\\f.bin error.\r\n"), std::wstring::npos);
}

TEST_F(FileUtils, WriteOverReadOnlyFileFails) {
  const std::wstring f = Path(L"ro.bin");
  Write(f, "keep", FILE_ATTRIBUTE_READONLY);
  // A read-only target is not overwritten, and its bytes stay as they were.
  EXPECT_FALSE(WriteBufferToFile(f, "x", 1));
  EXPECT_EQ(Read(f), "keep");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].rfind(L"Write file " + f + L" error.\r\n", 0), 0u);
  // The read-only flag is cleared at the end so that the file can be deleted again.
  SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileUtils, CopyFileContents) {
  Write(Path(L"src"), "payload");
  Write(Path(L"dst"), "old and longer");
  // The destination is truncated to the source length, so no tail of the longer old text remains.
  EXPECT_TRUE(CopyFileContents(Path(L"src"), Path(L"dst")));
  EXPECT_EQ(Read(Path(L"dst")), "payload");
  EXPECT_TRUE(CopyFileContents(Path(L"src"), Path(L"new")));
  EXPECT_EQ(Read(Path(L"new")), "payload");
  // An empty source leaves an empty destination, not the old bytes.
  Write(Path(L"empty"), "");
  EXPECT_TRUE(CopyFileContents(Path(L"empty"), Path(L"dst")));
  EXPECT_EQ(Read(Path(L"dst")), "");
  // A missing source must not create the destination.
  EXPECT_FALSE(CopyFileContents(Path(L"missing"), Path(L"dst2")));
  EXPECT_FALSE(Exists(Path(L"dst2")));
  EXPECT_FALSE(CopyFileContents(Path(L"src"), Path(L"nofolder\\x")));
  // Unlike the read and write helpers, CopyFileContents reports nothing on failure.
  EXPECT_TRUE(Lines().empty());
}

TEST(FileTimes, NoTimeZoneConversion) {
  struct Case {
    double DT;
    WORD Y, M, D, H, Mi, S, Ms;
  } cases[] = {
      {45356.5, 2024, 3, 5, 12, 0, 0, 0},
      {0.25, 1899, 12, 30, 6, 0, 0, 0},
      {-1.25, 1899, 12, 29, 6, 0, 0, 0},
      {45356.0 + (14 * 3600 + 7 * 60 + 9.5) / 86400.0, 2024, 3, 5, 14, 7, 9, 500},
  };
  for (const Case& c : cases) {
    FILETIME ft = DateTimeToFileTime(c.DT);
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, c.Y);
    EXPECT_EQ(st.wMonth, c.M);
    EXPECT_EQ(st.wDay, c.D);
    EXPECT_EQ(st.wHour, c.H);
    EXPECT_EQ(st.wMinute, c.Mi);
    EXPECT_EQ(st.wSecond, c.S);
    EXPECT_EQ(st.wMilliseconds, c.Ms);
    // Converting back must return the same day count to within 1e-8 days, which is under a
    // millisecond.
    EXPECT_NEAR(FileTimeToDateTime(ft), c.DT, 1e-8);
  }
}

}  // namespace
