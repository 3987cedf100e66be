// Region labels of relays and machines: the known codes, the scope each belongs to ("cn" or
// "intl"), and how near two regions are, so that relay choice can prefer near relays (lower
// rank first). Pure functions over a built-in table; any thread may call them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv::region {

struct Entry {
  std::string_view code;
  std::string_view scope;  // "cn" or "intl"
  std::string_view city;   // display name
};

// The known regions, in table order.
std::span<const Entry> Known();
std::optional<Entry> Lookup(std::string_view code);

// Trimmed and in lower case.
std::string Normalize(std::string_view code);

// "cn", "intl", or "" for an empty code. Unknown codes: "cn" for the cn- family except
// cn-macau, cn-hongkong and cn-taipei; "intl" for everything else.
std::string Scope(std::string_view code);

// 0 for the same region, 1 for the same scope, 2 otherwise or when either code is empty.
int Rank(std::string_view a, std::string_view b);

}  // namespace zv::region
