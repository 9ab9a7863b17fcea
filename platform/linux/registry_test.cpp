// The per-user registry: the read and write steps, their errors, and the file
// that keeps the values on Linux.

#include "platform/fake/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/wide.h"
#include "testsupport/support.h"

namespace platform::registry {
namespace {

// Drives a registry through two helpers that each run the whole open, act and close sequence, then
// checks the codes and sizes seen on the way. The in-memory tests cover a missing key or value,
// the size query and forced step failures. The file tests write through one registry and read back
// through a second one on the same folder. The last test checks the UTF-16 and UTF-8 conversions
// alone. The registry tests share one key path, so entries are told apart by value name.
const std::u16string kKey = u"Software\\Microsoft\\DirectX\\UserGpuPreferences";

// A failure comes back as a marker text, with its HRESULT in `code`. Once the open has succeeded,
// the key is closed whether or not the value could be read.
std::u16string read_text(Registry& r, std::u16string_view name, HRESULT* code = nullptr) {
  Key k = 0;
  Hr s = r.open_key(Root::CurrentUser, kKey, KEY_QUERY_VALUE, &k);
  if (code) *code = s.code;
  if (!s) return u"<no key>";
  uint32_t size = 0;
  s = r.get_value(k, name, RRF_RT_REG_SZ, nullptr, &size);
  std::u16string out;
  if (s) {
    // The size is in bytes and counts the NUL: 34 bytes give 17 units, and the cut at the NUL
    // leaves 16.
    out.resize(size / 2);
    s = r.get_value(k, name, RRF_RT_REG_SZ, out.data(), &size);
    out.resize(out.find(u'\0'));
  }
  if (code) *code = s.code;
  r.close_key(k);
  return s ? out : u"<no value>";
}

Hr write_text(Registry& r, std::u16string_view name, std::u16string_view text) {
  Key k = 0;
  if (Hr s = r.create_key(Root::CurrentUser, kKey, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, &k); !s) return s;
  std::u16string data(text);
  // The copy guarantees a terminator, which a view need not have, and the byte count includes it:
  // 16 units give 34.
  Hr s = r.set_value(k, name, REG_SZ, data.c_str(), uint32_t((data.size() + 1) * 2));
  r.close_key(k);
  return s;
}

TEST(Registry, MissingKeyValueAndSizes) {
  MemoryRegistry r;
  HRESULT code = 0;
  EXPECT_EQ(read_text(r, u"/usr/bin/app", &code), u"<no key>");
  EXPECT_EQ(code, hresult_from_win32(ERROR_FILE_NOT_FOUND));
  // Creates the key with another value in it, so the next read gets past the open and fails at the
  // value. Both failures carry the same code; only the marker text differs.
  r.put(kKey, u"other", u"x");
  EXPECT_EQ(read_text(r, u"/usr/bin/app", &code), u"<no value>");
  EXPECT_EQ(code, hresult_from_win32(ERROR_FILE_NOT_FOUND));

  ASSERT_TRUE(write_text(r, u"/usr/bin/app", u"GpuPreference=2;").is_ok());
  Key k = 0;
  ASSERT_TRUE(r.open_key(Root::CurrentUser, kKey, KEY_QUERY_VALUE, &k).is_ok());
  uint32_t size = 0;
  ASSERT_TRUE(r.get_value(k, u"/usr/bin/app", RRF_RT_REG_SZ, nullptr, &size).is_ok());
  EXPECT_EQ(size, 34u);  // 16 units and the NUL
  char16_t small[4];
  // Eight bytes cannot hold the 34 needed: the call must fail and still report the full size.
  size = sizeof small;
  EXPECT_EQ(r.get_value(k, u"/usr/bin/app", RRF_RT_REG_SZ, small, &size).code, hresult_from_win32(ERROR_MORE_DATA));
  EXPECT_EQ(size, 34u);
  // A key opened for reading cannot be written.
  EXPECT_EQ(r.set_value(k, u"x", REG_SZ, u"a", 4).code, hresult_from_win32(ERROR_ACCESS_DENIED));
  r.close_key(k);
  EXPECT_EQ(r.open_keys(), 0u);
  EXPECT_EQ(r.get(kKey, u"/usr/bin/app"), u"GpuPreference=2;");
}

TEST(Registry, FaultSwitchesFailTheirStep) {
  MemoryRegistry r;
  // The switch stays on until it is set to 0 below. The key has been created by the time this step
  // fails, so the handle count shows that the error path closed it.
  r.fail(Step::SetValue, ERROR_ACCESS_DENIED);
  EXPECT_EQ(write_text(r, u"a", u"b").code, E_ACCESSDENIED);
  EXPECT_EQ(r.count(Step::CreateKey), 1u);
  EXPECT_EQ(r.open_keys(), 0u);
  r.fail(Step::SetValue, 0);
  EXPECT_TRUE(write_text(r, u"a", u"b").is_ok());
}

TEST(FileRegistry, ValuesSurviveInAPrivateFile) {
  testsupport::TempDir dir;
  auto folder = dir.path() / "settings";
  {
    // This registry is destroyed before the second one is made, so the value read back has to come
    // from the file.
    auto r = file_registry(folder);
    ASSERT_TRUE(write_text(*r, u"/opt/br\u00e9ght/app", u"SwapEffectUpgradeEnable=1;").is_ok());
  }
  auto again = file_registry(folder);
  EXPECT_EQ(read_text(*again, u"/opt/br\u00e9ght/app"), u"SwapEffectUpgradeEnable=1;");
  struct stat st {};
  ASSERT_EQ(stat(registry_file(folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileRegistry, AnUnreadableFileIsNeitherReadNorReplaced) {
  testsupport::TempDir dir;
  testsupport::write_file(registry_file(dir.path()), "{not json");
  auto r = file_registry(dir.path());
  HRESULT code = 0;
  read_text(*r, u"a", &code);
  EXPECT_EQ(code, E_ACCESSDENIED);
  EXPECT_FALSE(write_text(*r, u"a", u"b").is_ok());
  EXPECT_EQ(testsupport::read_file(registry_file(dir.path())), "{not json");
}

TEST(Wide, UnpairedSurrogatesAndBadUtf8BecomeReplacementCharacters) {
  // Shows both ways to be unpaired: a high surrogate before an ordinary unit, and a low one with
  // no high before it.
  std::u16string bad = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
  EXPECT_EQ(narrow(bad),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(narrow(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(widen("x\xFFy"), u"x\uFFFDy");
  EXPECT_EQ(widen("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(widen("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong
}

}  // namespace
}  // namespace platform::registry
