// SPDX-License-Identifier: MPL-2.0
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

#include "platform/error.h"
#include "platform/random.h"

namespace varo {

namespace {

std::string Reason(int aError) {
  return std::system_category().message(aError);
}

[[noreturn]] void Fail(const std::string& aWhat, const std::filesystem::path& aPath, int aError) {
  throw EVaroError(aWhat + " " + aPath.string() + ": " + Reason(aError));
}

// Closes a descriptor it still holds.
class TFileHandle {
 public:
  explicit TFileHandle(int aFd = -1) : fFd(aFd) {}
  ~TFileHandle() {
    if (fFd >= 0) ::close(fFd);
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  int Get() const { return fFd; }
  // Closes now; the errno of a failed close, else 0.
  int Close() {
    const int fd = fFd;
    fFd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fFd;
};

void WriteAll(int aFd, std::string_view aBytes, const std::filesystem::path& aName) {
  while (!aBytes.empty()) {
    const ssize_t n = ::write(aFd, aBytes.data(), aBytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot write file", aName, errno);
    }
    aBytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The file a path names: a symbolic link is followed (the link stays, its target is replaced).
std::filesystem::path ResolvedTarget(const std::filesystem::path& aFile) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(aFile, ec))) return aFile;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(aFile, ec);
  return ec ? aFile : resolved;
}

std::string RandomSuffix() {
  unsigned char bytes[6];
  SecureRandom(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The replacement: aFill writes the content to the temporary file's descriptor (the path it
// gets is the target's, for messages).
void ReplaceFile(const std::filesystem::path& aFile, std::optional<unsigned> aMode,
                 const std::function<void(int, const std::filesystem::path&)>& aFill) {
  const std::filesystem::path target = ResolvedTarget(aFile);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  // The bits the new file gets: given, else those of the file it replaces, else the default
  // of a new file (0666 less the umask, which open applies).
  std::optional<unsigned> mode;
  if (aMode) {
    mode = *aMode & 07777u;
  } else {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777u;
  }

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = folder / (target.filename().string() + "." + RandomSuffix() + ".tmp");
    // Readable by the owner only until the bits are set, so that nothing is exposed meanwhile.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) Fail("Cannot create a temporary file for", target, errno);
  TFileHandle file(fd);
  try {
    if (mode && ::fchmod(file.Get(), *mode) != 0) Fail("Cannot set the permissions of", target, errno);
    aFill(file.Get(), target);
    if (::fsync(file.Get()) != 0) Fail("Cannot flush file", target, errno);
    if (const int error = file.Close(); error != 0) Fail("Cannot write file", target, error);
    if (::rename(temp.c_str(), target.c_str()) != 0) Fail("Cannot replace file", target, errno);
  } catch (...) {
    if (file.Get() >= 0) file.Close();
    ::unlink(temp.c_str());
    throw;
  }

  // The rename is durable once the folder is flushed. A file system that cannot flush a
  // folder says EINVAL; the file is in place then as well.
  TFileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0 || (::fsync(dir.Get()) != 0 && errno != EINVAL))
    Fail("File " + target.string() + " replaced, but cannot flush its folder", folder, errno);
}

}  // namespace

void WriteFileAtomically(const std::filesystem::path& aFile, std::string_view aBytes,
                         std::optional<unsigned> aMode) {
  ReplaceFile(aFile, aMode,
              [&](int aFd, const std::filesystem::path& aName) { WriteAll(aFd, aBytes, aName); });
}

void CopyFileAtomically(const std::filesystem::path& aFrom, const std::filesystem::path& aTo,
                        std::optional<unsigned> aMode) {
  TFileHandle source(::open(aFrom.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.Get() < 0) Fail("Cannot open file", aFrom, errno);
  ReplaceFile(aTo, aMode, [&](int aFd, const std::filesystem::path& aName) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(source.Get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail("Cannot read file", aFrom, errno);
      }
      if (n == 0) break;
      WriteAll(aFd, std::string_view(buffer, static_cast<std::size_t>(n)), aName);
    }
  });
}

}  // namespace varo
