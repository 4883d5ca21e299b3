/*
 * Implements the header list and reply helpers: header lookups scan the fields in order and
 * compare names with an ASCII-only case fold, so non-ASCII bytes must match exactly.
 */
#include "core/server/http.hpp"

#include <algorithm>

namespace tolm_quarn_service_ipc::core::server {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // Returns the first match; later fields with the same name are not seen by find or contains.
    if (equal_ignoring_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  // The first matching field keeps its place and its original name spelling, and later duplicates
  // are deleted. For example, [A:1, b:2, a:3] with set("a","x") gives [A:x, b:2].
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return equal_ignoring_case(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const auto& f) { return equal_ignoring_case(f.first, name); }),
                fields_.end());
}

std::size_t Response::body_size() const {
  std::size_t size = body.size();
  // Tail pieces count too, so the Content-Length that encode_head derives covers the whole body.
  for (const std::string& piece : body_tail) size += piece.size();
  return size;
}

Response text_response(std::uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::string(TEXT_CONTENT_TYPE));
  r.body = std::move(body);
  return r;
}

}  // namespace tolm_quarn_service_ipc::core::server
