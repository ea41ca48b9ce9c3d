/*
 * Reads the old single-document queue file, capped at FIRST_FORM_LIMIT bytes, into Contents,
 * keeping each readable message and outbox delivery in order and counting every unreadable entry
 * or mistyped list as damaged.
 */
#include "live/wrapper/first_form.hpp"

namespace vesk::wrapper::first_form {

Result<Contents> read(const fs::path& file) {
  auto doc = pending_entries::read_object(file, {FIRST_FORM_LIMIT, false});
  if (!doc) return doc.error();
  Contents out;
  // A missing key counts as an empty list; a key present with a non-array value counts one
  // damaged.
  const auto list_of = [&](const char* key) -> json_file::Document* {
    const auto list = doc->find(key);
    if (list == doc->end()) return nullptr;
    if (list->is_array()) return &*list;
    ++out.damaged;
    return nullptr;
  };
  // The texts are moved out of the document: a first form may be large.
  if (auto* list = list_of("messages")) {
    for (auto& m : *list) {
      if (m.is_string()) {
        out.messages.push_back(std::move(m.get_ref<std::string&>()));
      } else {
        ++out.damaged;
      }
    }
  }
  if (const auto* list = list_of("outbox")) {
    for (const auto& d : *list) {
      // A non-object entry, or one delivery_of rejects, counts as damaged.
      auto delivery = d.is_object() ? pending_entries::delivery_of(d) : std::nullopt;
      if (delivery) {
        out.outbox.push_back(std::move(*delivery));
      } else {
        ++out.damaged;
      }
    }
  }
  const auto told = doc->find("told_self");
  // Anything but a true boolean leaves told_self false.
  out.told_self = told != doc->end() && told->is_boolean() && told->get<bool>();
  return out;
}

}  // namespace vesk::wrapper::first_form
