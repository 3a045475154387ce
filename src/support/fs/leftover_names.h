#pragma once
// The hidden names under which replacements and removals keep their working folders beside the
// place they work on: ".jorv-<kind>-<16 lower-case hex digits>-<owner>", so that a later run can
// tell a crash's leftovers from everything else and know whose they are. Half of the digits are
// random; the other half are check digits derived from them, the kind and the owner, so that only
// names this program made pass for its own: a name someone merely gave in the same form (a user's
// ".jorv-old-0123456789abcdef-Mine.plugin") is nobody's leftover. Used inside src/support/fs only.
//
// Thread safety: free functions without shared state.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::fs::detail {

// A staging folder (staging.cpp), a replaced copy set aside (staging.cpp), a folder on its way to
// removal (remove_aside.cpp).
inline constexpr std::string_view kStagingKind = "staging";
inline constexpr std::string_view kAsideKind = "old";
inline constexpr std::string_view kRemovingKind = "removing";

// `random_hex` (lower-case hex digits, at most 16) followed by as many check digits, which depend
// on them and on `context`.
std::string with_check_digits(std::string_view random_hex, std::string_view context);
// Whether `digits` is a text that `with_check_digits` gives for `context`.
bool check_digits_match(std::string_view digits, std::string_view context);
// `count` random lower-case hex digits.
std::string random_hex(std::size_t count);

// A fresh name of this kind for `owner`, with random and check digits.
std::string leftover_name(std::string_view kind, std::string_view owner);

// The owner part of `name` when it is a name of this kind that this program made.
std::optional<std::string_view> leftover_owner(std::string_view name, std::string_view kind);

// The name of kind `partner_kind` for the same owner that shares the random digits of `name`, a
// name of kind `kind` that this program made; none for any other name. Two working names of one
// replacement are paired this way, so that either tells whether the other still stands.
std::optional<std::string> partner_name(std::string_view name, std::string_view kind,
                                        std::string_view partner_kind);

// A fresh name of a removal (kRemovingKind) of the entry `name`, which it keeps as its owner, cut
// short enough that the whole name stays within 255 bytes.
std::string removal_name(std::string_view name);

// Renames the entry `name` of the open folder `parent` to a fresh removal name, replacing nothing,
// in one step: the mark after which nothing puts it back (remove_aside.cpp). The new name, or the
// system's error number.
std::expected<std::string, int> rename_to_removal(int parent, const std::string& name);

}  // namespace jorv::fs::detail
