#pragma once
// The hidden names under which replacements and removals keep their working folders beside the
// place they work on: ".jorv-<kind>-<16 lower-case hex digits>-<owner>", so that a later run can
// tell a crash's leftovers from everything else and know whose they are. Used inside
// src/support/fs only.
//
// Thread safety: free functions without shared state.

#include <optional>
#include <string>
#include <string_view>

namespace jorv::fs::detail {

// A staging folder (staging.cpp), a replaced copy set aside (staging.cpp), a folder on its way to
// removal (remove_aside.cpp).
inline constexpr std::string_view kStagingKind = "staging";
inline constexpr std::string_view kAsideKind = "old";
inline constexpr std::string_view kRemovingKind = "removing";

// A fresh name of this kind for `owner`, with random digits.
std::string leftover_name(std::string_view kind, std::string_view owner);

// The owner part of `name` when it is a name of this kind.
std::optional<std::string_view> leftover_owner(std::string_view name, std::string_view kind);

}  // namespace jorv::fs::detail
