/*
 * Pairs each option definition with its current value and a mark that tells whether it was given.
 * The constructor puts definitions and entries at the same positions, and one index leads from a
 * name or alias to that position. Set and ApplyEnvironment change the values; the environment
 * fills only options still unmarked, so command-line values must be applied first to take
 * precedence.
 */
#include "cli/flag_set.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace trel::cli {

FlagSet::FlagSet(FlagList flags) : flags_(std::move(flags)) {
  entries_.reserve(flags_.size());
  for (size_t i = 0; i < flags_.size(); ++i) {
    entries_.push_back(Entry{flags_[i]->NewValue(), false});
    for (const std::string& n : flags_[i]->Names()) index_.emplace(n, i);
  }
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : flags_[it->second].get();
}

FlagSet::Entry* FlagSet::FindEntry(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

const FlagSet::Entry* FlagSet::FindEntry(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

const Value* FlagSet::Find(std::string_view name) const {
  const Entry* e = FindEntry(name);
  return e ? e->value.get() : nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  const Entry* e = FindEntry(name);
  return e && e->set;
}

base::Status FlagSet::Set(std::string_view name, std::string_view text) {
  Entry* e = FindEntry(name);
  if (!e) return base::Error(fmt::format("no such flag -{}", name));
  TREL_RETURN_IF_ERROR(e->value->Set(text));
  // Reached only once the value has accepted the text, so a rejected one leaves the mark as it
  // was.
  e->set = true;
  return base::Status::Ok();
}

base::Status FlagSet::ApplyEnvironment(const std::function<const char*(const char*)>& getenv) {
  for (size_t i = 0; i < flags_.size(); ++i) {
    if (entries_[i].set) continue;
    for (const std::string& var : flags_[i]->info().env_vars) {
      const char* v = getenv(var.c_str());
      // A variable set to the empty text counts as unset, and the next one is tried.
      if (!v || !*v) continue;
      base::Status s = entries_[i].value->Set(v);
      if (!s.ok()) {
        return base::Error(fmt::format("could not parse {} as value for flag {}: {}",
                                       base::Quote(v), flags_[i]->name(), s.error().Text()));
      }
      entries_[i].set = true;
      break;
    }
  }
  return base::Status::Ok();
}

}  // namespace trel::cli
