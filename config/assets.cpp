/*
 * Answers requests for the embedded web interface from Brotli-compressed data in a perfect hash
 * index. A request's path is percent-decoded, repaired to well-formed UTF-8 and turned into a
 * short list of candidate keys; the first that is found and decodes becomes the body. The key that
 * answered, not the requested path, then decides the MIME type and which page hashes are merged
 * into the content security policy. The functions keep no state between calls: assets are
 * decompressed anew for each lookup, and the index is only read.
 */
#include "config/assets.h"

#include <algorithm>
#include <array>

#include "config/brotli_handle.h"

namespace jorv::config {
namespace {

// Decodes one whole stream; nothing when it is damaged, truncated or followed by stray bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  brotli_decoder_ptr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  // The result starts at the stored size and grows as needed. The decoded bytes are taken straight
  // from the decoder's own window instead of passing through a buffer of ours first, which keeps
  // the largest script's decoding as fast as the command-line decoder's.
  std::vector<std::uint8_t> out;
  // The compressed size is just a first guess that spares the early reallocations.
  out.reserve(stream.size());
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  for (;;) {
    // With no output space offered, the decoder keeps the decoded bytes in its own buffer, from
    // where the loop below collects them.
    std::size_t avail_out = 0;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &avail_in, &next_in, &avail_out, nullptr, nullptr);
    bool took = false;
    // The output may come in several pieces, so it is taken until an empty one. Each piece belongs
    // to the decoder and is valid only until its next call, hence the immediate copy.
    for (;;) {
      std::size_t size = 0;
      const std::uint8_t* chunk = BrotliDecoderTakeOutput(decoder.get(), &size);
      if (size == 0) break;
      out.insert(out.end(), chunk, chunk + size);
      took = true;
    }
    // The whole stream was offered in the first call, so a wish for more input can only mean that
    // it was cut short.
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Asking for more room without having handed anything over would repeat without end; this
        // stops the loop.
        if (!took) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ends too early
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

// Gives -1 for anything but a hex digit, which percent_decode takes as a sign to leave the text
// alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once and keeps malformed escapes as they are: "%41b" becomes "Ab", "%zz" and a final
// "%4" stay unchanged, and "%2541" becomes "%41". The result is raw bytes and need not be valid
// UTF-8.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text before they are read.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return bytes;
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD, one replacement per maximal bad part.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The number of continuation bytes the lead byte calls for. The narrowed range below applies
    // to the first of them; later ones may be anything from 0x80 to 0xBF.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // Below 0xA0 the character would have fitted into two bytes, an overlong form that UTF-8
      // forbids.
      if (c == 0xE0) lo = 0xA0;
      // Above 0x9F lie the UTF-16 surrogates, which are not characters.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // The same overlong rule for four bytes; the limit after 0xF4 keeps the value at or below
      // U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, or one that can never begin a sequence (0xC0, 0xC1, 0xF5 and
      // above), is replaced on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    // Stops at the first byte that does not fit, and that byte is looked at again as a new start.
    // For E2 82 41 the loop ends with j at 2, so two bytes become one replacement and the "A" is
    // kept.
    std::size_t j = 1;
    for (; j <= need && i + j < bytes.size(); ++j) {
      const auto cc = static_cast<unsigned char>(bytes[i + j]);
      const unsigned char min = j == 1 ? lo : 0x80;
      const unsigned char max = j == 1 ? hi : 0xBF;
      if (cc < min || cc > max) break;
    }
    if (j == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Each call decompresses into a new vector that the caller owns. A damaged stream looks the same
// to the caller as a missing key.
std::optional<std::vector<std::uint8_t>> findAsset(const EmbeddedAssetIndex& index,
                                                   std::string_view key) {
  const AssetEntry* entry = phf::lookup(index.assets, key);
  if (!entry) return std::nullopt;
  return brotli_decode(entry->contents);
}

// Hashes present in both lists appear twice, as nothing is filtered out.
std::vector<PolicyHash> policyHashesFor(const EmbeddedAssetIndex& index,
                                        std::string_view page_key) {
  std::vector<PolicyHash> out(index.script_hashes.begin(), index.script_hashes.end());
  if (const PageHashes* page = phf::lookup(index.page_hashes, page_key)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

// The copies still view the index's data, which has to outlive them.
std::vector<AssetEntry> listAssets(const EmbeddedAssetIndex& index) {
  return {index.assets.entries.begin(), index.assets.entries.end()};
}

// Splits the policy into directives, adds the hashes and joins everything again. "default-src
// 'self'; script-src data:" with one script hash H becomes "default-src 'self'; script-src 'self'
// data: H". Blank runs shrink to one space and empty directives vanish.
std::string policy_with_hashes(std::string_view policy, std::span<const PolicyHash> hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  while (!policy.empty()) {
    const auto end = policy.find(';');
    std::string_view part = trim(policy.substr(0, end));
    // The check for npos is needed: npos + 1 wraps to 0, so the substring would be the whole
    // policy again and the loop would not end.
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    if (part.empty()) continue;
    Directive d;
    while (!part.empty()) {
      const auto space = part.find_first_of(" \t");
      std::string_view token = part.substr(0, space);
      if (d.name.empty()) {
        d.name = token;
      } else {
        d.sources.emplace_back(token);
      }
      // Trimming here means the next token starts at a non-blank character, so no empty source is
      // stored.
      part = space == std::string_view::npos ? std::string_view{} : trim(part.substr(space));
    }
    directives.push_back(std::move(d));
  }

  // Works on the first directive of that name, compared with case taken into account.
  auto add = [&](std::string_view name, const PolicyHash& hash) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
      directives.push_back(Directive{std::string(name), {}});
      // The insertion may have moved the vector's elements, so the iterator is taken afresh.
      it = std::prev(directives.end());
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
      it->sources.insert(it->sources.begin(), "'self'");
    }
    it->sources.emplace_back(hash.text);
  };
  for (const PolicyHash& hash : hashes) {
    add(hash.kind == PolicyHashKind::script ? "script-src" : "style-src", hash);
  }

  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// The extension decides when it is in the table; an unknown or missing one leaves the decision to
// the first bytes, and the general binary type is the last resort.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kByExtension{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  const auto slash = key.rfind('/');
  // Looking at the last path part alone keeps a dot in a folder name, as in "/v1.2/logo", from
  // passing for an extension.
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // From the last dot on and in lower case, so "app.min.JS" is looked up as ".js".
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kByExtension) {
      if (e == ext) return std::string(type);
    }
  }
  // A name that says nothing: look at the first bytes.
  auto starts = [&](std::string_view magic) {
    return bytes.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin(),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";
  if (starts("<!DOCTYPE html") || starts("<!doctype html") || starts("<html")) return "text/html";
  return "application/octet-stream";
}

AppResponse serve_app_request(const EmbeddedAssetIndex& index, std::string_view policy,
                              std::string_view raw_path) {
  // Removes one slash, before decoding, so an encoded "%2F" at the end is kept. The bare "/"
  // becomes empty and is served as index.html.
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  // Escapes have to be decoded first, since one character may be spread over several of them, as
  // in "%C3%A9".
  std::string path = utf8_lossy(percent_decode(raw_path));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // Tried in this order: "/about" looks for "/about", "/about.html", "/about/index.html" and
  // finally "/index.html", so an exact file wins over a page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  AppResponse response;
  for (const std::string& key : candidates) {
    // An asset that does not decode counts as absent, and the search goes on with the next
    // candidate.
    if (auto bytes = findAsset(index, key)) {
      response.body = std::move(*bytes);
      response.resolved_key = key;
      break;
    }
  }
  // Only a build without its page gets here; it is answered with an empty page rather than an
  // error.
  if (response.resolved_key.empty()) response.resolved_key = "/index.html";

  response.content_type = content_type_for(response.resolved_key, response.body);
  // Uses the key that answered, so a path that fell back to "/index.html" gets that page's type
  // and hashes.
  if (response.resolved_key.ends_with(".html")) {
    response.content_security_policy =
        policy_with_hashes(policy, policyHashesFor(index, response.resolved_key));
  }
  return response;
}

}  // namespace jorv::config
