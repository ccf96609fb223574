// The folders tif2bmp writes its outputs into. The root is the folder the
// user named (with -o, or the folder of OUT), made as mkdir -p makes it and
// reached as its path resolves. The folders below it, mirroring the inputs'
// folders, are opened one at a time from the root and never through a
// symbolic link, so that whatever lies below the root is written inside it.
//
// A folder is made only when a file is about to be written into it, and a
// folder this run made for a file whose write then failed is removed again
// (when empty, and once no other write is using it), so a failed file
// leaves no folder behind. Safe to use from several threads.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace host {

class OutputFolders {
 public:
  // root: the folder as the user wrote it; "" for the working folder.
  explicit OutputFolders(const std::string& root);
  OutputFolders(const OutputFolders&) = delete;
  OutputFolders& operator=(const OutputFolders&) = delete;
  ~OutputFolders();

  // Opens the folder root/below (below: "" or "a/b", names without "." or
  // ".."), making whatever is missing. Returns a descriptor of it, to be
  // handed back to Close, or -1 with the reason in *error.
  int Open(const std::string& below, std::string* error);
  // Closes what Open returned; when the file was not written, removes the
  // folders made for it that nothing else uses and that are empty.
  void Close(int folder, const std::string& below, bool written);

 private:
  struct Folder {
    unsigned users = 0;  // Opens not yet closed that pass through it
    bool made = false;   // made by this run
  };

  bool OpenRoot(std::string* error);
  // Opens the folder key in parent, making it when missing (then *made).
  int OpenBelow(int parent, const std::string& key, bool* made, std::string* error);
  // Drops one user of each of keys (outermost first), then removes the
  // unused folders this run made, innermost first, when the file failed.
  void Release(const std::vector<std::string>& keys, bool written);
  bool RemoveFolder(const std::string& key);
  std::string Shown(const std::string& key) const;

  std::mutex lock;
  std::string root;       // as given, "." for ""
  std::string rootShown;  // prefix of the paths in messages: "" or "out/"
  int rootFd = -1;        // open while some folder below it may be used
  std::vector<std::string> rootMade;  // the root's folders mkdir made, outermost first
  std::map<std::string, Folder> folders;  // by path below the root; "" is the root
};

}  // namespace host
