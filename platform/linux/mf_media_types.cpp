// The parts of the capture-reader layer that do not depend on a backend: media
// types, reader attributes and the free functions.

#include "platform/mf_reader.h"

#include "base/replaceable.h"

namespace platform::mf {

namespace {
// Both getters of MediaType pair these texts with different codes, so a caller can tell an absent
// key from one holding another type.
const char* kNotFound = "The requested attribute was not found.";
const char* kWrongType =
    "The data specified for the media type is invalid, inconsistent, or not supported by this object.";
}  // namespace

// This version produces no source: the pointer is null alongside E_NOTIMPL, so check the Hr before
// using it.
Outcome<std::shared_ptr<MediaSource>> Activate::activate_object() {
  return {Hr(E_NOTIMPL, "Not implemented"), nullptr};
}

// Writing replaces whatever the key held, including a value of the other width. After set_uint32
// on a key that held 64 bits, get_uint64 on it returns MF_E_INVALIDTYPE.
Hr MediaType::set_uint32(MediaKey key, uint32_t value) {
  values_[key] = value;
  return Hr();
}

Hr MediaType::set_uint64(MediaKey key, uint64_t value) {
  values_[key] = value;
  return Hr();
}

// The stored type must match exactly; a 64-bit value is never narrowed, even if it would fit. On
// failure the value is 0, which could also be a real stored value, so only the Hr tells them
// apart.
Outcome<uint32_t> MediaType::get_uint32(MediaKey key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {Hr(MF_E_ATTRIBUTENOTFOUND, kNotFound), 0};
  if (!std::holds_alternative<uint32_t>(it->second)) return {Hr(MF_E_INVALIDTYPE, kWrongType), 0};
  return {Hr(), std::get<uint32_t>(it->second)};
}

Outcome<uint64_t> MediaType::get_uint64(MediaKey key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {Hr(MF_E_ATTRIBUTENOTFOUND, kNotFound), 0};
  if (!std::holds_alternative<uint64_t>(it->second)) return {Hr(MF_E_INVALIDTYPE, kWrongType), 0};
  return {Hr(), std::get<uint64_t>(it->second)};
}

// Frame size and frame rate each pack two 32-bit numbers into one 64-bit value, so they must be
// read back with get_uint64.
std::shared_ptr<MediaType> make_video_type(uint32_t subtype, uint32_t width, uint32_t height, uint32_t rate_numerator,
                                           uint32_t rate_denominator) {
  auto t = std::make_shared<MediaType>();
  // The in-memory type's setters cannot fail.
  (void)t->set_uint32(MediaKey::MajorType, MFMediaType_Video);
  (void)t->set_uint32(MediaKey::Subtype, subtype);
  (void)t->set_uint64(MediaKey::FrameSize, pack_2x32(width, height));
  (void)t->set_uint64(MediaKey::FrameRate, pack_2x32(rate_numerator, rate_denominator));
  return t;
}

Hr ReaderAttributes::set_uint32(ReaderKey key, uint32_t value) {
  values_[key] = value;
  return Hr();
}

Outcome<uint32_t> ReaderAttributes::get_uint32(ReaderKey key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {Hr(MF_E_ATTRIBUTENOTFOUND, kNotFound), 0};
  return {Hr(), it->second};
}

// The size argument is ignored because the store grows as keys are set.
Outcome<std::shared_ptr<ReaderAttributes>> ReaderApi::create_attributes(uint32_t) {
  return {Hr(), std::make_shared<ReaderAttributes>()};
}

// Only the source is checked here; attributes goes on as given, null included.
Outcome<std::shared_ptr<SourceReader>> ReaderApi::create_source_reader_from_media_source(
    const std::shared_ptr<MediaSource>& source, const ReaderAttributes* attributes) {
  if (!source) return {Hr(E_POINTER, "Invalid pointer"), nullptr};
  return source->create_reader(attributes);
}

Outcome<std::shared_ptr<MediaType>> ReaderApi::create_media_type() { return {Hr(), std::make_shared<MediaType>()}; }

namespace {
base::Replaceable<std::shared_ptr<ReaderApi>> g_api;
}  // namespace

// When no replacement is held, calls go to a function-local static, built on first use and kept
// until the program exits.
ReaderApi& reader_api() {
  static ReaderApi plain;
  auto api = g_api.get();
  return api ? *api : plain;
}

void set_reader_api(std::shared_ptr<ReaderApi> api) { (void)g_api.replace(std::move(api)); }

}  // namespace platform::mf
