/*
 * Answers a page's request for a packed file with a status, a content type, a body and headers.
 * serve_asset looks the path up, unpacks the stored brotli bytes and picks the type from the
 * extension. HTML gets one step more: a fresh nonce is written into the body over a placeholder,
 * and the same nonce goes into the Content-Security-Policy header built by extend_policy, so both
 * must come from one nonce call. The policy is split into directives, widened and joined back into
 * text. No state is kept between requests.
 */
#include "shell/assets.h"

#include <brotli/decode.h>
#include <glib.h>
#include <sys/random.h>

#include <algorithm>
#include <stdexcept>

#include "base/text.h"
#include "shell/page_api.h"

namespace shell {

// The extension is what follows the last dot, lowercased, so "/img/Logo.PNG" gives "png" and then
// image/png. A path without a dot, or with an extension not listed, falls through to
// application/octet-stream. serve_asset tests the result for a text/html prefix, so this choice
// also decides which files get a nonce and a policy.
std::string content_type_for(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base::to_lower_ascii(path.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(const std::string& policy) {
  std::vector<Directive> out;
  for (auto part : base::split(policy, ';')) {
    auto t = base::trim(part);
    // Drops the blank piece that a trailing or doubled ';' leaves, so a stored directive has at
    // least a name.
    if (t.empty()) continue;
    Directive d;
    size_t i = 0;
    while (i < t.size()) {
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
      size_t j = i;
      while (j < t.size() && t[j] != ' ' && t[j] != '\t') ++j;
      if (j > i) {
        std::string tok(t.substr(i, j - i));
        // Directive names are case-insensitive and are lowercased for find; sources keep their
        // case, because hashes and nonces are case-sensitive.
        if (d.name.empty())
          d.name = base::to_lower_ascii(tok);
        else
          d.sources.push_back(tok);
      }
      i = j;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The pointer leads into the vector, so it holds only until the next push_back. add_sources copies
// what it needs from default-src before it pushes.
Directive* find(std::vector<Directive>& ds, const std::string& name) {
  for (auto& d : ds)
    if (d.name == name) return &d;
  return nullptr;
}

void add_sources(std::vector<Directive>& ds, const std::string& name, const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  Directive* d = find(ds, name);
  if (!d) {
    Directive fresh{name, {}};
    // A browser stops consulting default-src once the specific directive exists, so the new one
    // starts with its sources. With "default-src 'self'" and one hash H, script-src becomes
    // "'self' H"; without the copy, scripts from 'self' would stop loading.
    if (Directive* def = find(ds, "default-src")) fresh.sources = def->sources;
    ds.push_back(std::move(fresh));
    d = &ds.back();
  }
  // 'none' cannot stand beside other sources.
  d->sources.erase(std::remove(d->sources.begin(), d->sources.end(), "'none'"), d->sources.end());
  for (const auto& s : sources)
    if (std::find(d->sources.begin(), d->sources.end(), s) == d->sources.end()) d->sources.push_back(s);
}

}  // namespace

std::string extend_policy(const std::string& policy, const std::vector<std::string>& script_hashes,
                          const std::string& nonce) {
  auto ds = parse_policy(policy);
  add_sources(ds, "script-src", script_hashes);
  if (!nonce.empty()) add_sources(ds, "style-src", {"'nonce-" + nonce + "'"});
  std::string out;
  for (const auto& d : ds) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::string make_nonce() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may fill less than was asked or be interrupted by a signal, so the loop goes on
  // until all 16 bytes are there. In base64 they make 24 characters.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the system's random source there is no safe nonce.
      throw std::runtime_error("the system's random source failed");
    }
    got += static_cast<size_t>(n);
  }
  gchar* b64 = g_base64_encode(bytes, sizeof bytes);
  std::string out(b64);
  g_free(b64);
  return out;
}

base::Result<std::string> brotli_decompress(std::string_view compressed, size_t max_bytes) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return base::Error("could not start the brotli decoder");
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t avail_in = compressed.size();
  uint8_t buf[16384];
  BrotliDecoderResult r;
  do {
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    size_t produced = sizeof buf - avail_out;
    // Tested before the append, so out never passes max_bytes. With a limit of 20000, a first full
    // buffer of 16384 is kept, and a second of 5000 would make 21384 and ends in the error.
    if (out.size() + produced > max_bytes) {
      BrotliDecoderDestroyInstance(st);
      return base::Error("the brotli data unpacks to more than expected");
    }
    out.append(reinterpret_cast<const char*>(buf), produced);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Input that stops early leaves the loop asking for more input, and bytes after the end of the
  // stream leave avail_in above zero; both are reported as corrupt.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return base::Error("the brotli data is corrupt");
  return out;
}

AssetResponse serve_asset(const AssetLookup& assets, const std::string& policy, const std::string& path,
                          const std::function<std::string()>& nonce) {
  AssetResponse resp;
  auto not_found = [&] {
    resp.status = 404;
    resp.content_type = "text/plain; charset=utf-8";
    resp.body = "not found";
    return resp;
  };
  if (!assets || path.empty() || path[0] != '/') return not_found();
  auto asset = assets(path);
  if (!asset) return not_found();
  auto bytes = brotli_decompress(asset->brotli_bytes);
  if (!bytes.ok()) {
    resp.status = 500;
    resp.content_type = "text/plain; charset=utf-8";
    resp.body = bytes.error().message;
    return resp;
  }
  resp.status = 200;
  resp.content_type = content_type_for(path);
  resp.body = std::move(*bytes);
  if (resp.content_type.rfind("text/html", 0) == 0) {
    std::string n = nonce();
    std::string placeholder = std::string("nonce=\"") + kNoncePlaceholder + "\"";
    std::string with = "nonce=\"" + n + "\"";
    // The search resumes behind the inserted text, so the loop ends even if a nonce were to
    // contain the placeholder.
    for (size_t p = resp.body.find(placeholder); p != std::string::npos;
         p = resp.body.find(placeholder, p + with.size()))
      resp.body.replace(p, placeholder.size(), with);
    resp.headers.emplace_back("Content-Security-Policy", extend_policy(policy, asset->script_hashes, n));
  }
  resp.headers.emplace_back("X-Content-Type-Options", "nosniff");
  resp.headers.emplace_back("Cache-Control", "no-store");
  return resp;
}

}  // namespace shell
