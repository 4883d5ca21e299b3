// Turning the core's output bytes into lines: split at line feeds, line ends removed, bytes that
// are not UTF-8 replaced.
#pragma once

#include <string>
#include <string_view>

namespace tolm_quarn_service_ipc::core {

// Valid UTF-8 passes unchanged; each invalid sequence (the longest prefix of a sequence that
// could still have been valid, or else one byte) becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Cuts a byte stream, fed in pieces of any size, into lines. A line is the bytes up to a line
// feed, which is removed together with one carriage return right before it; the bytes after the
// last line feed form a last line of their own at the end of the stream. Lines may be of any
// length.
class OutputLineSplitter {
 public:
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    for (;;) {
      const auto lf = bytes.find('\n');
      if (lf == std::string_view::npos) {
        pending_.append(bytes);
        return;
      }
      pending_.append(bytes.substr(0, lf));
      bytes.remove_prefix(lf + 1);
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      on_line(decode_utf8_lossy(pending_));
      pending_.clear();
    }
  }

  // The end of the stream: a last line without a line feed is taken as it is.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (pending_.empty()) return;
    on_line(decode_utf8_lossy(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

}  // namespace tolm_quarn_service_ipc::core
