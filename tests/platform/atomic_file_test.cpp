// SPDX-License-Identifier: MPL-2.0
// Atomic replacement of files: content, permission bits, links, and what a failure leaves.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "support/test_files.h"

namespace varo {
namespace {

namespace fs = std::filesystem;

// Returns the permission bits plus the setuid, setgid and sticky bits (mask 07777); stat follows a
// symlink, and a failed stat records a test failure and yields 0 from the zeroed struct.
unsigned ModeOf(const fs::path& aFile) {
  struct stat st {};
  EXPECT_EQ(::stat(aFile.c_str(), &st), 0) << aFile;
  return st.st_mode & 07777u;
}

// Sorted names of the folder's direct entries, so a test can compare the whole folder with one
// vector and notice a leftover temporary file.
std::vector<std::string> Names(const fs::path& aFolder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(aFolder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs fn with the umask set to aMask.
template <class F>
void WithUmask(mode_t aMask, F fn) {
  // umask is process-wide, so the old mask is restored on both the normal and the exception path;
  // otherwise later tests would create files with the wrong bits.
  const mode_t old = ::umask(aMask);
  try {
    fn();
  } catch (...) {
    ::umask(old);
    throw;
  }
  ::umask(old);
}

class AtomicFileTest : public ::testing::Test {
 protected:
  test::TempDir dir{"atomic-file"};
};

TEST_F(AtomicFileTest, WritesEveryByteAndLeavesNothingElse) {
  // The explicit length 6 keeps the embedded NUL; built from the C string alone, the content would
  // stop after 'a'.
  const std::string bytes("a\0b\r\n\xff", 6);
  WriteFileAtomically(dir.Path("f.dat"), bytes);
  EXPECT_EQ(dir.Text("f.dat"), bytes);
  // An empty write must really truncate the file to zero bytes, not leave the earlier six.
  WriteFileAtomically(dir.Path("f.dat"), "");
  EXPECT_EQ(dir.Text("f.dat"), "");
  // Only f.dat may remain: neither write left a temporary file behind.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f.dat"});
}

TEST_F(AtomicFileTest, PermissionBits) {
  WithUmask(022, [&] {
    // Without given bits the new file gets 0666 minus umask 022, that is 0644.
    WriteFileAtomically(dir.Path("new"), "x");  // like any new file
    WriteFileAtomically(dir.Path("secret"), "x", 0600);
  });
  EXPECT_EQ(ModeOf(dir.Path("new")), 0644u);
  EXPECT_EQ(ModeOf(dir.Path("secret")), 0600u);

  // A replaced file keeps its bits, whatever the umask; given bits win over them.
  ASSERT_EQ(::chmod(dir.Path("new").c_str(), 0640), 0);
  // The existing 0640 survives, although umask 077 would give a new file 0600.
  WithUmask(077, [&] { WriteFileAtomically(dir.Path("new"), "y"); });
  EXPECT_EQ(ModeOf(dir.Path("new")), 0640u);
  WithUmask(0, [&] { WriteFileAtomically(dir.Path("new"), "z", 0600); });
  EXPECT_EQ(ModeOf(dir.Path("new")), 0600u);
  // Given bits are not cut by the umask: 077 would turn 0644 into 0600, yet 0644 is expected.
  WithUmask(077, [&] { WriteFileAtomically(dir.Path("wide"), "z", 0644); });
  EXPECT_EQ(ModeOf(dir.Path("wide")), 0644u);
}

TEST_F(AtomicFileTest, ALinkIsFollowedAndStays) {
  fs::create_directory(dir.Path("real"));
  WriteFileAtomically(dir.Path("real/data"), "old", 0600);
  // The relative target is resolved against the link's folder, so it points at dir/real/data.
  fs::create_symlink("real/data", dir.Path("link"));
  // Writing through the link must replace the file it points to and keep the link itself.
  WriteFileAtomically(dir.Path("link"), "new");
  EXPECT_TRUE(fs::is_symlink(dir.Path("link")));
  EXPECT_EQ(dir.Text("real/data"), "new");
  EXPECT_EQ(ModeOf(dir.Path("real/data")), 0600u);
  // No temporary file is left in the target's folder either.
  EXPECT_EQ(Names(dir.Path("real")), std::vector<std::string>{"data"});
}

TEST_F(AtomicFileTest, FailuresNameTheFileAndChangeNothing) {
  // A folder in the way: the rename fails, the folder and its content stay.
  fs::create_directory(dir.Path("busy"));
  WriteFileAtomically(dir.Path("busy/inside"), "keep");
  try {
    // The target is a folder, so the final replacement must fail.
    WriteFileAtomically(dir.Path("busy"), "x");
    FAIL() << "replaced a folder";
  } catch (const EVaroError& e) {
    // The error text must contain the full path of the target.
    EXPECT_NE(std::string(e.what()).find(dir.Path("busy").string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(dir.Text("busy/inside"), "keep");
  // The failed write removed its temporary file.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"busy"});

  EXPECT_THROW(WriteFileAtomically(dir.Path("no/folder/f"), "x"), EVaroError);
}

TEST_F(AtomicFileTest, CopiesReplaceTheTargetTheSameWay) {
  // A large payload with a NUL in the middle checks that the copy is byte-exact past the first
  // NUL.
  std::string big(200000, 'q');
  big[123456] = '\0';
  WriteFileAtomically(dir.Path("from"), big, 0644);
  WriteFileAtomically(dir.Path("to"), "old", 0644);
  CopyFileAtomically(dir.Path("from"), dir.Path("to"), 0600);
  EXPECT_EQ(dir.Text("to"), big);
  EXPECT_EQ(ModeOf(dir.Path("to")), 0600u);

  // A missing source throws, and the existing target and the folder's content stay as they were.
  EXPECT_THROW(CopyFileAtomically(dir.Path("missing"), dir.Path("to")), EVaroError);
  EXPECT_EQ(dir.Text("to"), big);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"from", "to"}));
}

}  // namespace
}  // namespace varo
