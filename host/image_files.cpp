#include "host/image_files.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace host {

namespace {

bool EndsWithIgnoringCase(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

constexpr uint32_t kPngMaxSide = 1000000;  // PNG_USER_WIDTH_MAX and _HEIGHT_MAX
constexpr uint32_t kBmpMaxSide = 0x7FFFFFFFu;
constexpr uint64_t kBmpMaxBytes = 0xFFFFFFFFull;
constexpr uint64_t kBmpHeaderBytes = 14 + 40;

// Pixels per metre for a resolution in dots per inch, rounded, capped at
// the largest value both formats can store (2^31 - 1).
uint32_t PixelsPerMetre(uint32_t dpi) {
  uint64_t ppm = (uint64_t(dpi) * 10000 + 127) / 254;
  return ppm > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(ppm);
}

// The output's resolution: the file's own per axis where the host program
// read one, else the module's dpi.
uint32_t XPixelsPerMetre(const PixelView& image) {
  return image.xPixelsPerMetre ? image.xPixelsPerMetre : PixelsPerMetre(image.dpi);
}
uint32_t YPixelsPerMetre(const PixelView& image) {
  return image.yPixelsPerMetre ? image.yPixelsPerMetre : PixelsPerMetre(image.dpi);
}

// A file written under no name, or a temporary one, in its final folder and
// given its final name only when complete: a failed or interrupted write
// leaves no partial file. The unnamed form (O_TMPFILE) leaves nothing even
// when the process is killed; where the file system lacks it, the file is
// written under a temporary name beside its final one. Temporary names are
// short (kTemporaryPrefix, the process id and a serial number) and every
// step is taken relative to the folder, so any name that fits in the folder
// can be written.
class PendingFile {
 public:
  PendingFile(const OutputTarget& where, bool replaceExisting)
      : target(where), replace(replaceExisting) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (file) std::fclose(file);
    if (named) unlinkat(target.folder, temporary.c_str(), 0);
  }

  // Opens the file for writing; the mode follows the umask.
  bool Open(std::string* error) {
    int fd = openat(target.folder, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) return Fail(error);
    if (fd < 0) {
      fd = NameTemporary([&](const char* name) {
        return openat(target.folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      });
      if (fd < 0) return Fail(error);
    }
    file = fdopen(fd, "wb");
    if (!file) {
      int saved = errno;
      close(fd);
      errno = saved;
      return Fail(error);
    }
    buffer.resize(1 << 20);
    setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    return true;
  }

  FILE* stream() const { return file; }

  bool Write(const void* bytes, size_t count, std::string* error) {
    if (count && std::fwrite(bytes, 1, count, file) != count) return Fail(error);
    return true;
  }

  // Flushes and gives the file its name: over an existing file only when
  // replacing, else failing when the name is taken.
  bool Commit(std::string* error) {
    FILE* f = file;
    file = nullptr;
    if (std::fflush(f) != 0 || std::ferror(f)) return CloseAndFail(f, error);
    if (!named) {
      // An unnamed file gets its name through its /proc link. A link
      // cannot replace a file, so an existing one is replaced by linking
      // under a temporary name and renaming that over it.
      const std::string self = "/proc/self/fd/" + std::to_string(fileno(f));
      auto linkAs = [&](const char* name) {
        return linkat(AT_FDCWD, self.c_str(), target.folder, name, AT_SYMLINK_FOLLOW);
      };
      if (linkAs(target.name.c_str()) == 0)
        committed = true;
      else if (errno != EEXIST || !replace || NameTemporary(linkAs) < 0)
        return CloseAndFail(f, error);
    }
    if (std::fclose(f) != 0) {
      int saved = errno;
      if (committed) unlinkat(target.folder, target.name.c_str(), 0);
      committed = false;
      errno = saved;
      return Fail(error);
    }
    if (committed) return true;
    const char* from = temporary.c_str();
    const char* to = target.name.c_str();
    if (replace) {
      if (renameat(target.folder, from, target.folder, to) != 0) return Fail(error);
    } else if (linkat(target.folder, from, target.folder, to, 0) == 0) {
      unlinkat(target.folder, from, 0);
    } else {
      // A file system without hard links: test, then rename.
      struct stat st;
      if (errno == EEXIST || fstatat(target.folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return Fail(error);
      }
      if (renameat(target.folder, from, target.folder, to) != 0) return Fail(error);
    }
    named = false;
    committed = true;
    return true;
  }

  bool Fail(std::string* error) {
    if (errno == EEXIST)
      *error = target.path + " already exists (--force replaces it)";
    else
      *error = std::string("cannot write ") + target.path + ": " + std::strerror(errno ? errno : EIO);
    return false;
  }

 private:
  static constexpr char kTemporaryPrefix[] = ".tif2bmp-";
  static constexpr int kTemporaryTries = 100;

  // Calls make(name) with fresh temporary names until it does not fail for
  // a name taken; on success the name is ours to remove.
  template <typename Make>
  int NameTemporary(Make make) {
    static std::atomic<unsigned> serial{0};
    for (int tries = 0; tries < kTemporaryTries; ++tries) {
      temporary = kTemporaryPrefix + std::to_string(getpid()) + "-" + std::to_string(serial++);
      int result = make(temporary.c_str());
      if (result >= 0) {
        named = true;
        return result;
      }
      if (errno != EEXIST) return -1;
    }
    errno = EAGAIN;  // not "already exists": that would name the output
    return -1;
  }

  bool CloseAndFail(FILE* f, std::string* error) {
    int saved = errno;
    std::fclose(f);
    errno = saved;
    return Fail(error);
  }

  OutputTarget target;
  bool replace;
  std::string temporary;
  std::vector<char> buffer;  // must outlive the stream
  FILE* file = nullptr;
  bool named = false;  // the temporary name exists and is ours to remove
  bool committed = false;
};

void Put16(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

struct PngContext {
  char message[200];
};

[[noreturn]] void PngError(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(context->message, sizeof context->message, "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

}  // namespace

bool FormatFromExtension(const std::string& path, OutputFormat* format) {
  if (EndsWithIgnoringCase(path, ".bmp")) {
    *format = OutputFormat::kBmp;
    return true;
  }
  if (EndsWithIgnoringCase(path, ".png")) {
    *format = OutputFormat::kPng;
    return true;
  }
  return false;
}

const char* FormatExtension(OutputFormat format) {
  return format == OutputFormat::kPng ? ".png" : ".bmp";
}

std::string OutputLimitProblem(OutputFormat format, uint32_t width, uint32_t height) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
  if (format == OutputFormat::kPng) {
    // libpng writes, and by default reads, no wider or taller image.
    if (width > kPngMaxSide || height > kPngMaxSide)
      return "a PNG file holds at most " + std::to_string(kPngMaxSide) +
             " pixels a side (libpng's limit), not " + size;
    return "";
  }
  // biWidth and biHeight are signed 32-bit, the file size unsigned 32-bit.
  const uint64_t stride = (uint64_t(width) * 3 + 3) / 4 * 4;
  if (width > kBmpMaxSide || height > kBmpMaxSide)
    return "a BMP file holds at most " + std::to_string(kBmpMaxSide) + " pixels a side, not " + size;
  if (stride * height > kBmpMaxBytes - kBmpHeaderBytes)
    return "a BMP file holds at most 4 GiB, and " + size + " need more";
  return "";
}

bool WriteBmp(const OutputTarget& target, const PixelView& image, bool topDown, bool replace,
              std::string* error) {
  const std::string& path = target.path;
  constexpr uint32_t kHeaderBytes = 14 + 40;
  const uint64_t rowBytes = uint64_t(image.width) * 3;
  const uint64_t stride = (rowBytes + 3) / 4 * 4;
  const uint64_t pixelBytes = stride * image.height;
  const std::string problem = image.width == 0 || image.height == 0
                                ? "the image is empty"
                                : OutputLimitProblem(OutputFormat::kBmp, image.width, image.height);
  if (!problem.empty()) {
    *error = "cannot write " + path + ": " + problem;
    return false;
  }

  uint8_t header[kHeaderBytes] = {};
  header[0] = 'B';
  header[1] = 'M';
  Put32(header + 2, uint32_t(kHeaderBytes + pixelBytes));  // bfSize
  Put32(header + 10, kHeaderBytes);                          // bfOffBits
  uint8_t* info = header + 14;
  Put32(info + 0, 40);                                       // biSize
  Put32(info + 4, image.width);                              // biWidth
  Put32(info + 8, topDown ? uint32_t(-int64_t(image.height)) : image.height);
  Put16(info + 12, 1);                                       // biPlanes
  Put16(info + 14, 24);                                      // biBitCount
  Put32(info + 16, 0);                                       // BI_RGB
  Put32(info + 20, uint32_t(pixelBytes));                    // biSizeImage
  Put32(info + 24, XPixelsPerMetre(image));                  // biXPelsPerMeter
  Put32(info + 28, YPixelsPerMetre(image));                  // biYPelsPerMeter

  PendingFile out(target, replace);
  if (!out.Open(error) || !out.Write(header, sizeof header, error)) return false;
  const uint8_t padding[3] = {0, 0, 0};
  for (uint32_t i = 0; i < image.height; ++i) {
    const uint8_t* row = image.Row(topDown ? i : image.height - 1 - i);
    if (!out.Write(row, size_t(rowBytes), error) ||
        !out.Write(padding, size_t(stride - rowBytes), error))
      return false;
  }
  return out.Commit(error);
}

bool WritePng(const OutputTarget& target, const PixelView& image, bool replace,
              std::string* error) {
  const std::string& path = target.path;
  const std::string problem = image.width == 0 || image.height == 0
                                ? "the image is empty"
                                : OutputLimitProblem(OutputFormat::kPng, image.width, image.height);
  if (!problem.empty()) {
    *error = "cannot write " + path + ": " + problem;
    return false;
  }
  PendingFile out(target, replace);
  if (!out.Open(error)) return false;

  PngContext context;
  context.message[0] = '\0';
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, PngError, PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    *error = "cannot write " + path + ": out of memory";
    return false;
  }
  // Nothing with a destructor is created between here and the last libpng
  // call, so a longjmp back here skips no clean-up.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *error = "cannot write " + path + ": " + context.message;
    return false;
  }
  png_init_io(png, out.stream());
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const uint32_t x = XPixelsPerMetre(image), y = YPixelsPerMetre(image);
  if (x && y) png_set_pHYs(png, info, x, y, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  png_set_bgr(png);  // our rows are blue, green, red
  for (uint32_t y = 0; y < image.height; ++y) png_write_row(png, image.Row(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out.Commit(error);
}

}  // namespace host
