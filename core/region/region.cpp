/*
 * Finds the table entry and the scope of a region code and ranks how near two codes are. Lookup,
 * Scope and Rank each pass their input through Normalize, so codes in the table must be trimmed
 * and in lower case to be found. Rank compares scopes, and Scope asks the table before it falls
 * back on the prefix, so a table row wins over the cn- rule.
 */
#include "core/region/region.h"

#include <algorithm>
#include <array>

namespace zv::region {

namespace {

// The count must match the rows: a larger one would leave entries with an empty code, and Lookup
// would then find one for a blank input.
constexpr std::array<Entry, 22> kTable = {{
    {"cn-beijing", "cn", "Beijing"},
    {"cn-shanghai", "cn", "Shanghai"},
    {"cn-hangzhou", "cn", "Hangzhou"},
    {"cn-shenzhen", "cn", "Shenzhen"},
    {"cn-guangzhou", "cn", "Guangzhou"},
    {"cn-chengdu", "cn", "Chengdu"},
    {"cn-qingdao", "cn", "Qingdao"},
    {"cn-zhangjiakou", "cn", "Zhangjiakou"},
    {"cn-hongkong", "intl", "Hong Kong"},
    {"cn-taipei", "intl", "Taipei"},
    {"ap-southeast-1", "intl", "Singapore"},
    {"ap-southeast-2", "intl", "Sydney"},
    {"ap-southeast-3", "intl", "Kuala Lumpur"},
    {"ap-southeast-5", "intl", "Jakarta"},
    {"ap-northeast-1", "intl", "Tokyo"},
    {"ap-northeast-2", "intl", "Seoul"},
    {"ap-south-1", "intl", "Mumbai"},
    {"us-west-1", "intl", "Silicon Valley"},
    {"us-east-1", "intl", "Virginia"},
    {"eu-west-1", "intl", "London"},
    {"eu-central-1", "intl", "Frankfurt"},
    {"me-east-1", "intl", "Dubai"},
}};

}  // namespace

std::span<const Entry> Known() { return kTable; }

std::optional<Entry> Lookup(std::string_view code) {
  const std::string n = Normalize(code);
  for (const auto& e : kTable) {
    // The copy stays valid for good, since its views point at string literals.
    if (e.code == n) return e;
  }
  return std::nullopt;
}

std::string Normalize(std::string_view code) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!code.empty() && blank(code.front())) code.remove_prefix(1);
  while (!code.empty() && blank(code.back())) code.remove_suffix(1);
  std::string out(code);
  // Only ASCII letters are changed, whatever the locale; other bytes pass through.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string Scope(std::string_view code) {
  const std::string n = Normalize(code);
  if (n.empty()) return {};
  if (auto e = Lookup(n)) return std::string(e->scope);
  // cn-macau has no table row, so this exception alone keeps it out of "cn". A bare "cn" lacks the
  // dash and falls to "intl".
  if (n.rfind("cn-", 0) == 0 && n != "cn-macau" && n != "cn-hongkong" && n != "cn-taipei") {
    return "cn";
  }
  return "intl";
}

int Rank(std::string_view a, std::string_view b) {
  const std::string na = Normalize(a), nb = Normalize(b);
  // This must come before the comparison, or two empty codes would count as the same region.
  if (na.empty() || nb.empty()) return 2;
  if (na == nb) return 0;
  if (Scope(na) == Scope(nb)) return 1;
  return 2;
}

}  // namespace zv::region
