#pragma once
// Platform calls answer with an HRESULT-style status: a 32-bit code (negative
// when it failed) and a message from the layer.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/text.h"

namespace platform {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);

inline bool succeeded(HRESULT hr) { return hr >= 0; }
inline bool failed(HRESULT hr) { return hr < 0; }

// Hr: what a platform call answers, an HRESULT (`code`) and the layer's text
// (`message`). Named for the HRESULT it carries, apart from base::Status (a
// Result<void>), which the engine's own code answers with. A dropped Hr is a
// failure nobody saw, so the compiler reports one left unused.
struct [[nodiscard]] Hr {
  HRESULT code = S_OK;
  std::string message;

  Hr() = default;
  Hr(HRESULT c, std::string m = {}) : code(c), message(std::move(m)) {}
  static Hr ok() { return Hr(); }

  bool is_ok() const { return succeeded(code); }
  explicit operator bool() const { return is_ok(); }

  // "message (0x80004005)"
  std::string text() const { return message + base::format(" (0x%08X)", static_cast<uint32_t>(code)); }
  // The code alone as 0x80004005.
  std::string code_text() const { return base::format("0x%08X", static_cast<uint32_t>(code)); }
  bool operator==(const Hr& o) const { return code == o.code; }
};

// A platform call's result: the value or the failing status.
template <class T>
struct [[nodiscard]] Outcome {
  Hr status;
  T value{};
  bool ok() const { return status.is_ok(); }
};

}  // namespace platform
