/*
 * Turns a path into a media type and then into a broad kind, each step resting on the one before:
 * the extension is cut out and lower-cased, looked up in a fixed table, and the prefix of the type
 * found gives the kind.
 */
#include "client/media/media_types.h"

#include <array>
#include <utility>

namespace zv::media {

std::string mediaExtension(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The dot stays in, as in the table's keys: "a/B.tar.PNG" gives ".png", while "a.d/file" gives
  // "".
  std::string ext(last.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::string_view zvMediaType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTable = {{
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".mov", "video/mp4"},  // browsers play most .mov files only under the MP4 type
      {".webm", "video/webm"},
      {".ogv", "video/ogg"},
  }};
  const std::string ext = mediaExtension(path);
  for (const auto& [e, type] : kTable) {
    if (e == ext) return type;
  }
  // Both returns give views of literals or nothing, so the result outlives the path.
  return {};
}

std::string_view zvMediaKind(std::string_view path) {
  const std::string_view type = zvMediaType(path);
  if (type.starts_with("image/")) return "image";
  if (type.starts_with("video/")) return "video";
  return {};
}

}  // namespace zv::media
