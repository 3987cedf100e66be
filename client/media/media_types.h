// What the conversation's files are, judged by the extension of their path: the media type
// a file is served with and its kind ("image", "video" or none). Only these files are shown
// as pictures and videos; everything else is left to the file manager.
#pragma once

#include <string>
#include <string_view>

namespace zv::media {

// The part of a path from its last "." after the last "/" or "\", lower-cased; "" when the
// last element has no dot.
std::string mediaExtension(std::string_view path);

// The media type of the path's extension: ".png" "image/png", ".jpg"/".jpeg" "image/jpeg",
// ".gif", ".webp", ".bmp", ".mp4"/".m4v"/".mov" "video/mp4", ".webm", ".ogv" "video/ogg";
// "" for any other.
std::string_view zvMediaType(std::string_view path);

// "image" or "video" from the media type; "" when the extension is not in the table.
std::string_view zvMediaKind(std::string_view path);

}  // namespace zv::media
