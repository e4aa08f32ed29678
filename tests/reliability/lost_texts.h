// The texts of a handle that was lost (it can no longer tell what it holds):
// the refusal every later call answers with, and the text of the call that
// lost it, which says so itself with the failure that lost it.
#pragma once

#include <string_view>

namespace qo::reliability {

// Each refusal in its two halves: what happened, and what to do.
struct LostText {
  std::string_view what;
  std::string_view todo;
};

inline constexpr std::string_view kTransactionPrefix = "transaction error: ";

inline constexpr LostText kLostTexts[] = {
    {"handle lost its database after a failed statement", "close it"},
    {"handle lost its database in a failed rollback", "close it"},
    {"handle lost its workspace after a failed write", "reopen it"},
    {"handle lost its workspace in a failed rollback", "reopen it"},
};

// "transaction error: WHAT; TODO": what every call on a lost handle answers.
inline bool is_lost_refusal(std::string_view text) {
  if (!text.starts_with(kTransactionPrefix)) return false;
  text.remove_prefix(kTransactionPrefix.size());
  for (const LostText& t : kLostTexts) {
    if (text.size() == t.what.size() + 2 + t.todo.size() && text.starts_with(t.what) &&
        text.substr(t.what.size(), 2) == "; " && text.ends_with(t.todo)) {
      return true;
    }
  }
  return false;
}

// "A (X); B (Y)" with A and B as given and X, Y not empty: the shape of the
// texts below.
inline bool has_two_parts(std::string_view text, std::string_view a, std::string_view b) {
  if (!text.starts_with(a) || !text.ends_with(")")) return false;
  const std::size_t middle = text.find(b, a.size());
  return middle != std::string_view::npos && middle > a.size() && middle + b.size() < text.size() - 1;
}

// The text of the call that lost the handle: the refusal with the failure
// that lost it in parentheses ("transaction error: WHAT (CAUSE); TODO"), or,
// for a statement whose transaction could not be rolled back, "transaction
// error: operation failed (E); rollback also failed (R)" (inside an explicit
// transaction "statement failed (E); transaction rollback also failed (R)").
inline bool tells_loss(std::string_view text) {
  if (!text.starts_with(kTransactionPrefix)) return false;
  text.remove_prefix(kTransactionPrefix.size());
  for (const LostText& t : kLostTexts) {
    if (!text.starts_with(t.what)) continue;
    // " (CAUSE); TODO"
    const std::string_view rest = text.substr(t.what.size());
    if (rest.size() > t.todo.size() + 5 && rest.starts_with(" (") && rest.ends_with(t.todo) &&
        rest.substr(0, rest.size() - t.todo.size()).ends_with("); ")) {
      return true;
    }
  }
  return has_two_parts(text, "operation failed (", "); rollback also failed (") ||
         has_two_parts(text, "statement failed (", "); transaction rollback also failed (");
}

// Whether the text names memory running out, as the whole failure or as
// the cause inside a text of the loss.
inline bool names_out_of_memory(std::string_view text) {
  return text.find("query resource limit exceeded: out of memory while ") != std::string_view::npos;
}

}  // namespace qo::reliability
