// Readers that walk a JSON document's events once and keep only what they
// need, in time linear in the text whatever its shape (a parsed document of
// order-keeping objects costs quadratic time in the number of keys).
#pragma once

#include <nlohmann/json.hpp>

namespace vesk::json_sax {

// A reader to which every value but a string, an object and an array is the
// same: a scalar() it does not read.
class ScalarsAlike : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

 protected:
  // A value the reader does not read; false stops the walk.
  virtual bool scalar() = 0;
};

}  // namespace vesk::json_sax
