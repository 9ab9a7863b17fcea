#pragma once
// The per-user registry: keys holding named values. The engine keeps its
// per-application graphics preference here.
//
// The calls follow the usual open / read / create / write / close steps and
// answer with Win32 errors as HRESULTs (0x8007xxxx). Names and text data are
// UTF-16; REG_SZ data carries its terminating NUL in its byte length.
//
// On Linux the values live in one file under the settings folder
// (file_registry). Tests use the memory registry of the platform's test
// library (platform/fake/registry.h), whose fault switches make any step fail.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform::registry {

constexpr HRESULT hresult_from_win32(uint32_t e) {
  return e == 0 ? S_OK : static_cast<HRESULT>((e & 0xFFFFu) | 0x80070000u);
}
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_UNSUPPORTED_TYPE = 1630;
constexpr uint32_t ERROR_WRITE_FAULT = 29;

enum class Root : uint32_t { CurrentUser = 1 };

constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t RRF_RT_REG_SZ = 0x00000002;

// An open key; 0 is none.
using Key = uint64_t;

enum class Step : uint32_t { OpenKey, GetValue, CreateKey, SetValue, Count_ };

class Registry {
 public:
  virtual ~Registry();

  // Opens an existing key (ERROR_FILE_NOT_FOUND when there is none).
  Hr open_key(Root root, std::u16string_view subkey, uint32_t access, Key* out);
  // Opens or makes a key.
  Hr create_key(Root root, std::u16string_view subkey, uint32_t options, uint32_t access, Key* out);
  // Reads a value of a type `flags` allows. With no buffer only *size is set
  // (the data's bytes); with a buffer too small for it ERROR_MORE_DATA and the
  // size needed.
  Hr get_value(Key key, std::u16string_view name, uint32_t flags, void* buffer, uint32_t* size);
  // Writes (replacing) a value. Only REG_SZ is kept.
  Hr set_value(Key key, std::u16string_view name, uint32_t type, const void* data, uint32_t size);
  void close_key(Key key);

  // The keys open now.
  size_t open_keys() const;

 protected:
  using Values = std::vector<std::pair<std::u16string, std::u16string>>;  // name, text without NUL
  struct Tree {
    std::vector<std::pair<std::u16string, Values>> keys;
  };
  // Backends load and store the whole tree.
  virtual bool load(Tree* tree) = 0;
  virtual bool store(const Tree& tree) = 0;
  // Each step asks this once its arguments have been checked, before it reads
  // anything; an error ends the step with it. Every step goes ahead here.
  virtual Hr step_begins(Step step);

 private:
  struct OpenKey {
    std::u16string path;
    uint32_t access = 0;
  };
  mutable std::mutex mu_;
  std::vector<std::pair<Key, OpenKey>> open_;
  Key next_ = 0x100;
};

// Values in a file (0600, replaced whole on each write) in `folder`, which is
// made when missing.
std::shared_ptr<Registry> file_registry(const std::filesystem::path& folder);
// The file file_registry uses in `folder`.
std::filesystem::path registry_file(const std::filesystem::path& folder);

}  // namespace platform::registry
