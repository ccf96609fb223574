/*
 * Opens the folders that outputs go into, making missing ones below a root, and takes back the
 * ones it made when a write fails. Open counts a user on every folder along the way and hands out
 * a descriptor; each successful Open needs one Close with the same below, which drops those counts
 * through Release. One mutex guards the counts, the root's descriptor and the list of folders made
 * for the root, so the private steps run with it held. Below the root each step is relative to an
 * open parent and refuses symbolic links.
 */
#include "host/output_folders.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace host {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// mkdir -p, following symbolic links as the path resolves; each folder it
// makes is appended to *made.
bool MakeDirectories(const std::string& dir, std::vector<std::string>* made, std::string* error) {
  // Tries each longer prefix in turn: "/a/b" gives an empty one, which is skipped, then "/a" and
  // "/a/b".
  size_t at = 0;
  while (at <= dir.size()) {
    size_t slash = dir.find('/', at);
    if (slash == std::string::npos) slash = dir.size();
    const std::string partial = dir.substr(0, slash);
    at = slash + 1;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0777) == 0) {
      // Recorded at once, so that Release can remove these folders even if a later one fails.
      made->push_back(partial);
    } else if (errno != EEXIST) {
      *error = "cannot create " + partial + ": " + std::strerror(errno);
      return false;
    }
  }
  // mkdir also reports EEXIST for a plain file, so the last name is checked here.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir + " is not a directory";
    return false;
  }
  return true;
}

std::string LastName(const std::string& key) {
  size_t slash = key.find_last_of('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

std::string ParentKey(const std::string& key) {
  size_t slash = key.find_last_of('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// The keys of every folder on the way to below: "", "a", "a/b".
std::vector<std::string> KeysTo(const std::string& below) {
  // The root's empty key is always first, and Open and Release rely on index 0 being the root.
  std::vector<std::string> keys{std::string()};
  size_t at = 0;
  while (at < below.size()) {
    size_t slash = below.find('/', at);
    if (slash == std::string::npos) slash = below.size();
    if (slash > at) keys.push_back(below.substr(0, slash));
    at = slash + 1;
  }
  return keys;
}

}  // namespace

OutputFolders::OutputFolders(const std::string& given) : root(given.empty() ? "." : given) {
  // "out" and "out/" both give the prefix "out/", so messages never show a doubled slash.
  if (!given.empty()) rootShown = given.back() == '/' ? given : given + "/";
}

OutputFolders::~OutputFolders() {
  if (rootFd >= 0) close(rootFd);
}

std::string OutputFolders::Shown(const std::string& key) const {
  return key.empty() ? root : rootShown + key;
}

// The descriptor is kept for later calls until Release removes the root and resets it to -1.
bool OutputFolders::OpenRoot(std::string* error) {
  if (rootFd >= 0) return true;
  if (!MakeDirectories(root, &rootMade, error)) return false;
  rootFd = open(root.c_str(), kFolderFlags);
  if (rootFd < 0) {
    *error = "cannot open " + root + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// made is set only if this call created the folder. If another process creates it first, mkdirat
// reports EEXIST, the folder is opened all the same, and it is not counted as ours to remove.
int OutputFolders::OpenBelow(int parent, const std::string& key, bool* made, std::string* error) {
  // Never through a symbolic link: one inside the root may lead out of it.
  const std::string name = LastName(key);
  int fd = openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(parent, name.c_str(), 0777) == 0) {
      *made = true;
    } else if (errno != EEXIST) {
      *error = "cannot create " + Shown(key) + ": " + std::strerror(errno);
      return -1;
    }
    fd = openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW);
  }
  if (fd >= 0) return fd;
  // Saved because fstatat below may overwrite errno.
  const int saved = errno;
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    *error = Shown(key) + " is a symbolic link; outputs are written only into folders inside " + root;
  else if (saved == ENOTDIR)
    *error = Shown(key) + " is not a directory";
  else
    *error = "cannot open " + Shown(key) + ": " + std::strerror(saved);
  return -1;
}

int OutputFolders::Open(const std::string& below, std::string* error) {
  std::lock_guard<std::mutex> guard(lock);
  const std::vector<std::string> keys = KeysTo(below);
  int fd = -1;
  size_t k = 0;
  for (; k < keys.size(); ++k) {
    Folder& folder = folders[keys[k]];
    // Counted before the attempt, so the folder that fails has a user too.
    ++folder.users;
    int next = -1;
    if (k > 0) {
      next = OpenBelow(fd, keys[k], &folder.made, error);
    } else if (OpenRoot(error)) {
      // A duplicate, because the loop and later the caller close what they get, and rootFd must
      // stay open.
      next = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
      if (next < 0) *error = "cannot open " + root + ": " + std::strerror(errno);
    }
    if (fd >= 0) close(fd);
    fd = next;
    if (fd < 0) break;
  }
  if (fd >= 0) return fd;
  // Key k is the one that failed, so k + 1 keys were counted: a failure at "a/b" has k = 2 and
  // releases "", "a" and "a/b".
  Release(std::vector<std::string>(keys.begin(), keys.begin() + k + 1), false);
  return -1;
}

void OutputFolders::Close(int folder, const std::string& below, bool written) {
  close(folder);
  std::lock_guard<std::mutex> guard(lock);
  Release(KeysTo(below), written);
}

void OutputFolders::Release(const std::vector<std::string>& keys, bool written) {
  for (const std::string& key : keys) --folders[key].users;
  if (written) return;
  // Deepest first, stopping above index 0. A folder still in use, not made here or not empty ends
  // the work, since its parents cannot be empty either.
  for (size_t k = keys.size(); k-- > 1;) {
    const Folder& folder = folders[keys[k]];
    if (folder.users || !folder.made || !RemoveFolder(keys[k])) return;
    // Forgotten, so that the made mark starts afresh if the folder comes back.
    folders.erase(keys[k]);
  }
  // The root and the folders above it that mkdir made, once nothing below
  // is in use.
  if (folders[""].users) return;
  // The last entry is the deepest. rmdir fails on a folder that holds anything, which ends the
  // loop.
  while (!rootMade.empty() && rmdir(rootMade.back().c_str()) == 0) {
    rootMade.pop_back();
    if (rootFd >= 0) {
      close(rootFd);  // the root is gone: the next file makes it again
      rootFd = -1;
    }
  }
}

bool OutputFolders::RemoveFolder(const std::string& key) {
  if (rootFd < 0) return false;
  // Reach the parent as Open did, so that a folder swapped for a link
  // since is left alone.
  const std::vector<std::string> keys = KeysTo(ParentKey(key));
  int fd = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  for (size_t k = 1; fd >= 0 && k < keys.size(); ++k) {
    int next = openat(fd, LastName(keys[k]).c_str(), kFolderFlags | O_NOFOLLOW);
    close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  // AT_REMOVEDIR makes this act like rmdir, so a folder holding other files stays and false is
  // returned.
  const bool removed = unlinkat(fd, LastName(key).c_str(), AT_REMOVEDIR) == 0;
  close(fd);
  return removed;
}

}  // namespace host
