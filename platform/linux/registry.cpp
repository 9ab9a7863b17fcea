// The per-user registry: the common open/read/create/write steps over a tree
// of keys, and the file that keeps it on Linux.

#include "platform/registry.h"

#include "base/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/linux/registry_names.h"
#include "platform/wide.h"

namespace platform::registry {

namespace {

Hr win32(uint32_t e, const char* what) { return Hr(hresult_from_win32(e), what); }

// Folds ASCII letters only; other characters must match exactly, so an accented capital differs
// from its small form.
char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }

}  // namespace

bool same_name(std::u16string_view a, std::u16string_view b) {
  // Folding maps one unit to one unit, so names of different length cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::u16string normal_path(std::u16string_view p) {
  std::u16string out;
  for (char16_t c : p) {
    if (c == u'\\' && (out.empty() || out.back() == u'\\')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == u'\\') out.pop_back();
  return out;
}

Registry::~Registry() = default;

// Called at the start of open, create, get and set, before the tree is loaded. A failure returned
// from here ends the step with that result; this version lets each step go on.
Hr Registry::step_begins(Step) { return Hr::ok(); }

size_t Registry::open_keys() const {
  std::lock_guard lock(mu_);
  // Counts handles, not distinct keys: a key opened twice counts twice until both are closed.
  return open_.size();
}

// Looks the path up in a freshly loaded tree and hands out a handle. The out value is zeroed
// first, so a failed call leaves 0 there.
Hr Registry::open_key(Root root, std::u16string_view subkey, uint32_t access, Key* out) {
  if (!out) return win32(ERROR_INVALID_PARAMETER, "no key pointer");
  *out = 0;
  if (Hr s = step_begins(Step::OpenKey); !s) return s;
  if (root != Root::CurrentUser) return win32(ERROR_INVALID_HANDLE, "unknown root key");
  Tree tree;
  if (!load(&tree)) return win32(ERROR_ACCESS_DENIED, "the registry could not be read");
  std::u16string path = normal_path(subkey);
  // The empty path is the root itself, which exists without an entry in the tree.
  bool found = path.empty();
  for (const auto& [k, v] : tree.keys)
    if (same_name(k, path)) found = true;
  if (!found) return win32(ERROR_FILE_NOT_FOUND, "no such key");
  // The lock covers the handle table only; loading the tree above runs without it.
  std::lock_guard lock(mu_);
  *out = next_++;
  // The handle keeps the path and the access rights, not the contents. Later reads and writes find
  // the key again by its path, so they see what is stored at that time.
  open_.push_back({*out, OpenKey{path, access}});
  return Hr::ok();
}

// Opens the key if it exists and adds it first if it does not. The unnamed argument is ignored.
Hr Registry::create_key(Root root, std::u16string_view subkey, uint32_t, uint32_t access, Key* out) {
  if (!out) return win32(ERROR_INVALID_PARAMETER, "no key pointer");
  *out = 0;
  if (Hr s = step_begins(Step::CreateKey); !s) return s;
  if (root != Root::CurrentUser) return win32(ERROR_INVALID_HANDLE, "unknown root key");
  Tree tree;
  if (!load(&tree)) return win32(ERROR_ACCESS_DENIED, "the registry could not be read");
  std::u16string path = normal_path(subkey);
  bool found = path.empty();
  for (const auto& [k, v] : tree.keys)
    if (same_name(k, path)) found = true;
  if (!found) {
    // The tree is flat, with one entry per full path: creating A\B adds a single entry and none
    // for A.
    tree.keys.push_back({path, {}});
    // Stored before a handle is given out, so a failed write leaves no handle behind.
    if (!store(tree)) return win32(ERROR_WRITE_FAULT, "the registry could not be written");
  }
  std::lock_guard lock(mu_);
  *out = next_++;
  open_.push_back({*out, OpenKey{path, access}});
  return Hr::ok();
}

// Serves three kinds of call: with neither buffer nor size it tests that the value exists, with a
// size alone it reports the bytes needed, and with both it copies the text.
Hr Registry::get_value(Key key, std::u16string_view name, uint32_t flags, void* buffer, uint32_t* size) {
  if (Hr s = step_begins(Step::GetValue); !s) return s;
  OpenKey k;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& e) { return e.first == key; });
    if (it == open_.end()) return win32(ERROR_INVALID_HANDLE, "the key is not open");
    // Copied under the lock, so the handle may be closed by another thread while the tree is being
    // loaded.
    k = it->second;
  }
  if (!(k.access & KEY_QUERY_VALUE)) return win32(ERROR_ACCESS_DENIED, "the key was not opened for reading");
  if (!size && buffer) return win32(ERROR_INVALID_PARAMETER, "a buffer needs a size");
  Tree tree;
  if (!load(&tree)) return win32(ERROR_ACCESS_DENIED, "the registry could not be read");
  for (const auto& [path, values] : tree.keys) {
    if (!same_name(path, k.path)) continue;
    for (const auto& [n, text] : values) {
      if (!same_name(n, name)) continue;
      // Stored values are all text, so a caller that does not accept text cannot be served.
      if (!(flags & RRF_RT_REG_SZ)) return win32(ERROR_UNSUPPORTED_TYPE, "the value is of another type");
      // Sizes are in bytes and include the terminator: "abc" needs (3 + 1) * 2 = 8.
      uint32_t bytes = static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t));
      if (!size) return Hr::ok();
      if (!buffer) {
        *size = bytes;
        return Hr::ok();
      }
      // Nothing is copied when the room is too small. With 4 bytes offered for "abc", the size
      // becomes 8 and the caller can try again.
      if (*size < bytes) {
        *size = bytes;
        return win32(ERROR_MORE_DATA, "the buffer is too small");
      }
      std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
      std::memset(static_cast<char*>(buffer) + text.size() * sizeof(char16_t), 0, sizeof(char16_t));
      *size = bytes;
      return Hr::ok();
    }
  }
  // Also the answer when the key itself has left the store since it was opened.
  return win32(ERROR_FILE_NOT_FOUND, "no such value");
}

// Changes one value by loading the tree, editing it and storing it whole. The checks come before
// the load, so a refused call leaves the store untouched.
Hr Registry::set_value(Key key, std::u16string_view name, uint32_t type, const void* data, uint32_t size) {
  if (Hr s = step_begins(Step::SetValue); !s) return s;
  OpenKey k;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& e) { return e.first == key; });
    if (it == open_.end()) return win32(ERROR_INVALID_HANDLE, "the key is not open");
    k = it->second;
  }
  if (!(k.access & KEY_SET_VALUE)) return win32(ERROR_ACCESS_DENIED, "the key was not opened for writing");
  if (type != REG_SZ) return win32(ERROR_UNSUPPORTED_TYPE, "only text values are kept");
  // A UTF-16 unit takes two bytes, so an odd size cannot be text. Size 0 is allowed without data
  // and stores an empty text.
  if ((size % 2) != 0 || (size > 0 && !data)) return win32(ERROR_INVALID_PARAMETER, "text data must be UTF-16");
  std::u16string text(size / 2, u'\0');
  if (size) std::memcpy(text.data(), data, size);
  // The text ends at the first zero unit, so data is accepted with or without its terminator: 8
  // bytes of "abc" plus a terminator become 4 units and are cut to 3.
  if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  Tree tree;
  if (!load(&tree)) return win32(ERROR_ACCESS_DENIED, "the registry could not be read");
  Values* values = nullptr;
  for (auto& [path, v] : tree.keys)
    if (same_name(path, k.path)) values = &v;
  // The key may have left the store after it was opened; it is then added again under the handle's
  // path.
  if (!values) {
    tree.keys.push_back({k.path, {}});
    // Taken after the push, because adding an entry can move the others.
    values = &tree.keys.back().second;
  }
  // A value that already exists under another case is overwritten and keeps its first spelling.
  auto it = std::find_if(values->begin(), values->end(), [&](const auto& e) { return same_name(e.first, name); });
  if (it == values->end()) values->push_back({std::u16string(name), text});
  else it->second = text;
  if (!store(tree)) return win32(ERROR_WRITE_FAULT, "the registry could not be written");
  return Hr::ok();
}

void Registry::close_key(Key key) {
  std::lock_guard lock(mu_);
  // An unknown handle matches nothing, and closing it has no effect.
  open_.erase(std::remove_if(open_.begin(), open_.end(), [&](const auto& e) { return e.first == key; }), open_.end());
}

// ---------------------------------------------------------------------------
// File: {"keys": {"<path>": {"<name>": "<text>", …}, …}} in UTF-8.

namespace {

// Supplies the load and store that the common steps are built on. Nothing is kept in memory
// between calls, so a change to the file shows at the next step.
class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}

 protected:
  bool load(Tree* tree) override {
    tree->keys.clear();
    std::ifstream in(registry_file(folder_), std::ios::binary);
    // A file that exists but cannot be opened fails the load. Treating it as empty would let the
    // next write replace it with an almost empty tree.
    if (!in) return !std::filesystem::exists(registry_file(folder_));  // none yet: empty
    std::stringstream ss;
    ss << in.rdbuf();
    // The last argument turns exceptions off; malformed text gives a discarded value instead.
    nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
    // A file we cannot read is left as it is: every step fails rather than
    // replacing what someone else wrote.
    if (j.is_discarded() || !j.is_object()) return false;
    auto keys = j.find("keys");
    if (keys == j.end() || !keys->is_object()) return false;
    for (const auto& [path, values] : keys->items()) {
      Values v;
      if (values.is_object())
        for (const auto& [name, text] : values.items())
          if (text.is_string()) v.push_back({widen(name), widen(text.get<std::string>())});
      // A key whose entry is not an object is still added, with no values.
      tree->keys.push_back({widen(path), std::move(v)});
    }
    return true;
  }

  bool store(const Tree& tree) override {
    // Comes first, because the temporary file is created inside this folder.
    if (!base::make_private_folder(folder_)) return false;
    // The ordered type writes entries in the order of the tree instead of sorting them.
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    for (const auto& [path, values] : tree.keys) {
      nlohmann::ordered_json v = nlohmann::ordered_json::object();
      for (const auto& [name, text] : values) v[narrow(name)] = narrow(text);
      keys[narrow(path)] = std::move(v);
    }
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["keys"] = std::move(keys);
    std::string bytes = root.dump(2) + "\n";
    std::filesystem::path target = registry_file(folder_);
    // The temporary file sits beside the target, so the rename stays on one file system and
    // replaces the old file in one step. mkstemp fills in the XXXXXX in place, which leaves the
    // real name in tmp for the rename and the cleanup.
    std::string tmp = target.string() + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    fchmod(fd, 0600);
    size_t done = 0;
    while (done < bytes.size()) {
      // A write may take fewer bytes than offered: if 4096 of 5000 are taken, the next round
      // starts at 4096 with 904 left.
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      // On failure the temporary file is removed and the target still holds its earlier contents.
      if (n <= 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
      }
      done += size_t(n);
    }
    // Flushed before the rename, so that after a crash the target's name does not stand for data
    // that never reached the disk.
    bool ok = ::fsync(fd) == 0;
    // The close stands first in the condition so that it runs even when the flush failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace

// The single place that fixes the file's name; load and store both go through it.
std::filesystem::path registry_file(const std::filesystem::path& folder) { return folder / "user-registry.json"; }

std::shared_ptr<Registry> file_registry(const std::filesystem::path& folder) {
  // Each call makes a new object with its own handle table, so a key opened on one must not be
  // used on another, even for the same folder.
  return std::make_shared<FileRegistry>(folder);
}

}  // namespace platform::registry
